/*
 * Builds the gateway's upstreams document from MCPServer and Agent objects, along with the
 * credentials it needs. `RenderUpstreams` goes through the servers in namespace/name order and
 * checks each one in turn: reserved name, URL, sharing, sovereignty, CA bundle and auth. A server
 * that fails a check is refused with a reason on its outcome; any other failure, such as a failed
 * read, aborts the whole render. Agents are then turned into tool bindings to those servers, or
 * into implicit servers built from a tool's own URL, and their web settings are collected. Errors
 * built by `ErrOutcome` carry `kOutcomeCode`; that code is what separates a status to report from
 * an error to retry.
 */
#include "operator/gateway/upstreams.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "kube/errors.h"
#include "kube/kinds.h"
#include "operator/compliance/sovereignty_adapter.h"
#include "pkg/sovereignty/url.h"
#include "support/docjson.h"
#include "support/format.h"
#include "support/strings.h"

namespace op::gateway {
namespace {

namespace v1 = api::v1alpha1;
using OJson = nlohmann::ordered_json;

// `IsReservedServerName` compares a server's name, without its namespace, against these. Any
// namespace using one of them is refused.
constexpr std::string_view kReservedNames[] = {"tavrin-web", "tavrin-exec", "tavrin-egress"};

// Produces "namespace/name". This key is used for sorting, for outcomes, for server entries and
// for bindings.
std::string KeyOf(const kube::ObjectMeta& m) { return m.namespace_ + "/" + m.name; }

// ---- OpenSSL helpers ----

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads `text` in place, so `text` must outlive the returned BIO.
BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Never prompts for a pass phrase: an encrypted key simply does not load.
int NoPassphrase(char*, int, int, void*) { return 0; }

// "" when `cert` (a PEM chain, the leaf first) and `key` (a PEM private key)
// form a pair; otherwise what is wrong. The texts are never quoted.
std::string KeyPairProblem(std::string_view cert, std::string_view key) {
  // Only the first PEM certificate is read from `cert`, so the leaf must come first for the pair
  // check to hold.
  std::string problem;
  BioPtr cb = MemBio(cert);
  BioPtr kb = MemBio(key);
  if (!cb || !kb) {
    problem = "out of memory";
  } else if (std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(cb.get(), nullptr, NoPassphrase, nullptr)); !x) {
    problem = "failed to find a parsable certificate in tls.crt";
  } else if (std::unique_ptr<EVP_PKEY, PKeyFree> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassphrase, nullptr));
             !k) {
    problem = "failed to find a parsable unencrypted private key in tls.key";
  } else if (X509_check_private_key(x.get(), k.get()) != 1) {
    problem = "private key does not match public key";
  }
  // Clears OpenSSL's thread-local error queue, so that failures here do not surface in later,
  // unrelated OpenSSL calls.
  ERR_clear_error();
  return problem;
}

// Whether `text` holds at least one PEM "CERTIFICATE" block that parses.
bool HasPEMCertificate(std::string_view text) {
  BioPtr bio = MemBio(text);
  if (!bio) return false;
  bool found = false;
  // Reads PEM blocks in sequence until one CERTIFICATE block decodes. Blocks of other types, and
  // certificates that fail to decode, are skipped. Running out of blocks or hitting unreadable
  // text ends the loop.
  while (!found) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // `d2i_X509` advances the pointer it is given, so it works on a copy and `data` stays valid
      // for `OPENSSL_free`.
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len); x != nullptr) {
        found = true;
        X509_free(x);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return found;
}

// ---- Records ----

void PutString(OJson& out, const char* key, const std::string& v) {
  // Empty strings and lists are left out of a record rather than written as "" or [].
  if (!v.empty()) out[key] = v;
}
void PutList(OJson& out, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) out[key] = v;
}

OJson AuthRecord(const UpstreamAuth& a) {
  // Keys are inserted in alphabetical order. Since ordered_json keeps insertion order, the
  // serialised record has a fixed member order. `type` is the only member that is always written.
  OJson out = OJson::object();
  PutString(out, "audience", a.audience);
  PutString(out, "credentialKey", a.credential_key);
  PutString(out, "headerName", a.header_name);
  if (a.per_user) out["perUser"] = true;
  PutString(out, "provider", a.provider);
  PutString(out, "resource", a.resource);
  PutList(out, "scopes", a.scopes);
  PutString(out, "tokenURL", a.token_url);
  out["type"] = a.type;
  return out;
}

// `allowUnpinned` is written only when true, and `pins` only when non-empty.
OJson PinsRecord(const v1::MCPToolPins& p) {
  OJson out = OJson::object();
  if (p.allow_unpinned) out["allowUnpinned"] = true;
  PutString(out, "mode", p.mode);
  PutString(out, "onChange", p.on_change);
  if (!p.pins.empty()) {
    OJson pins = OJson::object();
    for (const auto& [tool, digest] : p.pins) pins[tool] = digest;  // byte order
    out["pins"] = std::move(pins);
  }
  return out;
}

OJson ToolLabelsRecord(const v1::MCPToolLabels& l) {
  OJson out = OJson::object();
  PutList(out, "clearTaints", l.clear_taints);
  PutList(out, "sinks", l.sinks);
  PutList(out, "taints", l.taints);
  return out;
}

// The namespaces that may bind the server: its own, plus the allowed list when it is shared. Empty
// names and duplicates are dropped and the result is sorted. For example, a server in "b", shared
// with ["a", "", "b"], gives ["a", "b"].
std::vector<std::string> ServerNamespaces(const v1::MCPServer& s) {
  std::vector<std::string> out{s.metadata.namespace_};
  if (s.spec.shared) {
    for (const std::string& ns : s.spec.allowed_namespaces) {
      if (!ns.empty() && std::find(out.begin(), out.end(), ns) == out.end()) out.push_back(ns);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// `dataClass` defaults to "internal" and `trust` to "untrusted". `timeoutSeconds` is omitted when
// it is 0, and `caPEM` is omitted when `ca` is empty.
OJson ServerRecord(const v1::MCPServer& s, const std::optional<UpstreamAuth>& auth, const std::string& ca) {
  const v1::MCPServerSpec& spec = s.spec;
  OJson out = OJson::object();
  if (auth) out["auth"] = AuthRecord(*auth);
  PutString(out, "caPEM", ca);
  out["dataClass"] = spec.data_class.empty() ? std::string("internal") : spec.data_class;
  PutString(out, "dlpProfile", spec.dlp_profile);
  PutString(out, "jurisdiction", spec.jurisdiction);
  out["namespaces"] = ServerNamespaces(s);
  if (spec.tool_pins) out["pins"] = PinsRecord(*spec.tool_pins);
  PutList(out, "protocolVersions", spec.protocol_versions);
  if (spec.timeout_seconds != 0) out["timeoutSeconds"] = spec.timeout_seconds;
  if (!spec.tool_labels.empty()) {
    OJson labels = OJson::object();
    for (const auto& [tool, l] : spec.tool_labels) labels[tool] = ToolLabelsRecord(l);
    out["toolLabels"] = std::move(labels);
  }
  out["trust"] = spec.trust.empty() ? std::string("untrusted") : spec.trust;
  out["url"] = spec.url;
  return out;
}

// Returns nullopt when the agent has no web or browser settings and its profile is empty or
// "default". Such an agent gets no `agentWeb` entry.
std::optional<OJson> AgentWebEntry(const v1::Agent& a) {
  const v1::AgentSpec& spec = a.spec;
  const bool profile = !spec.profile.empty() && spec.profile != "default";
  if (!spec.web && !spec.browser && !profile) return std::nullopt;
  OJson out = OJson::object();
  if (spec.web) PutList(out, "allowedDomains", spec.web->allowed_domains);
  if (spec.browser) PutList(out, "browserAllowedDomains", spec.browser->allowed_domains);
  if (spec.web) PutList(out, "deniedDomains", spec.web->denied_domains);
  if (profile) out["profile"] = spec.profile;
  return out;
}

// A server entry of this pass: the record and whether it is implicit.
struct Entry {
  // Implicit entries come from an agent tool's `upstreamURL`. A `serverRef` binding may not point
  // at them.
  OJson record;
  bool implicit = false;
  // The namespaces allowed to bind this entry. It is checked against the agent's namespace when a
  // `serverRef` is resolved.
  std::vector<std::string> namespaces;
};

// The mtls row of the auth table, shared by the per-user variant.
support::Result<ResolvedAuth> ResolveMTLS(kube::Client& reader, const v1::MCPServer& s, const std::string& type) {
  // Precondition: `s.spec.auth` is set. Both callers dereference it only after checking that.
  const v1::MCPServerAuth& auth = *s.spec.auth;
  if (!auth.mtls || auth.mtls->cert_secret_ref.name.empty()) {
    return ErrOutcome(kReasonInvalidSpec, "mtls requires mtls.certSecretRef");
  }
  const std::string& ns = s.metadata.namespace_;
  const std::string& secret = auth.mtls->cert_secret_ref.name;
  ASSIGN_OR_RETURN(std::string cert, SecretValue(reader, ns, secret, "tls.crt"));
  ASSIGN_OR_RETURN(std::string key, SecretValue(reader, ns, secret, "tls.key"));
  // The certificate and key are checked as a pair before anything is published. The message names
  // only what is wrong, never the PEM text.
  if (std::string problem = KeyPairProblem(cert, key); !problem.empty()) {
    return ErrOutcome(kReasonInvalidCredentials, "client certificate: " + problem);
  }
  // The credential key is "namespace.name". A server team/git, for instance, stores
  // "team.git.tls.crt" and "team.git.tls.key".
  const std::string ck = ns + "." + s.metadata.name;
  ResolvedAuth out;
  UpstreamAuth a;
  a.type = type;
  a.credential_key = ck;
  out.auth = std::move(a);
  out.credentials[ck + ".tls.crt"] = std::move(cert);
  out.credentials[ck + ".tls.key"] = std::move(key);
  return out;
}

}  // namespace

// Builds an error whose message is "reason: msg" and whose code is `kOutcomeCode`.
// `RenderUpstreams` turns such an error into a refused outcome with that reason instead of failing
// the render.
support::Error ErrOutcome(std::string_view reason, std::string_view msg) {
  std::string text;
  text.append(reason).append(": ").append(msg);
  return support::Error(std::move(text), kOutcomeCode, std::string(reason));
}

bool IsOutcome(const support::Error& e) { return e.code == kOutcomeCode; }

// Undoes the prefix that `ErrOutcome` adds. For example, reason "R" and message "R: m" give back
// "m". A message without the prefix is returned unchanged.
std::string OutcomeMessage(const support::Error& e) {
  const std::string prefix = e.reason + ": ";
  if (e.message.starts_with(prefix)) return e.message.substr(prefix.size());
  return e.message;
}

// Checks the URL in order: it must parse, use the http or https scheme, have a host, and carry no
// user information.
support::Status ValidUpstreamURL(std::string_view url) {
  auto parsed = sovereignty::ParseUrl(url);
  if (!parsed) {
    bool removed = false;
    (void)sovereignty::RedactUnparsed(url, &removed);
    // `RedactUnparsed` is called only to learn, through `removed`, whether the text had user
    // information.
    std::string why = parsed.error().message;
    // The parser's reason may quote a piece of the user information.
    if (removed && parsed.error().reason == sovereignty::kAuthorityFailure) {
      why = "invalid user information, host or port";
    }
    return support::Fail("invalid url: " + why);
  }
  // The scheme is compared exactly, so "HTTPS" is rejected unless the parser lowercases it.
  if (parsed->scheme != "http" && parsed->scheme != "https") return support::Fail("url scheme must be http or https");
  if (parsed->host.empty()) return support::Fail("url has no host");
  if (parsed->has_userinfo) return support::Fail("url must not embed credentials; use spec.auth");
  return support::Ok();
}

// A missing Secret, a missing key and an empty value are all reported as outcomes with
// `kReasonCredentialsMissing`. Any other read error is returned as a plain error, so the whole
// render fails and is retried.
support::Result<std::string> SecretValue(kube::Client& reader, std::string_view ns, std::string_view name,
                                         std::string_view key) {
  auto secret = reader.Get<kube::Secret>(ns, name);
  if (!secret) {
    if (kube::IsNotFound(secret.error())) {
      return ErrOutcome(kReasonCredentialsMissing,
                        "Secret " + std::string(ns) + "/" + std::string(name) + " not found");
    }
    return support::Fail(std::move(secret).error());
  }
  auto it = secret->data.find(std::string(key));
  // An empty value is treated the same as a missing key.
  if (it == secret->data.end() || it->second.empty()) {
    return ErrOutcome(kReasonCredentialsMissing,
                      "Secret " + std::string(ns) + "/" + std::string(name) + " has no key " + support::Quote(key));
  }
  return std::move(it->second);
}

// Returns the value with surrounding space trimmed. An empty result is reported as missing. Any
// byte below 0x20 or equal to 0x7F left inside is rejected, so a tab within the value fails too.
support::Result<std::string> HeaderSafe(std::string_view value, std::string_view label) {
  const std::string_view trimmed = support::TrimSpace(value);
  if (trimmed.empty()) return ErrOutcome(kReasonCredentialsMissing, std::string(label) + " is empty");
  for (unsigned char c : trimmed) {
    if (c < 0x20 || c == 0x7F) {
      return ErrOutcome(kReasonInvalidCredentials, std::string(label) + " contains control characters");
    }
  }
  return std::string(trimmed);
}

// Unlike `SecretValue`, an empty value is returned. `ResolveCA` catches it afterwards, because it
// holds no certificate.
support::Result<std::string> ReadConfigMapKey(kube::Client& reader, std::string_view ns,
                                              const v1::ConfigMapKeyRef& ref) {
  auto cm = reader.Get<kube::ConfigMap>(ns, ref.name);
  if (!cm) {
    if (kube::IsNotFound(cm.error())) {
      return ErrOutcome(kReasonCABundleMissing, "ConfigMap " + std::string(ns) + "/" + ref.name + " not found");
    }
    return support::Fail(std::move(cm).error());
  }
  auto it = cm->data.find(ref.key);
  if (it == cm->data.end()) {
    return ErrOutcome(kReasonCABundleMissing,
                      "ConfigMap " + std::string(ns) + "/" + ref.name + " has no key " + support::Quote(ref.key));
  }
  return std::move(it->second);
}

// Returns "" when the server has no CA bundle reference, which leaves `caPEM` out of the record.
// The PEM text is returned whole once at least one certificate in it parses.
support::Result<std::string> ResolveCA(kube::Client& reader, const v1::MCPServer& server) {
  if (!server.spec.ca_bundle_ref) return std::string();
  const v1::ConfigMapKeyRef& ref = *server.spec.ca_bundle_ref;
  const std::string& ns = server.metadata.namespace_;
  ASSIGN_OR_RETURN(std::string pem, ReadConfigMapKey(reader, ns, ref));
  if (!HasPEMCertificate(pem)) {
    return ErrOutcome(kReasonCABundleMissing, "ConfigMap " + ns + "/" + ref.name + " key " + support::Quote(ref.key) +
                                                  " holds no PEM certificate");
  }
  return pem;
}

// Per-user auth needs a provider and combines only with type none (or unset) or mtls. `per_user`
// and `provider` are set on whichever auth record results.
support::Result<ResolvedAuth> ResolvePerUserAuth(kube::Client& reader, const v1::MCPServer& server) {
  const v1::MCPServerAuth& auth = *server.spec.auth;
  if (auth.provider.empty()) return ErrOutcome(kReasonInvalidSpec, "auth.perUser requires auth.provider");
  ResolvedAuth out;
  if (auth.type.empty() || auth.type == "none") {
    UpstreamAuth a;
    a.type = "none";
    out.auth = std::move(a);
  } else if (auth.type == "mtls") {
    ASSIGN_OR_RETURN(out, ResolveMTLS(reader, server, "mtls"));
  } else {
    return ErrOutcome(kReasonInvalidSpec, "auth.perUser combines only with type none or mtls");
  }
  // `out.auth` is filled in by both accepted branches above, so it can be dereferenced here.
  out.auth->per_user = true;
  out.auth->provider = auth.provider;
  return out;
}

// With no auth, or type none, the result holds no auth record and no credentials, and the server
// record then has no `auth` member. The per-user check comes before the type check, so a per-user
// server with type none still gets a record.
support::Result<ResolvedAuth> ResolveAuth(kube::Client& reader, const v1::MCPServer& server) {
  if (!server.spec.auth) return ResolvedAuth{};
  const v1::MCPServerAuth& auth = *server.spec.auth;
  if (auth.per_user) return ResolvePerUserAuth(reader, server);
  if (auth.type.empty() || auth.type == "none") return ResolvedAuth{};

  const std::string& ns = server.metadata.namespace_;
  // The credential key is "namespace.name". Every credential of the server is stored under this
  // prefix in `out.credentials`.
  const std::string ck = ns + "." + server.metadata.name;
  ResolvedAuth out;
  UpstreamAuth a;
  a.type = auth.type;
  if (auth.type == "bearerSecret" || auth.type == "headerSecret") {
    if (!auth.secret_ref) return ErrOutcome(kReasonInvalidSpec, auth.type + " requires secretRef");
    if (auth.type == "headerSecret" && auth.header_name.empty()) {
      return ErrOutcome(kReasonInvalidSpec, "headerSecret requires headerName");
    }
    ASSIGN_OR_RETURN(std::string raw, SecretValue(reader, ns, auth.secret_ref->name, auth.secret_ref->key));
    // The token is trimmed and checked, because it will be sent as a header value.
    ASSIGN_OR_RETURN(std::string token, HeaderSafe(raw, "credential"));
    a.credential_key = ck;
    if (auth.type == "headerSecret") a.header_name = auth.header_name;
    out.credentials[ck + ".token"] = std::move(token);
  } else if (auth.type == "mtls") {
    return ResolveMTLS(reader, server, "mtls");
  } else if (auth.type == "tokenExchange") {
    if (!auth.token_exchange || auth.token_exchange->audience.empty()) {
      return ErrOutcome(kReasonInvalidSpec, "tokenExchange requires tokenExchange.audience");
    }
    a.audience = auth.token_exchange->audience;
  } else if (auth.type == "oauthClientCredentials") {
    if (!auth.oauth) return ErrOutcome(kReasonInvalidSpec, "oauthClientCredentials requires oauth");
    const v1::MCPOAuthClientCredentials& o = *auth.oauth;
    // The token URL must pass the same checks as a server URL, including the ban on embedded
    // credentials.
    if (support::Status ok = ValidUpstreamURL(o.token_url); !ok) {
      return ErrOutcome(kReasonInvalidSpec, "oauth.tokenURL: " + ok.error().message);
    }
    ASSIGN_OR_RETURN(std::string raw_id, SecretValue(reader, ns, o.client_id_ref.name, o.client_id_ref.key));
    ASSIGN_OR_RETURN(std::string raw_secret,
                     SecretValue(reader, ns, o.client_secret_ref.name, o.client_secret_ref.key));
    ASSIGN_OR_RETURN(std::string id, HeaderSafe(raw_id, "client id"));
    ASSIGN_OR_RETURN(std::string secret, HeaderSafe(raw_secret, "client secret"));
    a.credential_key = ck;
    a.token_url = o.token_url;
    a.scopes = o.scopes;
    a.audience = o.audience;
    a.resource = o.resource;
    out.credentials[ck + ".clientId"] = std::move(id);
    out.credentials[ck + ".clientSecret"] = std::move(secret);
  } else {
    return ErrOutcome(kReasonInvalidSpec, "unsupported auth type " + auth.type);
  }
  out.auth = std::move(a);
  return out;
}

bool IsReservedServerName(std::string_view name) {
  return std::find(std::begin(kReservedNames), std::end(kReservedNames), name) != std::end(kReservedNames);
}

// The function only reads from `reader`. It returns the encoded document, the credentials, one
// outcome for each server that is not being deleted, and the messages of skipped bindings.
support::Result<UpstreamsResult> RenderUpstreams(const std::vector<v1::MCPServer>& servers,
                                                 const std::vector<v1::Agent>& agents,
                                                 const v1::SovereigntyPolicySpec* policy, kube::Client& reader,
                                                 const std::vector<std::string>& shared_namespaces) {
  UpstreamsResult out;
  std::map<std::string, Entry> entries;
  std::map<std::string, std::string> bindings;
  std::map<std::string, OJson> agent_web;
  // Violations are computed whenever a policy is present, but a server is refused for them only
  // when the policy is not in audit mode.
  const bool enforce = policy != nullptr && !op::compliance::IsAudit(*policy);

  // Servers and agents are processed in key order. This makes the order of the outcomes and of the
  // skipped messages stable, and decides which side wins an implicit-key collision.
  std::vector<const v1::MCPServer*> sorted;
  sorted.reserve(servers.size());
  for (const v1::MCPServer& s : servers) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](const v1::MCPServer* a, const v1::MCPServer* b) {
    return KeyOf(a->metadata) < KeyOf(b->metadata);
  });

  for (const v1::MCPServer* sp : sorted) {
    const v1::MCPServer& s = *sp;
    // Deleting servers get neither an entry nor an outcome.
    if (s.metadata.IsDeleting()) continue;
    const std::string key = KeyOf(s.metadata);
    ServerOutcome& o = out.outcomes[key];
    o.policy_present = policy != nullptr;
    // Marks the outcome as not published with the given reason. Each check below calls it and then
    // moves on to the next server.
    auto refuse = [&o](std::string_view reason, std::string message) {
      o.published = false;
      o.reason = std::string(reason);
      o.message = std::move(message);
    };

    if (IsReservedServerName(s.metadata.name)) {
      refuse(kReasonReservedName, "name " + s.metadata.name + " is reserved for a server built into the gateway");
      continue;
    }
    if (support::Status ok = ValidUpstreamURL(s.spec.url); !ok) {
      refuse(kReasonInvalidSpec, "spec.url: " + ok.error().message);
      continue;
    }
    // An empty `shared_namespaces` list means that any namespace may publish shared servers.
    if (s.spec.shared && !shared_namespaces.empty() &&
        std::find(shared_namespaces.begin(), shared_namespaces.end(), s.metadata.namespace_) ==
            shared_namespaces.end()) {
      refuse(kReasonSharingNotPermitted, "namespace " + s.metadata.namespace_ +
                                             " may not publish shared MCPServers (operator --mcpserver-shared-namespaces)");
      continue;
    }
    o.sovereignty_violations = op::compliance::CheckMCPServerSovereignty(policy, &s.spec);
    if (!o.sovereignty_violations.empty() && enforce) {
      refuse(kReasonSovereigntyViolation, support::Join(o.sovereignty_violations, "; "));
      continue;
    }
    auto ca = ResolveCA(reader, s);
    if (!ca) {
      // A plain error, such as a failed read, aborts the whole render. An outcome error refuses
      // only this server.
      if (!IsOutcome(ca.error())) return support::Fail(std::move(ca).error());
      refuse(ca.error().reason, OutcomeMessage(ca.error()));
      continue;
    }
    auto auth = ResolveAuth(reader, s);
    if (!auth) {
      if (!IsOutcome(auth.error())) return support::Fail(std::move(auth).error());
      refuse(auth.error().reason, OutcomeMessage(auth.error()));
      continue;
    }
    Entry e;
    e.record = ServerRecord(s, auth->auth, *ca);
    e.namespaces = ServerNamespaces(s);
    entries[key] = std::move(e);
    // Credentials of all published servers go into one map, keyed by the per-server prefix.
    for (auto& [k, v] : auth->credentials) out.credentials[k] = std::move(v);
    o.published = true;
    o.reason = std::string(kReasonPublished);
    o.message = "published to tavrin-upstreams as " + key;
  }

  std::vector<const v1::Agent*> sorted_agents;
  sorted_agents.reserve(agents.size());
  for (const v1::Agent& a : agents) sorted_agents.push_back(&a);
  std::sort(sorted_agents.begin(), sorted_agents.end(), [](const v1::Agent* a, const v1::Agent* b) {
    return KeyOf(a->metadata) < KeyOf(b->metadata);
  });

  for (const v1::Agent* ap : sorted_agents) {
    const v1::Agent& a = *ap;
    if (a.metadata.IsDeleting()) continue;
    const std::string& ns = a.metadata.namespace_;
    const std::string agent_key = KeyOf(a.metadata);
    // Deleting agents are skipped above, so they contribute neither web entries nor bindings.
    if (std::optional<OJson> web = AgentWebEntry(a)) agent_web[agent_key] = std::move(*web);

    for (const v1::ToolSpec& t : a.spec.tools) {
      // The binding key is "namespace/agent/tool". For agent team/bot and tool git, it is
      // "team/bot/git".
      const std::string binding = agent_key + "/" + t.name;
      if (t.server_ref) {
        // A `serverRef` without a namespace refers to the agent's own namespace.
        const std::string ref_ns = t.server_ref->namespace_.empty() ? ns : t.server_ref->namespace_;
        const std::string server_key = ref_ns + "/" + t.server_ref->name;
        auto it = entries.find(server_key);
        // Implicit entries, including those added by agents earlier in the sort order, cannot be
        // the target of a `serverRef`.
        if (it == entries.end() || it->second.implicit) {
          out.skipped.push_back(binding + ": MCPServer " + server_key + " is not published");
          continue;
        }
        const std::vector<std::string>& allowed = it->second.namespaces;
        if (std::find(allowed.begin(), allowed.end(), ns) == allowed.end()) {
          out.skipped.push_back(binding + ": MCPServer " + server_key + " is not shared with namespace " + ns);
          continue;
        }
        bindings[binding] = server_key;
        continue;
      }
      // A tool with neither a `serverRef` nor an upstream URL gets no binding and no skip message.
      if (t.upstream_url.empty()) continue;
      // The implicit server key is "namespace/agent-tool", for example "team/bot-git". It may
      // clash with an explicit server named "bot-git" in the same namespace, and then the tool is
      // skipped.
      const std::string implicit_key = agent_key + "-" + t.name;
      if (entries.contains(implicit_key)) {
        out.skipped.push_back(binding + ": implicit server " + implicit_key + " collides with an existing server");
        continue;
      }
      if (support::Status ok = ValidUpstreamURL(t.upstream_url); !ok) {
        out.skipped.push_back(binding + ": upstreamURL: " + ok.error().message);
        continue;
      }
      // Only enforcing mode skips an implicit URL for sovereignty. In audit mode the URL is
      // published anyway.
      if (enforce && !op::compliance::CheckEndpoint(*policy, t.upstream_url).empty()) {
        out.skipped.push_back(binding + ": upstreamURL violates the SovereigntyPolicy");
        continue;
      }
      // An implicit server is trusted by nothing: it carries only its URL, the agent's own
      // namespace and trust "untrusted", with no auth and no CA.
      Entry e;
      e.implicit = true;
      e.namespaces = {ns};
      e.record = OJson::object();
      e.record["implicit"] = true;
      e.record["namespaces"] = e.namespaces;
      e.record["trust"] = "untrusted";
      e.record["url"] = t.upstream_url;
      entries[implicit_key] = std::move(e);
      bindings[binding] = implicit_key;
    }
  }

  // `agentWeb` is written only when non-empty, while `bindings` and `servers` are always present.
  // Their members are filled from std::map, so they come out in key order.
  OJson doc = OJson::object();
  if (!agent_web.empty()) {
    OJson web = OJson::object();
    for (auto& [k, v] : agent_web) web[k] = std::move(v);
    doc["agentWeb"] = std::move(web);
  }
  OJson b = OJson::object();
  for (const auto& [k, v] : bindings) b[k] = v;
  doc["bindings"] = std::move(b);
  OJson srv = OJson::object();
  for (auto& [k, e] : entries) srv[k] = std::move(e.record);
  doc["servers"] = std::move(srv);
  // Only a failure to encode fails the render at this point. Refused servers and skipped bindings
  // are already recorded in `out`.
  ASSIGN_OR_RETURN(out.data, support::EncodeDocument(doc));
  return out;
}

}  // namespace op::gateway
