#include "operator/compliance/sovereignty_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/crd.h"
#include "devcluster/engine.h"
#include "devcluster/memory_client.h"
#include "kube/errors.h"

namespace op::compliance {
namespace {

using Strings = std::vector<std::string>;

v1::SovereigntyPolicySpec StrictPolicy() {
  v1::SovereigntyPolicySpec p;
  p.allowed_registries = {"ghcr.io/acme"};
  p.allowed_egress_hosts = {"*.example.eu"};
  p.allowed_egress_cidrs = {"10.0.0.0/8"};
  p.allowed_jurisdictions = {"EU"};
  return p;
}

v1::AgentSpec SampleAgent() {
  v1::AgentSpec a;
  a.image = "ghcr.io/acme/agent:v1";
  a.tier = "standard";
  a.model.endpoint = "https://llm.example.eu/v1";
  a.model.fallbacks.resize(2);
  a.model.fallbacks[0].endpoint = "https://llm.example.com/v1";
  a.tools.resize(3);
  a.tools[0].name = "search";
  a.tools[0].upstream_url = "http://10.1.2.3/mcp";
  a.tools[1].name = "crm";
  a.tools[1].server_ref = v1::ServerRef{"crm", ""};
  a.tools[2].name = "web";
  a.tools[2].upstream_url = "https://web.example.org/";
  return a;
}

TEST(AgentFieldsOf, TakesEndpointsAndOnlyDirectToolUrls) {
  const auto f = AgentFieldsOf(SampleAgent());
  EXPECT_EQ(f.image, "ghcr.io/acme/agent:v1");
  EXPECT_EQ(f.model_endpoint, "https://llm.example.eu/v1");
  EXPECT_EQ(f.fallback_endpoints, (Strings{"https://llm.example.com/v1", ""}));
  ASSERT_EQ(f.tools.size(), 2u);
  EXPECT_EQ(f.tools[0].name, "search");
  EXPECT_EQ(f.tools[1].upstream_url, "https://web.example.org/");
}

TEST(CheckAgentSovereignty, FindingsOfTheKinds) {
  const auto policy = StrictPolicy();
  const auto agent = SampleAgent();
  v1::TrustTierSpec tier;
  tier.jurisdiction = "US-East";
  EXPECT_EQ(CheckAgentSovereignty(&policy, &agent, &tier),
            (Strings{
                "spec.model.fallbacks[0].endpoint: host \"llm.example.com\" is not in "
                "allowedEgressHosts/allowedEgressCIDRs",
                "spec.model.fallbacks[1].endpoint: URL \"\": scheme must be http or https",
                "spec.tools[web].upstreamURL: host \"web.example.org\" is not in "
                "allowedEgressHosts/allowedEgressCIDRs",
                "tier.jurisdiction: jurisdiction \"US-East\" is not within [EU]",
            }));
  EXPECT_TRUE(CheckAgentSovereignty(nullptr, &agent, &tier).empty());
  EXPECT_TRUE(CheckAgentSovereignty(&policy, nullptr, &tier).empty());
}

// The compiled policy is reused only while the spec is the same.
TEST(CheckAgentSovereignty, FollowsPolicyChangesBetweenCalls) {
  v1::AgentSpec agent;
  agent.image = "nginx";
  v1::SovereigntyPolicySpec open;
  v1::SovereigntyPolicySpec hub_only;
  hub_only.allowed_registries = {"docker.io/library"};
  v1::SovereigntyPolicySpec other;
  other.allowed_registries = {"ghcr.io"};
  EXPECT_TRUE(CheckAgentSovereignty(&open, &agent, nullptr).empty());
  EXPECT_EQ(CheckAgentSovereignty(&other, &agent, nullptr).size(), 1u);
  EXPECT_TRUE(CheckAgentSovereignty(&hub_only, &agent, nullptr).empty());
  other.allowed_registries.push_back("docker.io");
  EXPECT_TRUE(CheckAgentSovereignty(&other, &agent, nullptr).empty());
}

TEST(Checker, DefaultAndAdaptedFunctions) {
  const auto policy = StrictPolicy();
  auto agent = SampleAgent();
  agent.image = "quay.io/x/y";
  const Strings direct = CheckAgentSovereignty(&policy, &agent, nullptr);
  EXPECT_EQ(CheckerOrDefault(nullptr).Check(policy, agent, nullptr), direct);
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(direct[0],
            "spec.image: image \"quay.io/x/y\" (registry quay.io) is not from an allowed registry "
            "[ghcr.io/acme]");

  const SovereigntyCheckFunc fixed(
      [](const v1::SovereigntyPolicySpec&, const v1::AgentSpec& a, const v1::TrustTierSpec* t) {
        return Strings{a.image + (t ? " with tier" : " without tier")};
      });
  EXPECT_EQ(CheckerOrDefault(&fixed).Check(policy, agent, nullptr),
            Strings{"quay.io/x/y without tier"});
}

TEST(CheckMCPServerSovereignty, ReadsUrlTokenUrlAndJurisdiction) {
  const auto policy = StrictPolicy();
  v1::MCPServerSpec server;
  server.url = "https://mcp.example.eu/";
  server.jurisdiction = "eu-de";
  EXPECT_TRUE(CheckMCPServerSovereignty(&policy, &server).empty());
  server.auth = v1::MCPServerAuth{};
  server.auth->oauth = v1::MCPOAuthClientCredentials{};
  server.auth->oauth->token_url = "https://id:secret@auth.example.eu/token";
  server.jurisdiction = "US";
  EXPECT_EQ(CheckMCPServerSovereignty(&policy, &server),
            (Strings{"spec.auth.oauth.tokenURL: URL \"https://auth.example.eu/token\" must not "
                     "embed credentials",
                     "spec.jurisdiction: \"US\" is not in allowedJurisdictions [EU]"}));
  EXPECT_TRUE(CheckMCPServerSovereignty(nullptr, &server).empty());
}

TEST(CheckA2APeerSovereignty, ReadsCardKeysUrl) {
  const auto policy = StrictPolicy();
  v1::A2APeerSpec peer;
  peer.url = "https://peer.example.eu/";
  peer.card_keys = v1::A2APeerCardKeys{};
  peer.card_keys->jwks_url = "https://[::1]/jwks";
  EXPECT_EQ(CheckA2APeerSovereignty(&policy, &peer),
            Strings{"spec.cardKeys.jwksURL: host \"::1\" is not in "
                    "allowedEgressHosts/allowedEgressCIDRs"});
}

TEST(Enforcement, AuditExactlyWhenAudit) {
  v1::SovereigntyPolicySpec p;
  EXPECT_FALSE(IsAudit(p));
  p.enforcement = "audit";
  EXPECT_TRUE(IsAudit(p));
  p.enforcement = "AUDIT";
  EXPECT_FALSE(IsAudit(p));
  p.enforcement = "dryRun";
  EXPECT_EQ(EffectiveEnforcement(p), sovereignty::Enforcement::kEnforce);
}

TEST(AttestationRequired, TierFlagOrPolicyIsolationList) {
  v1::TrustTierSpec tier;
  tier.isolation = "microvm";
  v1::SovereigntyPolicySpec policy;
  EXPECT_FALSE(AttestationRequired(nullptr, tier));
  EXPECT_FALSE(AttestationRequired(&policy, tier));
  policy.require_attestation_for = {"confidential", "microvm"};
  EXPECT_TRUE(AttestationRequired(&policy, tier));
  EXPECT_FALSE(AttestationRequired(nullptr, tier));
  tier.attestation_required = true;
  EXPECT_TRUE(AttestationRequired(nullptr, tier));
}

// An ApiClient whose Get fails with a fixed error.
class FailingClient : public devcluster::MemoryClient {
 public:
  FailingClient(devcluster::Engine& engine, support::Error err)
      : MemoryClient(engine), err_(std::move(err)) {}
  support::Result<kube::Json> Get(const kube::Resource&, std::string_view, std::string_view) override {
    return err_;
  }

 private:
  support::Error err_;
};

class GetSovereigntyPolicyTest : public ::testing::Test {
 protected:
  void InstallKind() {
    const auto crd = v1::Crd(v1::SovereigntyPolicy::GetResource());
    auto reply = engine_.Apply(kube::Json::parse(crd.dump()));
    (void)reply;
  }

  devcluster::Engine engine_{devcluster::EngineOptions{.background_gc = false}};
  devcluster::MemoryClient client_{engine_};
};

TEST_F(GetSovereigntyPolicyTest, NoneWhenTheKindIsNotInstalled) {
  auto got = GetSovereigntyPolicy(client_);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->has_value());
}

TEST_F(GetSovereigntyPolicyTest, NoneWhenNoPolicyNamedDefault) {
  InstallKind();
  v1::SovereigntyPolicy strict;
  strict.metadata.name = "strict";
  strict.spec.enforcement = "audit";
  ASSERT_TRUE(client_.Create(v1::SovereigntyPolicy::GetResource(), "", v1::ToJson(strict)));
  auto got = GetSovereigntyPolicy(client_);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_FALSE(got->has_value());
}

TEST_F(GetSovereigntyPolicyTest, ReadsTheDefaultPolicy) {
  InstallKind();
  v1::SovereigntyPolicy policy;
  policy.metadata.name = "default";
  policy.spec = StrictPolicy();
  policy.spec.enforcement = "audit";
  auto created = client_.Create(v1::SovereigntyPolicy::GetResource(), "", v1::ToJson(policy));
  ASSERT_TRUE(created) << created.error().message;
  auto got = GetSovereigntyPolicy(client_);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->spec, policy.spec);
}

TEST_F(GetSovereigntyPolicyTest, ReturnsOtherErrors) {
  const support::Error errors[] = {
      kube::SimpleStatus(500, "InternalError", "etcd is down").ToError(),
      kube::SimpleStatus(403, "Forbidden", "no access").ToError(),
  };
  for (const auto& err : errors) {
    SCOPED_TRACE(err.message);
    FailingClient failing(engine_, err);
    auto got = GetSovereigntyPolicy(failing);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, err.code);
    EXPECT_NE(got.error().message.find(err.message), std::string::npos);
  }
  FailingClient no_match(engine_, support::Error("no matches for kind", 0, "NoKindMatch"));
  auto got = GetSovereigntyPolicy(no_match);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace op::compliance
