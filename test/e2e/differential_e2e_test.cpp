// The local cluster against the real control plane: the same requests go to
// tavrin-devcluster and to kube-apiserver (etcd, kube-controller-manager), and
// the answers are compared: status codes, reasons, messages (numbers and UIDs
// masked) and the fields of the objects that matter. A difference that is
// deliberate is listed in devcluster/DIFFERENCES.md and marked here with the
// reason; every other difference fails the test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One answer of a server, as compared.
struct Reply {
  // HTTP status of the answer, or -1 when the request got no answer at all; in that case text
  // holds httplib's error name and body stays null rather than discarded.
  int code = 0;
  Json body;         // parsed JSON (discarded when the body is not JSON)
  std::string text;  // the raw body
  // The Content-Type header as the server sent it; empty when the header is absent or when no
  // answer came.
  std::string content_type;
};

// A raw HTTPS client of one cluster, with the admin's token.
class Api {
 public:
  explicit Api(const e2e::Cluster& c) {
    const std::string server = c.server();  // https://127.0.0.1:PORT
    const std::size_t colon = server.rfind(':');
    host_ = server.substr(8, colon - 8);
    port_ = std::stoi(server.substr(colon + 1));
    ca_ = c.ca_file().string();
    token_ = c.token();
  }

  // Sends one request and wraps the answer as a Reply. Every call builds a fresh SSLClient, so no
  // connection or state is shared between calls or threads. The client verifies the server against
  // the cluster's CA and sends the admin token as a bearer header. The 30 second read timeout also
  // bounds watch requests, which end sooner through timeoutSeconds.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& content_type = "application/json", const std::string& accept = "application/json") {
    httplib::SSLClient client(host_, port_);
    client.set_ca_cert_path(ca_.c_str());
    client.enable_server_certificate_verification(true);
    client.set_bearer_token_auth(token_);
    client.set_read_timeout(30, 0);
    client.set_decompress(true);
    httplib::Headers headers = {{"Accept", accept}};
    // Chooses the httplib call by method name. GET carries no body, and any method other than GET,
    // DELETE, POST or PUT is sent as a PATCH.
    httplib::Result res = method == "GET"      ? client.Get(path, headers)
                          : method == "DELETE" ? client.Delete(path, headers, body, content_type)
                          : method == "POST"   ? client.Post(path, headers, body, content_type)
                          : method == "PUT"    ? client.Put(path, headers, body, content_type)
                                               : client.Patch(path, headers, body, content_type);
    Reply r;
    // A transport failure, such as a refused connection or a TLS error, is reported as code -1
    // with httplib's error text, so both servers can still be compared on it.
    if (!res) {
      r.code = -1;
      r.text = httplib::to_string(res.error());
      return r;
    }
    r.code = res->status;
    r.text = res->body;
    r.content_type = res->get_header_value("Content-Type");
    // Parses without exceptions. A body that is not JSON, such as a plain-text error, becomes a
    // discarded value, and Observe tests for that.
    r.body = Json::parse(r.text, nullptr, false);
    return r;
  }
  Reply Get(const std::string& path) { return Do("GET", path); }
  Reply Post(const std::string& path, const Json& body) { return Do("POST", path, body.dump()); }
  Reply Put(const std::string& path, const Json& body) { return Do("PUT", path, body.dump()); }
  // A null options value sends an empty body. Otherwise the DeleteOptions JSON goes as the request
  // body.
  Reply Delete(const std::string& path, const Json& options = nullptr) {
    return Do("DELETE", path, options.is_null() ? "" : options.dump());
  }
  // The patch type is wrapped into the content type, so "merge-patch" is sent as
  // "application/merge-patch+json" and "json-patch" as "application/json-patch+json".
  Reply Patch(const std::string& path, const std::string& type, const std::string& patch) {
    return Do("PATCH", path, patch, "application/" + type + "+json");
  }

 private:
  std::string host_;
  int port_ = 0;
  // Path of the CA file that each SSLClient uses to check the server certificate.
  std::string ca_;
  std::string token_;
};

// Masks what legitimately differs between two servers: numbers
// (resourceVersions, sizes of history windows) and UIDs.
std::string Mask(const std::string& text) {
  // UIDs are replaced first. The digit runs inside a UID would otherwise already be "N", and the
  // UID pattern could no longer match. Every digit run is masked, including digits inside names,
  // so "c1" becomes "cN" on both sides alike.
  static const std::regex uid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const std::regex number("[0-9]+");
  return std::regex_replace(std::regex_replace(text, uid, "UID"), number, "N");
}

// What of a reply is compared: the code, and for a Status its reason, masked
// message and causes; for objects the values at the given JSON pointers.
Json Observe(const Reply& r, const std::vector<std::string>& pointers) {
  Json o = {{"code", r.code}};
  if (r.body.is_discarded()) {
    o["text"] = Mask(r.text.substr(0, 200));
    return o;
  }
  // A Status is recognised only by kind. A pointer asked for on a Status reply therefore never
  // shows up in the comparison.
  if (r.body.value("kind", "") == "Status") {
    o["reason"] = r.body.value("reason", "");
    o["message"] = Mask(r.body.value("message", ""));
    if (r.body.contains("details")) {
      const Json& d = r.body["details"];
      o["details.kind"] = d.value("kind", "");
      o["details.name"] = d.value("name", "");
      Json causes = Json::array();
      // Each cause is reduced to reason, field and masked message. The order of causes is kept, so
      // both servers must list them in the same order.
      for (const auto& c : d.value("causes", Json::array())) {
        causes.push_back({{"reason", c.value("reason", "")}, {"field", c.value("field", "")},
                          {"message", Mask(c.value("message", ""))}});
      }
      // "causes" is only set when there is at least one. A Status with an empty causes list and
      // one with no list at all compare equal.
      if (!causes.empty()) o["causes"] = causes;
    }
    return o;
  }
  o["kind"] = r.body.value("kind", "");
  for (const std::string& p : pointers) {
    const Json::json_pointer ptr(p);
    // A pointer that leads nowhere gives the string "<absent>", so a field missing on one server
    // and present on the other shows up as a difference.
    o[p] = r.body.contains(ptr) ? r.body[ptr] : Json("<absent>");
  }
  return o;
}

// Fixture shared by every test in this file. Both clusters are started once for the whole suite
// and kept in static members. Each test then works in its own namespace, which is created on both
// servers before the test body runs.
class Differential : public ::testing::Test {
 protected:
  // Starts both clusters with the same CRD directory, holding the Widget definition. Any failure
  // is recorded in missing_ instead of aborting, so that SetUp can report it on every test.
  static void SetUpTestSuite() {
    // If prerequisites are missing, the clusters are never created, and local_, real_ and
    // dir_holder_ stay null for TearDownTestSuite.
    if (std::string missing = e2e::MissingPrerequisites(); !missing.empty()) {
      missing_ = missing;
      return;
    }
    const fs::path dir = e2e::TempDir("differential");
    fs::create_directories(dir / "crds");
    // The temporary ofstream is written and closed at the end of this statement, so the file is
    // complete before either cluster reads the CRD directory.
    std::ofstream(dir / "crds" / "widgets.yaml") << kWidgetCrd;
    e2e::Cluster::Options options;
    options.crds = {(dir / "crds").string()};
    local_ = new e2e::Cluster(dir / "local", e2e::Target::kLocal);
    real_ = new e2e::Cluster(dir / "real", e2e::Target::kReal);
    fs::create_directories(dir / "local");
    fs::create_directories(dir / "real");
    std::string why;
    if (!local_->Start(&why, options)) missing_ = "the local cluster did not start: " + why;
    // why is reused for both starts. When both fail, the real control plane's message replaces the
    // local one in missing_.
    if (!real_->Start(&why, options)) missing_ = "the real control plane did not start: " + why;
    dir_holder_ = new e2e::TestDir(dir);
  }
  // Deleting null pointers does nothing, so this also works after an early return from
  // SetUpTestSuite.
  static void TearDownTestSuite() {
    delete local_;
    delete real_;
    delete dir_holder_;
    local_ = real_ = nullptr;
    dir_holder_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // cluster that did not start.
    if (!missing_.empty()) FAIL() << missing_;
    // Each test works in a namespace of its own on both servers.
    ns_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : ns_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The namespace is created through each cluster's own kubectl. A non-zero exit ends SetUp with
    // a fatal failure.
    for (e2e::Cluster* c : {local_, real_}) ASSERT_EQ(c->Kubectl({"create", "namespace", ns_}), 0);
  }

  // Runs `step` on both servers and compares what it observed. `known`
  // names a deliberate difference (listed in devcluster/DIFFERENCES.md).
  void Same(const std::string& label, const std::function<Json(Api&, e2e::Cluster&)>& step,
            const std::string& known = "") {
    SCOPED_TRACE(label);
    Api local(*local_), real(*real_);
    const Json a = step(local, *local_);
    const Json b = step(real, *real_);
    if (!known.empty()) {
      if (a == b) ADD_FAILURE() << label << ": listed as a known difference (" << known << ") but both agree";
      return;
    }
    EXPECT_EQ(a, b) << label << "\n local: " << a.dump() << "\n  real: " << b.dump();
  }
  // Shorthand: one request, observed with `pointers`.
  void SameReply(const std::string& label, const std::function<Reply(Api&)>& request,
                 std::vector<std::string> pointers = {}, const std::string& known = "") {
    Same(label, [&](Api& api, e2e::Cluster&) { return Observe(request(api), pointers); }, known);
  }

  // With no name this is the collection path, used for POST and LIST. With a name it is the object
  // path; in namespace "patches", Cm("pw") gives "/api/v1/namespaces/patches/configmaps/pw".
  std::string Cm(const std::string& name = "") const {
    return "/api/v1/namespaces/" + ns_ + "/configmaps" + (name.empty() ? "" : "/" + name);
  }
  std::string Widgets(const std::string& name = "") const {
    return "/apis/e2e.example.com/v1/namespaces/" + ns_ + "/widgets" + (name.empty() ? "" : "/" + name);
  }
  // The body always carries a "data" object, empty by default, so callers can replace entries in
  // it without creating it first.
  Json ConfigMap(const std::string& name, Json data = Json::object()) const {
    return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", data}};
  }
  std::string Pods(const std::string& name = "") const {
    return "/api/v1/namespaces/" + ns_ + "/pods" + (name.empty() ? "" : "/" + name);
  }
  std::string Claims(const std::string& name = "") const {
    return "/api/v1/namespaces/" + ns_ + "/persistentvolumeclaims" + (name.empty() ? "" : "/" + name);
  }
  Json Pod(const std::string& name, Json spec) const {
    return {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}}}, {"spec", std::move(spec)}};
  }
  // A claim for 1024Mi with ReadWriteOnce access. Tests replace spec to build the invalid case.
  Json Claim(const std::string& name) const {
    return {{"apiVersion", "v1"},
            {"kind", "PersistentVolumeClaim"},
            {"metadata", {{"name", name}}},
            {"spec", {{"accessModes", {"ReadWriteOnce"}}, {"resources", {{"requests", {{"storage", "1024Mi"}}}}}}}};
  }
  // The real server admits pods only once the namespace's default service
  // account exists, which its controller creates shortly after the namespace.
  void WaitForServiceAccount(const std::string& ns) {
    Api real(*real_);
    ASSERT_TRUE(e2e::Eventually(
        [&] { return real.Get("/api/v1/namespaces/" + ns + "/serviceaccounts/default").code == 200; },
        seconds(30)));
  }
  // The default spec holds replicas 1, which is valid under the CRD's schema.
  Json Widget(const std::string& name, Json spec = {{"replicas", 1}}) const {
    return {{"apiVersion", "e2e.example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", name}}},
            {"spec", spec}};
  }

  // The Widget CRD that both clusters load. spec.replicas is an integer and spec.color a string,
  // and status.ready is a boolean. No other fields are declared, which the pruning and
  // strict-validation cases rely on. The status subresource is enabled, so /status endpoints exist
  // for Widgets.
  static constexpr const char* kWidgetCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.e2e.example.com}
spec:
  group: e2e.example.com
  names: {kind: Widget, plural: widgets, singular: widget, listKind: WidgetList}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    subresources: {status: {}}
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              replicas: {type: integer}
              color: {type: string}
          status:
            type: object
            properties:
              ready: {type: boolean}
)";

  // Empty when both clusters started. Otherwise it holds the reason that SetUp reports for every
  // test.
  static inline std::string missing_;
  static inline e2e::Cluster* local_ = nullptr;
  static inline e2e::Cluster* real_ = nullptr;
  static inline e2e::TestDir* dir_holder_ = nullptr;
  // This test's namespace, set in SetUp. Every path helper builds on it.
  std::string ns_;
};

TEST_F(Differential, CreateGetAndNames) {
  SameReply("create", [&](Api& a) { return a.Post(Cm(), ConfigMap("c1", {{"a", "1"}})); },
            {"/metadata/name", "/metadata/namespace", "/data", "/metadata/generation"});
  // A second create of "c1", made after the first one in the previous step, so both servers answer
  // with their Status for an existing name.
  SameReply("create again", [&](Api& a) { return a.Post(Cm(), ConfigMap("c1")); });
  SameReply("get missing", [&](Api& a) { return a.Get(Cm("nope")); });
  SameReply("no name", [&](Api& a) {
    return a.Post(Cm(), Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", Json::object()}});
  });
  SameReply("invalid name", [&](Api& a) { return a.Post(Cm(), ConfigMap("Not_Valid")); });
  // A generated name differs between servers. Only the code, the first four characters and the
  // length are compared. If the create fails, the name is empty, which gives prefix "" and length
  // 0 on that side.
  Same("generateName", [&](Api& a, e2e::Cluster&) {
    Reply r = a.Post(Cm(), Json{{"apiVersion", "v1"},
                                {"kind", "ConfigMap"},
                                {"metadata", {{"generateName", "gen-"}}}});
    const std::string name = r.body.value("/metadata/name"_json_pointer, std::string());
    return Json{{"code", r.code}, {"prefix", name.substr(0, 4)}, {"length", name.size()}};
  });
  SameReply("missing namespace", [&](Api& a) {
    return a.Post("/api/v1/namespaces/no-such-ns/configmaps", ConfigMap("x"));
  });
  SameReply("wrong kind in body", [&](Api& a) {
    return a.Post(Cm(), Json{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "k"}}}});
  });
  // The body names namespace "other" while the URL names the test's namespace.
  SameReply("namespace mismatch", [&](Api& a) {
    Json body = ConfigMap("m");
    body["metadata"]["namespace"] = "other";
    return a.Post(Cm(), body);
  });
  SameReply("custom resource create", [&](Api& a) { return a.Post(Widgets(), Widget("w1")); },
            {"/metadata/generation", "/spec", "/apiVersion"});
  SameReply("custom resource missing", [&](Api& a) { return a.Get(Widgets("nope")); });
}

TEST_F(Differential, UpdatesAndConflicts) {
  // Both PUTs send the resourceVersion from the create reply. The first one moves the object on,
  // so the second carries an outdated version. Only the first reply's data is compared as an
  // object; the second is compared by code and Status.
  Same("stale update", [&](Api& a, e2e::Cluster&) {
    Reply created = a.Post(Cm(), ConfigMap("s1", {{"a", "1"}}));
    Json stale = created.body;
    Json fresh = stale;
    fresh["data"]["a"] = "2";
    Reply first = a.Put(Cm("s1"), fresh);
    stale["data"]["a"] = "3";
    Reply second = a.Put(Cm("s1"), stale);
    return Json::array({Observe(first, {"/data"}), Observe(second, {})});
  });
  // The body has no resourceVersion, so this PUT carries no version precondition.
  SameReply("unconditional update of a ConfigMap", [&](Api& a) {
    a.Post(Cm(), ConfigMap("u1"));
    return a.Put(Cm("u1"), ConfigMap("u1", {{"b", "2"}}));
  }, {"/data"});
  SameReply("unconditional update of a custom resource", [&](Api& a) {
    a.Post(Widgets(), Widget("u2"));
    return a.Put(Widgets("u2"), Widget("u2", {{"replicas", 2}}));
  });
  // The URL names n1 while the body names n2.
  SameReply("name mismatch", [&](Api& a) {
    a.Post(Cm(), ConfigMap("n1"));
    return a.Put(Cm("n1"), ConfigMap("n2"));
  });
  SameReply("update of a missing object", [&](Api& a) { return a.Put(Cm("ghost"), ConfigMap("ghost")); });
  // The resourceVersion values differ between servers. What is compared is whether a PUT of the
  // unchanged object keeps it, as a boolean.
  Same("no-op update keeps the resourceVersion", [&](Api& a, e2e::Cluster&) {
    Reply created = a.Post(Cm(), ConfigMap("same", {{"a", "1"}}));
    Reply again = a.Put(Cm("same"), created.body);
    return Json{{"code", again.code},
                {"same", created.body["metadata"]["resourceVersion"] == again.body["metadata"]["resourceVersion"]}};
  });
}

TEST_F(Differential, StatusSubresourceAndGeneration) {
  // Writes the same Widget through its main endpoint and through /status, and observes status,
  // spec and generation after each write. The two servers must therefore agree on which part of
  // the object each endpoint changes. The last request asks for /status of a Widget that does not
  // exist.
  Same("status subresource", [&](Api& a, e2e::Cluster&) {
    Json w = Widget("st");
    w["status"] = {{"ready", true}};
    Reply created = a.Post(Widgets(), w);
    Json out = Json::array({Observe(created, {"/status", "/metadata/generation"})});
    Json body = created.body;
    body["status"] = {{"ready", true}};
    body["spec"]["replicas"] = 9;
    Reply st = a.Put(Widgets("st") + "/status", body);
    out.push_back(Observe(st, {"/status", "/spec", "/metadata/generation"}));
    // The main-endpoint PUT starts from the /status reply, so it carries the resourceVersion that
    // write produced.
    Json main = st.body;
    main["status"] = {{"ready", false}};
    main["spec"]["replicas"] = 3;
    Reply upd = a.Put(Widgets("st"), main);
    out.push_back(Observe(upd, {"/status", "/spec", "/metadata/generation"}));
    out.push_back(Observe(a.Patch(Widgets("st") + "/status", "merge-patch", R"({"status":{"ready":false}})"),
                          {"/status", "/metadata/generation"}));
    out.push_back(Observe(a.Get(Widgets("nope") + "/status"), {}));
    return out;
  });
}

TEST_F(Differential, FinalizersAndDeletion) {
  // A Widget with a finalizer is deleted twice, then gets one more finalizer, then loses all of
  // them through a merge patch with null. The final GET shows whether the object is gone once
  // nothing holds it.
  Same("finalizers hold a deletion", [&](Api& a, e2e::Cluster&) {
    Json w = Widget("held");
    w["metadata"]["finalizers"] = {"e2e.example.com/hold"};
    a.Post(Widgets(), w);
    Json out = Json::array();
    Reply del = a.Delete(Widgets("held"));
    out.push_back(Observe(del, {"/metadata/finalizers", "/metadata/deletionGracePeriodSeconds", "/metadata/generation"}));
    // deletionTimestamp values differ between servers, so only its presence in the first delete
    // reply is compared.
    out.push_back({{"deletionTimestamp", del.body.contains("/metadata/deletionTimestamp"_json_pointer)}});
    out.push_back(Observe(a.Delete(Widgets("held")), {"/metadata/finalizers"}));
    out.push_back(Observe(a.Patch(Widgets("held"), "merge-patch",
                                  R"({"metadata":{"finalizers":["e2e.example.com/hold","e2e.example.com/more"]}})"),
                          {}));
    out.push_back(Observe(a.Patch(Widgets("held"), "merge-patch", R"({"metadata":{"finalizers":null}})"),
                          {"/metadata/finalizers"}));
    out.push_back(Observe(a.Get(Widgets("held")), {}));
    return out;
  });
  // The pointers only count if the delete reply is an object. If it is a Status, Observe compares
  // its reason and details instead.
  SameReply("delete of a ConfigMap", [&](Api& a) {
    a.Post(Cm(), ConfigMap("gone"));
    return a.Delete(Cm("gone"));
  }, {"/status", "/details/name", "/details/kind"});
  SameReply("delete of a custom resource", [&](Api& a) {
    a.Post(Widgets(), Widget("gone"));
    return a.Delete(Widgets("gone"));
  }, {"/status", "/details/name", "/details/kind", "/details/group"});
  SameReply("delete of a missing object", [&](Api& a) { return a.Delete(Cm("ghost")); });
}

TEST_F(Differential, OwnersAndGarbageCollection) {
  // For each propagation policy this creates an owner, then a dependent whose ownerReference
  // carries the owner's uid from the create reply, then deletes the owner with that policy. The
  // number of seconds until each object is gone is not compared, only whether each is gone within
  // 30 seconds.
  Same("background and foreground deletion", [&](Api& a, e2e::Cluster&) {
    Json out = Json::array();
    // The policy name is part of the object names, so the two rounds of the loop use separate
    // objects.
    for (const std::string policy : {"Background", "Foreground"}) {
      Reply owner = a.Post(Cm(), ConfigMap("owner-" + policy));
      Json dep = ConfigMap("dep-" + policy);
      dep["metadata"]["ownerReferences"] = {{{"apiVersion", "v1"},
                                             {"kind", "ConfigMap"},
                                             {"name", "owner-" + policy},
                                             {"uid", owner.body["metadata"]["uid"]},
                                             {"blockOwnerDeletion", true}}};
      a.Post(Cm(), dep);
      // DeleteOptions go as the request body, carrying propagationPolicy.
      Reply del = a.Delete(Cm("owner-" + policy), {{"kind", "DeleteOptions"}, {"apiVersion", "v1"},
                                                   {"propagationPolicy", policy}});
      out.push_back(Observe(del, {"/metadata/finalizers", "/status"}));
      const bool dependent_gone =
          e2e::Eventually([&] { return a.Get(Cm("dep-" + policy)).code == 404; }, seconds(30));
      const bool owner_gone =
          e2e::Eventually([&] { return a.Get(Cm("owner-" + policy)).code == 404; }, seconds(30));
      out.push_back({{"dependent gone", dependent_gone}, {"owner gone", owner_gone}});
    }
    return out;
  });
  // The owner is deleted with propagationPolicy Orphan. The dependent is then read back, and its
  // ownerReferences are compared after the owner is gone or 30 seconds have passed.
  Same("orphan deletion keeps the dependent", [&](Api& a, e2e::Cluster&) {
    Reply owner = a.Post(Cm(), ConfigMap("owner-o"));
    Json dep = ConfigMap("dep-o");
    dep["metadata"]["ownerReferences"] = {{{"apiVersion", "v1"},
                                           {"kind", "ConfigMap"},
                                           {"name", "owner-o"},
                                           {"uid", owner.body["metadata"]["uid"]}}};
    a.Post(Cm(), dep);
    Reply del = a.Delete(Cm("owner-o"), {{"kind", "DeleteOptions"}, {"apiVersion", "v1"},
                                         {"propagationPolicy", "Orphan"}});
    const bool owner_gone = e2e::Eventually([&] { return a.Get(Cm("owner-o")).code == 404; }, seconds(30));
    Reply kept = a.Get(Cm("dep-o"));
    return Json::array({Observe(del, {"/metadata/finalizers"}), {{"owner gone", owner_gone}},
                        Observe(kept, {"/metadata/ownerReferences"})});
  });
  // Two references both marked controller. Neither uid belongs to an object that exists, and only
  // the create reply is compared.
  SameReply("two controller references", [&](Api& a) {
    Json dep = ConfigMap("two");
    dep["metadata"]["ownerReferences"] = {
        {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "a"}, {"uid", "1"}, {"controller", true}},
        {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "b"}, {"uid", "2"}, {"controller", true}}};
    return a.Post(Cm(), dep);
  });
}

TEST_F(Differential, ListPagingAndSelectors) {
  // Seeds p0 to p4 on both servers. Even indices get tier=web and odd ones tier=db, and p4 also
  // gets extra=yes. The selector cases below rely on these labels.
  for (e2e::Cluster* c : {local_, real_}) {
    Api api(*c);
    for (int i = 0; i < 5; ++i) {
      Json cm = ConfigMap("p" + std::to_string(i));
      cm["metadata"]["labels"] = {{"tier", i % 2 == 0 ? "web" : "db"}};
      if (i == 4) cm["metadata"]["labels"]["extra"] = "yes";
      ASSERT_EQ(api.Post(Cm(), cm).code, 201);
    }
  }
  // Walks the list two items at a time, following continue tokens until a page comes back without
  // one. For each page it compares the item count and remainingItemCount (-1 when absent), and
  // whether the page keeps the first page's resourceVersion. The names collected across all pages
  // are compared in order at the end.
  Same("pages", [&](Api& a, e2e::Cluster&) {
    Json out = Json::array();
    Reply first = a.Get(Cm() + "?limit=2");
    std::vector<std::string> names;
    auto collect = [&](const Reply& r) {
      for (const auto& item : r.body.value("items", Json::array())) names.push_back(item["metadata"]["name"]);
    };
    collect(first);
    out.push_back({{"code", first.code},
                   {"items", first.body["items"].size()},
                   {"remaining", first.body["metadata"].value("remainingItemCount", -1)},
                   {"kind", first.body.value("kind", "")},
                   {"item has kind", first.body["items"][0].contains("kind")}});
    std::string cont = first.body["metadata"].value("continue", "");
    while (!cont.empty()) {
      // The continue token is opaque and is URL-encoded before it goes into the query.
      Reply page = a.Get(Cm() + "?limit=2&continue=" + httplib::detail::encode_query_param(cont));
      collect(page);
      out.push_back({{"code", page.code},
                     {"items", page.body["items"].size()},
                     {"remaining", page.body["metadata"].value("remainingItemCount", -1)},
                     {"same rv", page.body["metadata"]["resourceVersion"] == first.body["metadata"]["resourceVersion"]}});
      cont = page.body["metadata"].value("continue", "");
    }
    out.push_back({{"names", names}});
    return out;
  });
  // Listed as a known difference, so Same expects the two servers to disagree here and reports it
  // if they agree.
  SameReply("bad continue token", [&](Api& a) { return a.Get(Cm() + "?limit=2&continue=garbage"); }, {}, "continue-token errors carry Go's decoder text");
  Same("label selectors", [&](Api& a, e2e::Cluster&) {
    Json out = Json::object();
    // Each selector's result is keyed by the selector text. Among the seeded objects, tier=web
    // matches p0, p2 and p4. "tier notin (web),extra" matches none of them, since p4, the only one
    // with extra, is web.
    for (const std::string sel : {"tier=web", "tier!=web", "tier in (db)", "!extra", "extra", "tier notin (web),extra"}) {
      Reply r = a.Get(Cm() + "?labelSelector=" + httplib::detail::encode_query_param(sel));
      std::vector<std::string> names;
      for (const auto& item : r.body.value("items", Json::array())) names.push_back(item["metadata"]["name"]);
      out[sel] = {{"code", r.code}, {"names", names}};
    }
    return out;
  });
  // "in" without parentheses, so the selector does not parse.
  SameReply("bad label selector", [&](Api& a) { return a.Get(Cm() + "?labelSelector=" + httplib::detail::encode_query_param("tier in web")); });
  // %3D is "=", so this selects metadata.name=p1. "/items/1" is observed to show whether exactly
  // one item came back.
  SameReply("field selector on name", [&](Api& a) { return a.Get(Cm() + "?fieldSelector=metadata.name%3Dp1"); },
            {"/items/0/metadata/name", "/items/1"});
  // data.x is not a field that ConfigMaps can be selected by. The next case does the same for a
  // Widget field.
  SameReply("unsupported field selector", [&](Api& a) { return a.Get(Cm() + "?fieldSelector=data.x%3Dy"); });
  SameReply("unsupported field selector on a custom resource",
            [&](Api& a) { return a.Get(Widgets() + "?fieldSelector=spec.color%3Dred"); });
}

TEST_F(Differential, Watches) {
  // Opens a watch from the list's resourceVersion while a second thread creates, patches and
  // deletes "watched". The events are compared by type, object name and object kind.
  Same("watch from a list", [&](Api& a, e2e::Cluster&) {
    Reply list = a.Get(Cm());
    const std::string rv = list.body["metadata"]["resourceVersion"];
    std::thread writer([&] {
      // The pause gives the watch request time to be sent before the writes begin.
      std::this_thread::sleep_for(milliseconds(300));
      // The writer uses its own copy of the Api. Each Do builds its own client, so the two threads
      // share no connection.
      Api w = a;
      w.Post(Cm(), ConfigMap("watched"));
      w.Patch(Cm("watched"), "merge-patch", R"({"data":{"x":"1"}})");
      w.Delete(Cm("watched"));
    });
    // timeoutSeconds=2 makes the server end the watch, so this GET returns with every event
    // received so far in the body.
    Reply watch = a.Get(Cm() + "?watch=1&timeoutSeconds=2&resourceVersion=" + rv);
    // Joined before the body is parsed. The thread captures a and this by reference, so it must
    // finish while they are alive.
    writer.join();
    Json events = Json::array();
    std::istringstream lines(watch.text);
    std::string line;
    // A watch body holds one JSON event per line. Lines that are not JSON, such as a trailing
    // empty line, are skipped.
    while (std::getline(lines, line)) {
      Json ev = Json::parse(line, nullptr, false);
      if (ev.is_discarded()) continue;
      events.push_back({{"type", ev["type"]}, {"name", ev["object"]["metadata"].value("name", "")},
                        {"kind", ev["object"].value("kind", "")}});
    }
    return Json{{"code", watch.code}, {"events", events}};
  });
  Same("watch from a resourceVersion long gone", [&](Api& a, e2e::Cluster&) {
    // Watches from resourceVersion 1. Only the first line of the body is parsed; without a newline
    // the whole body is used. If that line is not JSON, the code and the raw first 200 characters
    // are compared, without masking.
    Reply watch = a.Get(Cm() + "?watch=1&timeoutSeconds=2&resourceVersion=1");
    Json ev = Json::parse(watch.text.substr(0, watch.text.find('\n')), nullptr, false);
    if (ev.is_discarded()) return Json{{"code", watch.code}, {"text", watch.text.substr(0, 200)}};
    // The event's object is wrapped in a Reply with code 0, so Observe reads it as a Status and
    // yields its reason and message.
    return Json{{"code", watch.code}, {"type", ev["type"]}, {"status", Observe(Reply{0, ev["object"], "", ""}, {})}};
  });
}

TEST_F(Differential, Patches) {
  // Every patch below works on the same "pw" Widget, so each case sees the state left by the one
  // before.
  for (e2e::Cluster* c : {local_, real_}) ASSERT_EQ(Api(*c).Post(Widgets(), Widget("pw")).code, 201);
  SameReply("merge patch", [&](Api& a) {
    // null removes spec.replicas in a merge patch, so the next case adds it back with value 4.
    return a.Patch(Widgets("pw"), "merge-patch", R"({"spec":{"color":"red","replicas":null}})");
  }, {"/spec", "/metadata/generation"});
  SameReply("json patch", [&](Api& a) {
    return a.Patch(Widgets("pw"), "json-patch", R"([{"op":"add","path":"/spec/replicas","value":4}])");
  }, {"/spec", "/metadata/generation"});
  SameReply("json patch test fails", [&](Api& a) {
    // The merge patch above set color to "red", so this test operation for "blue" does not hold.
    return a.Patch(Widgets("pw"), "json-patch", R"([{"op":"test","path":"/spec/color","value":"blue"}])");
  });
  SameReply("json patch on a missing path", [&](Api& a) {
    return a.Patch(Widgets("pw"), "json-patch", R"([{"op":"replace","path":"/spec/nope/deeper","value":1}])");
  });
  // Listed as a known difference, so the two servers are expected to answer differently.
  SameReply("malformed patch", [&](Api& a) { return a.Patch(Widgets("pw"), "merge-patch", "{not json"); }, {}, "malformed JSON is described in Go's decoder text");
  SameReply("strategic merge on a custom resource", [&](Api& a) {
    return a.Patch(Widgets("pw"), "strategic-merge-patch", R"({"spec":{"replicas":1}})");
  });
  SameReply("strategic merge on a ConfigMap", [&](Api& a) {
    a.Post(Cm(), ConfigMap("smp", {{"a", "1"}}));
    return a.Patch(Cm("smp"), "strategic-merge-patch", R"({"data":{"b":"2"}})");
  }, {"/data"});
  SameReply("patch with a stale resourceVersion", [&](Api& a) {
    // The resourceVersion inside the patch body acts as a precondition, and "1" does not match the
    // Widget's current version.
    return a.Patch(Widgets("pw"), "merge-patch", R"({"metadata":{"resourceVersion":"1"},"spec":{"replicas":2}})");
  });
}

TEST_F(Differential, CustomResourceSchema) {
  // "three" is a string where the schema asks for an integer.
  SameReply("wrong type", [&](Api& a) { return a.Post(Widgets(), Widget("typed", {{"replicas", "three"}})); });
  SameReply("unknown field pruned", [&](Api& a) {
    return a.Post(Widgets(), Widget("pruned", {{"replicas", 1}, {"bogus", "x"}}));
  }, {"/spec"});
  // Goes through Do directly so that the fieldValidation query parameter can be added to the path.
  SameReply("unknown field with strict validation", [&](Api& a) {
    return a.Do("POST", Widgets() + "?fieldValidation=Strict",
                Widget("strict", {{"replicas", 1}, {"bogus", "x"}}).dump());
  });
  // "/extra" is observed to show whether a top-level field outside the schema survives the create.
  SameReply("unknown top-level field pruned", [&](Api& a) {
    Json w = Widget("top");
    w["extra"] = 1;
    return a.Post(Widgets(), w);
  }, {"/extra", "/spec"});
}

TEST_F(Differential, SizeLimits) {
  // A key of 1 byte with a value of 1048577 bytes. In the next case 1 + 1048575 = 1048576 bytes,
  // exactly 1024 × 1024.
  SameReply("ConfigMap over 1 MiB", [&](Api& a) {
    return a.Post(Cm(), ConfigMap("big", {{"k", std::string(1024 * 1024 + 1, 'x')}}));
  });
  SameReply("ConfigMap at 1 MiB", [&](Api& a) {
    return a.Post(Cm(), ConfigMap("fits", {{"k", std::string(1024 * 1024 - 1, 'x')}}));
  }, {"/metadata/name"});
  SameReply("Secret over 1 MiB", [&](Api& a) {
    return a.Post("/api/v1/namespaces/" + ns_ + "/secrets",
                  Json{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "big"}}},
                       {"stringData", {{"k", std::string(1024 * 1024 + 1, 'x')}}}});
  });
  // The value alone is 3145738 bytes, which is 3 × 1024 × 1024 + 10, so the request body is larger
  // than 3 MiB before the JSON around it is counted.
  SameReply("body over 3 MiB", [&](Api& a) {
    return a.Post(Cm(), ConfigMap("huge", {{"k", std::string(3 * 1024 * 1024 + 10, 'x')}}));
  });
  SameReply("custom resource of 2 MB", [&](Api& a) {
    // 2,000,000 bytes of color, a decimal 2 MB, which is less than 2 MiB.
    return a.Post(Widgets(), Widget("large", {{"replicas", 1}, {"color", std::string(2 * 1000 * 1000, 'x')}}));
  });
}

TEST_F(Differential, EventsThroughBothApis) {
  // Writes an Event through events.k8s.io/v1 and reads it back through the core API, by name, by
  // field selector and in the all-namespaces list. The servers must agree on how each field
  // appears in the core form.
  Same("an events.k8s.io event read as a core event", [&](Api& a, e2e::Cluster&) {
    a.Post(Cm(), ConfigMap("subject"));
    Json ev = {{"apiVersion", "events.k8s.io/v1"},
               {"kind", "Event"},
               {"metadata", {{"name", "subject.1"}}},
               {"eventTime", "2026-01-01T00:00:00.000000Z"},
               {"reportingController", "tavrin.internal/operator"},
               {"reportingInstance", "op-a"},
               {"action", "Check"},
               {"reason", "SovereigntyViolation"},
               {"note", "agent a1 is not compliant"},
               {"type", "Warning"},
               {"regarding", {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "subject"}, {"namespace", ns_}}}};
    Reply created = a.Post("/apis/events.k8s.io/v1/namespaces/" + ns_ + "/events", ev);
    Reply core = a.Get("/api/v1/namespaces/" + ns_ + "/events/subject.1");
    // Two field selector terms, joined by a comma, on the core fields that stand for the event's
    // subject.
    Reply selected = a.Get("/api/v1/namespaces/" + ns_ +
                           "/events?fieldSelector=" +
                           httplib::detail::encode_query_param("involvedObject.name=subject,involvedObject.kind=ConfigMap"));
    Reply all = a.Get("/api/v1/events");
    // Only the presence of "subject.1" in the cluster-wide list is compared. The list's size
    // depends on what else exists on each cluster.
    bool listed = false;
    for (const auto& item : all.body.value("items", Json::array())) {
      listed = listed || item["metadata"].value("name", "") == "subject.1";
    }
    return Json::array({Observe(created, {"/note", "/regarding/name"}),
                        Observe(core, {"/message", "/involvedObject/name", "/involvedObject/kind", "/reason",
                                       "/type", "/reportingComponent", "/reportingInstance", "/action", "/count",
                                       "/source"}),
                        {{"selected", selected.body.value("items", Json::array()).size()}},
                        {{"listed in all namespaces", listed}}});
  });
  // The reverse direction: a core Event read back through events.k8s.io. The observed pointers are
  // the events.k8s.io names of its fields. Its subject is the "subject" ConfigMap from the
  // previous step.
  Same("a core event read through events.k8s.io", [&](Api& a, e2e::Cluster&) {
    Json ev = {{"apiVersion", "v1"},
               {"kind", "Event"},
               {"metadata", {{"name", "core.1"}}},
               {"involvedObject", {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "subject"}, {"namespace", ns_}}},
               {"reason", "Seen"},
               {"message", "seen by a core client"},
               {"type", "Normal"},
               {"count", 3},
               {"firstTimestamp", "2026-01-01T00:00:00Z"},
               {"lastTimestamp", "2026-01-01T00:01:00Z"},
               {"source", {{"component", "kubelet"}}}};
    Reply created = a.Post("/api/v1/namespaces/" + ns_ + "/events", ev);
    Reply viewed = a.Get("/apis/events.k8s.io/v1/namespaces/" + ns_ + "/events/core.1");
    return Json::array({Observe(created, {"/message", "/count"}),
                        Observe(viewed, {"/note", "/regarding/name", "/deprecatedCount", "/deprecatedSource",
                                         "/deprecatedFirstTimestamp", "/deprecatedLastTimestamp", "/reason",
                                         "/type"})});
  });
}

TEST_F(Differential, ProtobufBodiesFromKubectl) {
  // kubectl runs against the cluster that this side of Same uses, passed as c. The objects are
  // then read back as JSON through the Api, so both servers must store the same data.
  Same("kubectl create sends protobuf", [&](Api& a, e2e::Cluster& c) {
    EXPECT_EQ(c.Kubectl({"-n", ns_, "create", "configmap", "pb", "--from-literal=a=b", "--from-literal=c=d"}), 0);
    EXPECT_EQ(c.Kubectl({"-n", ns_, "create", "secret", "generic", "pbs", "--from-literal=k=v"}), 0);
    EXPECT_EQ(c.Kubectl({"-n", ns_, "create", "serviceaccount", "pbsa"}), 0);
    return Json::array({Observe(a.Get(Cm("pb")), {"/data", "/metadata/name"}),
                        Observe(a.Get("/api/v1/namespaces/" + ns_ + "/secrets/pbs"), {"/data", "/type"}),
                        Observe(a.Get("/api/v1/namespaces/" + ns_ + "/serviceaccounts/pbsa"), {"/metadata/name"})});
  });
}

TEST_F(Differential, NamespaceLifecycle) {
  // Creates namespace ns_-t holding a Widget with a finalizer and deletes the namespace. It then
  // tries to create a ConfigMap in it, and compares both replies.
  Same("a terminating namespace refuses new content", [&](Api& a, e2e::Cluster&) {
    a.Post("/api/v1/namespaces", Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_ + "-t"}}}});
    Json held = Widget("held");
    held["metadata"]["finalizers"] = {"e2e.example.com/hold"};
    a.Post("/apis/e2e.example.com/v1/namespaces/" + ns_ + "-t/widgets", held);
    Reply del = a.Delete("/api/v1/namespaces/" + ns_ + "-t");
    Reply create = a.Post("/api/v1/namespaces/" + ns_ + "-t/configmaps", ConfigMap("late"));
    Json out = Json::array({Observe(del, {"/status/phase", "/spec/finalizers"}), Observe(create, {})});
    // Release the held object; the namespace then goes.
    e2e::Eventually([&] {
      return a.Patch("/apis/e2e.example.com/v1/namespaces/" + ns_ + "-t/widgets/held", "merge-patch",
                     R"({"metadata":{"finalizers":null}})").code == 200;
    }, seconds(10));
    out.push_back({{"namespace gone", e2e::Eventually([&] {
                      return a.Get("/api/v1/namespaces/" + ns_ + "-t").code == 404;
                    }, seconds(60))}});
    return out;
  });
  SameReply("default cannot be deleted", [&](Api& a) { return a.Delete("/api/v1/namespaces/default"); });
}

TEST_F(Differential, PodCreateDefaultsAndStatus) {
  // Waits for the real server's default service account in this test's namespace before the first
  // pod is posted.
  WaitForServiceAccount(ns_);
  // The pod fields that each create reply is compared on. For a missing field, Observe yields
  // "<absent>", so a default filled in by one server alone fails the case.
  const std::vector<std::string> fields = {
      "/status", "/metadata/generation", "/spec/restartPolicy", "/spec/dnsPolicy", "/spec/schedulerName",
      "/spec/terminationGracePeriodSeconds", "/spec/securityContext", "/spec/enableServiceLinks", "/spec/priority",
      "/spec/preemptionPolicy", "/spec/tolerations", "/spec/serviceAccountName", "/spec/serviceAccount",
      "/spec/containers/0/resources", "/spec/containers/0/terminationMessagePath",
      "/spec/containers/0/terminationMessagePolicy", "/spec/containers/0/imagePullPolicy",
      "/spec/containers/0/ports", "/spec/containers/0/livenessProbe", "/spec/containers/0/env",
      "/spec/initContainers/0/resources", "/spec/initContainers/0/imagePullPolicy"};
  const Json cpu_mem = {{"cpu", "0.5"}, {"memory", "1024Mi"}};
  struct Case {
    std::string name;
    Json spec;
  };
  // Each case is a pod spec posted as its own pod, named p0, p1 and so on in order.
  const Case cases[] = {
      {"best effort", {{"containers", {{{"name", "a"}, {"image", "busybox"}}}}}},
      {"guaranteed through defaulted requests",
       {{"containers", {{{"name", "a"}, {"image", "busybox:1.36"}, {"resources", {{"limits", cpu_mem}}}}}},
        {"initContainers",
         {{{"name", "i"}, {"image", "busybox@sha256:" + std::string(64, 'a')},
           {"resources", {{"limits", {{"cpu", "1"}, {"memory", "1Gi"}}}, {"requests", {{"cpu", "1000m"}}}}}}}}}},
      {"burstable",
       {{"containers",
         {{{"name", "a"}, {"image", "busybox"}, {"resources", {{"limits", cpu_mem}}}},
          {{"name", "b"}, {"image", "busybox"}, {"resources", {{"requests", {{"cpu", "100m"}}}}}}}}}},
      {"burstable through an init container",
       {{"containers", {{{"name", "a"}, {"image", "busybox"}, {"resources", {{"limits", cpu_mem}}}}}},
        {"initContainers", {{{"name", "i"}, {"image", "busybox"}, {"resources", {{"limits", {{"cpu", "1"}}}}}}}}}},
      {"defaults inside containers and volumes",
       Json::parse(R"({"containers":[{"name":"a","image":"busybox:latest","ports":[{"containerPort":80}],
          "env":[{"name":"N","valueFrom":{"fieldRef":{"fieldPath":"metadata.name"}}}],
          "livenessProbe":{"httpGet":{"port":80}}}],
          "volumes":[{"name":"e"},{"name":"s","secret":{"secretName":"x"}},
                     {"name":"d","downwardAPI":{"items":[{"path":"p","fieldRef":{"fieldPath":"metadata.name"}}]}}],
          "restartPolicy":"Never","tolerations":[{"key":"node.kubernetes.io/not-ready","operator":"Exists"}]})")},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "p" + std::to_string(i++);
    // The real server adds the service account's token volume after the
    // pod's own ones (a difference listed in DIFFERENCES.md).
    std::vector<std::string> observed = fields;
    // Only the pod's own volumes are observed, by index. The last case has three, so
    // /spec/volumes/0 to /spec/volumes/2 are added; the other cases add none.
    for (std::size_t v = 0; v < c.spec.value("volumes", Json::array()).size(); ++v) {
      observed.push_back("/spec/volumes/" + std::to_string(v));
    }
    SameReply(c.name, [&](Api& a) { return a.Post(Pods(), Pod(name, c.spec)); }, observed);
  }
  SameReply("a quantity that does not parse", [&](Api& a) {
    return a.Post(Pods(), Pod("q", {{"containers", {{{"name", "a"}, {"image", "x"},
                                                     {"resources", {{"requests", {{"cpu", "lots"}}}}}}}}}));
  });
  // Writes one pod three times: a status replace through /status, a label change and a spec
  // change. generation and status are observed after each write.
  Same("status and generation on later writes", [&](Api& a, e2e::Cluster&) {
    a.Post(Pods(), Pod("w", {{"containers", {{{"name", "a"}, {"image", "x"}}}}}));
    Json out = Json::array();
    out.push_back(Observe(a.Patch(Pods("w") + "/status", "json-patch",
                                  R"([{"op":"replace","path":"/status","value":{"phase":"Running"}}])"),
                          {"/status/phase", "/status/qosClass", "/metadata/generation"}));
    out.push_back(Observe(a.Patch(Pods("w"), "merge-patch", R"({"metadata":{"labels":{"a":"b"}}})"),
                          {"/metadata/generation", "/status/phase"}));
    out.push_back(Observe(a.Patch(Pods("w"), "merge-patch", R"({"spec":{"activeDeadlineSeconds":60}})"),
                          {"/metadata/generation", "/spec/activeDeadlineSeconds"}));
    return out;
  });
}

TEST_F(Differential, PodValidation) {
  WaitForServiceAccount(ns_);
  // Each pair is a label and a pod spec in JSON. Every case posts a pod named "v".
  const std::pair<std::string, std::string> cases[] = {
      {"no containers", R"({"containers":[]})"},
      {"containers absent", R"({})"},
      {"container without a name", R"({"containers":[{"image":"x"}]})"},
      {"container without an image", R"({"containers":[{"name":"a"}]})"},
      {"duplicate container names",
       R"({"containers":[{"name":"a","image":"x"},{"name":"a","image":"y"}],
           "initContainers":[{"name":"a","image":"z"},{"name":"i","image":"z"},{"name":"i","image":"z"}]})"},
      {"mount of a missing volume",
       R"({"containers":[{"name":"a","image":"x","volumeMounts":[{"name":"data","mountPath":"/d"}]}]})"},
      {"volumes and mounts",
       R"({"containers":[{"name":"A_b","image":"x","volumeMounts":[{"name":"","mountPath":""},
           {"name":"v","mountPath":"/d"},{"name":"v","mountPath":"/d"}]}],
           "volumes":[{"name":"v","emptyDir":{}},{"name":"w"},{"name":"v","emptyDir":{}}]})"},
      {"dotted container name and padded image", R"({"containers":[{"name":"a.b","image":" "}]})"},
      {"unsupported policies",
       R"({"restartPolicy":"Sometimes","containers":[{"name":"a","image":"x","imagePullPolicy":"Maybe",
           "terminationMessagePolicy":"Loud"}]})"},
  };
  for (const auto& [label, spec] : cases) {
    SameReply(label, [&](Api& a) { return a.Post(Pods(), Pod("v", Json::parse(spec))); });
  }
  // An existing pod's image is replaced with an empty string, so the servers are compared on
  // checks at update as well as at create.
  Same("an update is checked too", [&](Api& a, e2e::Cluster&) {
    a.Post(Pods(), Pod("u", {{"containers", {{{"name", "a"}, {"image", "x"}}}}}));
    return Observe(a.Patch(Pods("u"), "json-patch", R"([{"op":"replace","path":"/spec/containers/0/image","value":""}])"),
                   {});
  });
}

TEST_F(Differential, LabelAndAnnotationValidation) {
  // 64 characters, one more than the 63 that each label value or name part may have.
  const std::string v64(64, 'a'), k64(64, 'k');
  const std::pair<std::string, Json> cases[] = {
      {"valid", {{"labels", {{"example.com/tier", "web"}, {"empty", ""}}}, {"annotations", {{"Example.com/Note", "x"}}}}},
      {"label value of 64 characters", {{"labels", {{"a", v64}}}}},
      {"label value with a space", {{"labels", {{"a", "has space"}}}}},
      {"long and badly ended label value", {{"labels", {{"a", "-" + v64}}}}},
      {"label key with two slashes", {{"labels", {{"a/b/c", "v"}}}}},
      {"label key with an empty prefix", {{"labels", {{"/b", "v"}}}}},
      {"label key with an empty name", {{"labels", {{"a/", "v"}}}}},
      {"empty label key", {{"labels", {{"", "v"}}}}},
      {"label key name over 63", {{"labels", {{k64, "v"}}}}},
      {"label key prefix over 253", {{"labels", {{std::string(254, 'p') + "/x", "v"}}}}},
      {"capitals in a label key prefix", {{"labels", {{"Ex.com/b", "v"}}}}},
      {"annotation key with two slashes", {{"annotations", {{"a/b/c", "v"}}}}},
      {"annotation key with an empty prefix", {{"annotations", {{"/b", "v"}}}}},
      {"label and annotation together", {{"labels", {{"a", "has space"}}}, {"annotations", {{"/b", "v"}}}}},
      {"owner reference without uid", {{"ownerReferences", {{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "a"}}}}}},
      {"owner reference without a version", {{"ownerReferences", {{{"apiVersion", "apps/"}, {"kind", "ConfigMap"},
                                                                    {"name", "a"}, {"uid", "x"}}}}}},
      {"bad finalizers", {{"finalizers", {"a/b/c", "orphan", "foregroundDeletion"}}}},
  };
  int i = 0;
  for (const auto& [label, metadata] : cases) {
    const std::string name = "m" + std::to_string(i++);
    // update() replaces whole top-level keys of metadata. The case's labels, annotations,
    // ownerReferences or finalizers go in, and the name set by ConfigMap stays.
    SameReply(label, [&](Api& a) {
      Json cm = ConfigMap(name);
      cm["metadata"].update(metadata);
      return a.Post(Cm(), cm);
    }, {"/metadata/labels", "/metadata/annotations"});
  }
  // A namespace name of 64 characters.
  SameReply("a namespace name too long for its label", [&](Api& a) {
    return a.Post("/api/v1/namespaces", Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", v64}}}});
  });
  SameReply("a namespace name with a dot", [&](Api& a) {
    return a.Post("/api/v1/namespaces", Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "a.b"}}}});
  });
  // A name of 72 characters, whose first dot-separated part is 70 characters long.
  SameReply("a name with a long dotted part", [&](Api& a) {
    return a.Post(Cm(), ConfigMap(std::string(70, 'a') + ".b"));
  }, {"/metadata/name"});
  SameReply("labels on a custom resource", [&](Api& a) {
    Json w = Widget("lw");
    w["metadata"]["labels"] = {{"a", "has space"}};
    return a.Post(Widgets(), w);
  });
  // An update checks metadata more than once, repeating the causes.
  Same("updates repeat the causes", [&](Api& a, e2e::Cluster&) {
    a.Post(Cm(), ConfigMap("up"));
    a.Post(Widgets(), Widget("up"));
    const std::string patch = R"({"metadata":{"labels":{"a":"has space"}}})";
    return Json::array({Observe(a.Patch(Cm("up"), "merge-patch", patch), {}),
                        Observe(a.Patch(Widgets("up"), "merge-patch", patch), {})});
  });
  // The ConfigMap is held by a finalizer and then deleted. The compared patch adds a finalizer and
  // an invalid label while the deletion is pending. The last patch drops every finalizer so that
  // the object can go, after the reply has already been captured.
  Same("new finalizers on an object being deleted", [&](Api& a, e2e::Cluster&) {
    Json cm = ConfigMap("held");
    cm["metadata"]["finalizers"] = {"e2e.example.com/hold"};
    a.Post(Cm(), cm);
    a.Delete(Cm("held"));
    Json out = Observe(a.Patch(Cm("held"), "merge-patch",
                               R"({"metadata":{"finalizers":["e2e.example.com/hold","e2e.example.com/more"],
                                   "labels":{"a":"has space"}}})"),
                       {});
    a.Patch(Cm("held"), "merge-patch", R"({"metadata":{"finalizers":null}})");
    return out;
  });
}

TEST_F(Differential, ClaimProtection) {
  WaitForServiceAccount(ns_);
  // A claim's defaults, finalizers and status, as seen right after its creation.
  SameReply("a new claim", [&](Api& a) { return a.Post(Claims(), Claim("c1")); },
            {"/metadata/finalizers", "/status", "/spec/volumeMode", "/spec/resources"});
  SameReply("a claim without access modes or size", [&](Api& a) {
    Json c = Claim("c0");
    c["spec"] = Json::object();
    return a.Post(Claims(), c);
  });
  // Deletes c1 from the first case. Only whether the reply shows a deletionTimestamp and whether
  // the claim is gone within 30 seconds are compared.
  Same("an unused claim goes once deleted", [&](Api& a, e2e::Cluster&) {
    Reply del = a.Delete(Claims("c1"));
    const bool gone = e2e::Eventually([&] { return a.Get(Claims("c1")).code == 404; }, seconds(30));
    return Json::array({Observe(del, {"/metadata/finalizers"}),
                        {{"deleting", del.body.contains("/metadata/deletionTimestamp"_json_pointer)}},
                        {{"gone", gone}}});
  });
  // nodeName is set in the spec, so the pod counts as placed on node-a without any scheduling. The
  // claim is deleted while the pod uses it and checked again after a fixed 3 seconds. The pod is
  // then deleted with grace period 0, and the claim is expected to follow.
  Same("a scheduled pod holds its claim", [&](Api& a, e2e::Cluster&) {
    a.Post(Claims(), Claim("c2"));
    Json volumes = {{{"name", "data"}, {"persistentVolumeClaim", {{"claimName", "c2"}}}}};
    Json spec = {{"nodeName", "node-a"}, {"containers", {{{"name", "a"}, {"image", "x"}}}}, {"volumes", volumes}};
    Reply pod = a.Post(Pods(), Pod("user", spec));
    a.Delete(Claims("c2"));
    std::this_thread::sleep_for(seconds(3));
    const bool held = a.Get(Claims("c2")).code == 200;
    a.Delete(Pods("user"), {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}, {"gracePeriodSeconds", 0}});
    const bool gone = e2e::Eventually([&] { return a.Get(Claims("c2")).code == 404; }, seconds(30));
    return Json{{"pod", pod.code}, {"held", held}, {"gone", gone}};
  });
  // cluster tells the two sides apart. Only on the real side does the step wait for the new
  // namespace's service account before posting the pod.
  Same("a namespace with a claim and a pod empties", [&](Api& a, e2e::Cluster& cluster) {
    const std::string ns = ns_ + "-n";
    a.Post("/api/v1/namespaces", Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    const std::string base = "/api/v1/namespaces/" + ns;
    if (&cluster == real_) WaitForServiceAccount(ns);
    Reply claim = a.Post(base + "/persistentvolumeclaims", Claim("c"));
    Json volumes = {{{"name", "data"}, {"persistentVolumeClaim", {{"claimName", "c"}}}}};
    Reply pod = a.Post(base + "/pods", Pod("user", {{"containers", {{{"name", "a"}, {"image", "x"}}}}, {"volumes", volumes}}));
    // Deleting the namespace path removes the namespace with its claim and pod. Only whether it
    // returns 404 within 60 seconds is compared.
    a.Delete(base);
    const bool gone = e2e::Eventually([&] { return a.Get(base).code == 404; }, seconds(60));
    return Json{{"claim", claim.code}, {"pod", pod.code}, {"namespace gone", gone}};
  });
}

}  // namespace
