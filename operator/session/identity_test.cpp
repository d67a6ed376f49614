/*
 * Table tests for the SPIFFE ID rules and their messages, for which source SessionSPIFFEID picks,
 * and for how SpireRegistration merges into existing metadata, creates missing maps and refuses
 * non-object shapes.
 */
#include "operator/session/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operator/session/testing/fixtures.h"

namespace op::session {
namespace {

using kube::Json;
using testing::MakeBuild;

TEST(Identity, SPIFFEIDValidatesEveryPart) {
  struct Case {
    std::string td, ns, agent, session;
    std::string want;  // the identity, or the error text
    bool ok;
  };
  // Cases cover each part on its own: trust-domain casing and spaces, a slash, the dot segments,
  // an empty namespace and an embedded newline.
  const std::vector<Case> cases = {
      {"example.org", "team", "coder", "s1", "spiffe://example.org/ns/team/agent/coder/session/s1", true},
      {"", "team", "coder", "s1", "spiffe://tavrin.local/ns/team/agent/coder/session/s1", true},
      {"a-b_c.9", "Team-A", "Coder.v2", "S_1", "spiffe://a-b_c.9/ns/Team-A/agent/Coder.v2/session/S_1", true},
      {"Example.org", "team", "coder", "s1", "identity: invalid claims: invalid trust domain \"Example.org\"", false},
      {"ex ample", "team", "coder", "s1", "identity: invalid claims: invalid trust domain \"ex ample\"", false},
      {"example.org", "team", "a/b", "s1",
       "identity: invalid claims: invalid agent \"a/b\" (allowed: [A-Za-z0-9._-])", false},
      {"example.org", "team", "coder", "..",
       "identity: invalid claims: invalid session \"..\" (allowed: [A-Za-z0-9._-])", false},
      {"example.org", "team", "coder", ".",
       "identity: invalid claims: invalid session \".\" (allowed: [A-Za-z0-9._-])", false},
      {"example.org", "", "coder", "s1",
       "identity: invalid claims: invalid namespace \"\" (allowed: [A-Za-z0-9._-])", false},
      // The namespace is checked before the agent and the session.
      {"example.org", "t:1", "a/b", "..",
       "identity: invalid claims: invalid namespace \"t:1\" (allowed: [A-Za-z0-9._-])", false},
      {"example.org", "team", "co\nder", "s1",
       "identity: invalid claims: invalid agent \"co\\nder\" (allowed: [A-Za-z0-9._-])", false},
  };
  for (const Case& c : cases) {
    // Tracing by the expected text names the failing row in the output.
    SCOPED_TRACE(c.want);
    auto id = SPIFFEID(c.td, c.ns, c.agent, c.session);
    // ASSERT rather than EXPECT, so that *id and error() are only read on the matching side of the
    // result.
    ASSERT_EQ(static_cast<bool>(id), c.ok);
    if (c.ok) {
      EXPECT_EQ(*id, c.want);
    } else {
      // The exact message is compared, including the quoting that shows a newline as \n.
      EXPECT_EQ(id.error().message, c.want);
      EXPECT_TRUE(IsInvalidClaims(id.error()));
    }
  }
}

TEST(Identity, SpireRegistrationLabelsThePodTemplate) {
  // The minted domain differs from every fallback domain, so the expected ID shows which source
  // was used.
  const std::string minted = "spiffe://broker.example/ns/team/agent/coder/session/s1";
  struct Case {
    std::string name;
    bool enabled;
    std::string status_id;  // status.spiffeID
    std::string fallback;   // Options.SPIRE.TrustDomain
    std::string agent;
    std::string want_id;    // SessionSPIFFEID
    bool written;           // label and annotation set
  };
  // The off case still expects SessionSPIFFEID to return the minted ID. Only the write is skipped.
  const std::vector<Case> cases = {
      {"minted identity wins", true, minted, "Bad Domain", "coder", minted, true},
      {"gated session uses the fallback domain", true, "", "prod.example", "coder",
       "spiffe://prod.example/ns/team/agent/coder/session/s1", true},
      {"upper-case fallback domain gives nothing", true, "", "Prod.example", "coder", "", false},
      {"no fallback domain gives nothing", true, "", "", "coder", "", false},
      {"agent that cannot form an identity", true, "", "prod.example", "a/b", "", false},
      {"registration off", false, minted, "prod.example", "coder", minted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBuild b = MakeBuild();
    // Each case starts from a fresh build, so one case's fields do not carry into the next.
    b.options.spire.enabled = c.enabled;
    b.options.spire.trust_domain = c.fallback;
    b.session.status.spiffe_id = c.status_id;
    b.agent.metadata.name = c.agent;
    EXPECT_EQ(SessionSPIFFEID(b), c.want_id);

    // The metadata starts with unrelated keys, to show that registration merges into the maps
    // instead of replacing them.
    Json meta = {{"labels", {{"tavrin.internal/session", "s1"}}},
                 {"annotations", {{"tavrin.internal/restore-from-snapshot", "snap-1"}}}};
    const Json before = meta;
    // Registration returns success in every case, including those that write nothing.
    ASSERT_TRUE(SpireRegistration(meta, b));
    if (!c.written) {
      // Cases without a write must leave the metadata equal to the copy taken before the call.
      EXPECT_EQ(meta, before);
      continue;
    }
    // The existing label is kept beside the new selector label.
    EXPECT_EQ(meta["labels"], Json({{"tavrin.internal/session", "s1"}, {"tavrin.internal/spiffe", "enabled"}}));
    EXPECT_EQ(meta["annotations"],
              Json({{"tavrin.internal/restore-from-snapshot", "snap-1"}, {"tavrin.internal/spiffe-id", c.want_id}}));
  }
}

TEST(Identity, SpireRegistrationCreatesMissingMapsAndRefusesOtherShapes) {
  SessionBuild b = MakeBuild();
  b.options.spire.enabled = true;
  b.session.status.spiffe_id = "spiffe://x/ns/team/agent/coder/session/s1";

  // An object with no maps gets both maps created, holding only the registration entries.
  Json empty = Json::object();
  ASSERT_TRUE(SpireRegistration(empty, b));
  EXPECT_EQ(empty, Json::parse(R"({"labels":{"tavrin.internal/spiffe":"enabled"},
                                   "annotations":{"tavrin.internal/spiffe-id":"spiffe://x/ns/team/agent/coder/session/s1"}})"));

  // A string where the annotations map belongs fails the call.
  Json bad = {{"annotations", "x"}};
  EXPECT_FALSE(SpireRegistration(bad, b));
  // An array as the metadata itself fails at the top-level object check.
  Json not_a_map = Json::array();
  EXPECT_FALSE(SpireRegistration(not_a_map, b));
}

}  // namespace
}  // namespace op::session
