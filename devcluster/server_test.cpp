/*
 * Drives ApiServer::Handle directly with in-memory HttpRequest values, so no socket or TLS
 * handshake is involved even though the server is built with certificates. Serving certificates
 * are generated once per suite and shared through a static pointer. Each test gets a fresh Engine
 * and ApiServer whose token is "secret". The Do helper splits a path's query string into
 * req.query, adds the matching bearer header and lets callers add or override headers; Body then
 * parses the reply. Watch responses carry a subscription instead of a body, which tests poll with
 * Next and then Stop.
 */
#include "devcluster/server.h"

#include <gtest/gtest.h>

#include "devcluster/protobuf.h"

namespace devcluster {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  // Certificate generation runs once for the whole suite rather than once per test; the assertion
  // reports the generator's error message if it fails.
  static void SetUpTestSuite() {
    auto c = GenerateServingCerts({});
    ASSERT_TRUE(c) << c.error().message;
    // The certificates move into a heap object so they outlive every test and are released only in
    // TearDownTestSuite.
    certs_ = new ServingCerts(std::move(*c));
  }
  static void TearDownTestSuite() { delete certs_; }

  // server_ is initialized after engine_ because engine_ is declared first, so the reference
  // passed here is already constructed; reordering the two fields would break that. The token must
  // equal the one Do puts in the authorization header.
  ServerTest() : server_(engine_, *certs_, ServerOptions{.token = "secret", .threads = 8, .request_log = {}}) {}

  // Splits any query string out of path before it reaches the server: "/x?limit=500&watch" becomes
  // path "/x" with query entries limit=500 and watch with an empty value.
  HttpResponse Do(std::string method, std::string path, std::string body = "",
                  std::map<std::string, std::string> headers = {}) {
    HttpRequest req;
    req.method = std::move(method);
    auto q = path.find('?');
    if (q != std::string::npos) {
      std::string query = path.substr(q + 1);
      path.resize(q);
      std::size_t start = 0;
      while (start < query.size()) {
        std::size_t amp = query.find('&', start);
        std::string kv = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        std::size_t eq = kv.find('=');
        // A pair without '=' keeps the whole text as its key and gets an empty value.
        req.query.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }
    req.path = std::move(path);
    req.body = std::move(body);
    // The default header is set first so an "authorization" entry in headers replaces it.
    req.headers["authorization"] = "Bearer secret";
    for (auto& [k, v] : headers) req.headers[k] = v;
    return server_.Handle(req);
  }
  // The third argument turns parse exceptions off, so a non-JSON body gives a value that matches
  // no expected JSON instead of aborting the test.
  static Json Body(const HttpResponse& r) { return Json::parse(r.body, nullptr, false); }

  static ServingCerts* certs_;
  Engine engine_;
  ApiServer server_;
};
ServingCerts* ServerTest::certs_ = nullptr;

// Uses server_.Handle directly rather than Do, since Do would always add a valid bearer header. A
// token with an extra suffix or a Basic scheme fails just as a wrong token does, while the probes
// and /version pass without any header.
TEST_F(ServerTest, BearerTokenIsRequiredExceptForProbesAndVersion) {
  struct Case {
    const char* path;
    const char* auth;  // nullptr: no header
    int want;
  };
  const Case cases[] = {
      {"/api/v1/namespaces", nullptr, 401},        {"/api/v1/namespaces", "Bearer wrong", 401},
      {"/api/v1/namespaces", "Bearer secretx", 401}, {"/api/v1/namespaces", "Basic secret", 401},
      {"/api/v1/namespaces", "Bearer secret", 200}, {"/healthz", nullptr, 200},
      {"/readyz", nullptr, 200},                    {"/version", nullptr, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.auth ? c.auth : "(none)"));
    HttpRequest req;
    req.method = "GET";
    req.path = c.path;
    if (c.auth) req.headers["authorization"] = c.auth;
    HttpResponse r = server_.Handle(req);
    EXPECT_EQ(r.status, c.want);
    // Every rejection must carry exactly this Status body, not just the 401 code.
    if (c.want == 401) {
      EXPECT_EQ(Body(r), Json::parse(R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",
                                          "message":"Unauthorized","reason":"Unauthorized","code":401})"));
    }
  }
}

TEST_F(ServerTest, DiscoveryDocuments) {
  Json version = Body(Do("GET", "/version"));
  EXPECT_EQ(version["major"], "1");
  EXPECT_EQ(version["minor"], "35");

  Json api = Body(Do("GET", "/api"));
  EXPECT_EQ(api["kind"], "APIVersions");
  EXPECT_EQ(api["versions"], Json::array({"v1"}));

  Json core = Body(Do("GET", "/api/v1"));
  EXPECT_EQ(core["kind"], "APIResourceList");
  EXPECT_EQ(core["groupVersion"], "v1");
  bool configmaps = false;
  // The flag accumulates with |=, so it holds once any resource entry is configmaps and
  // namespaced.
  for (const auto& r : core["resources"]) configmaps |= r["name"] == "configmaps" && r["namespaced"] == true;
  EXPECT_TRUE(configmaps);

  Json groups = Body(Do("GET", "/apis"));
  EXPECT_EQ(groups["kind"], "APIGroupList");
  bool coordination = false;
  for (const auto& g : groups["groups"]) coordination |= g["name"] == "coordination.k8s.io";
  EXPECT_TRUE(coordination);

  // kubectl's Accept for aggregated discovery: served as v2 with the
  // matching Content-Type, which is how clients tell the two forms apart.
  const std::string accept =
      "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json;"
      "g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,application/json";
  HttpResponse agg = Do("GET", "/apis", "", {{"accept", accept}});
  // Although the Accept list also offers v2beta1 and plain JSON, the reply must name v2 in its
  // Content-Type.
  EXPECT_EQ(agg.content_type, "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  Json list = Body(agg);
  EXPECT_EQ(list["kind"], "APIGroupDiscoveryList");
  EXPECT_EQ(list["apiVersion"], "apidiscovery.k8s.io/v2");
  // Stops the test before items[0] is read from an empty list.
  ASSERT_FALSE(list["items"].empty());
  EXPECT_EQ(list["items"][0]["versions"][0]["freshness"], "Current");

  EXPECT_EQ(Do("GET", "/apis/nope.example.com/v1").status, 404);
  HttpResponse unknown = Do("GET", "/api/v1/nothings");
  EXPECT_EQ(unknown.status, 404);
  // Unknown paths answer with a plain-text body rather than a Status object, so it is compared as
  // text instead of through Body.
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

TEST_F(ServerTest, OpenApiV3AnnouncesServerSideFieldValidation) {
  Json root = Body(Do("GET", "/openapi/v3"));
  ASSERT_TRUE(root["paths"].contains("api/v1"));
  const std::string url = root["paths"]["api/v1"]["serverRelativeURL"];
  // rfind with position 0 can only match at the start, so this checks a prefix and leaves the hash
  // part free.
  EXPECT_EQ(url.rfind("/openapi/v3/api/v1?hash=", 0), 0u);
  // The URL keeps its ?hash= query, which Do moves into req.query.
  Json doc = Body(Do("GET", url));
  const Json& patch = doc["paths"]["/api/v1/namespaces/{namespace}/configmaps/{name}"]["patch"];
  EXPECT_EQ(patch["x-kubernetes-group-version-kind"],
            Json::parse(R"({"group":"","version":"v1","kind":"ConfigMap"})"));
  bool field_validation = false;
  for (const auto& p : patch["parameters"]) field_validation |= p["name"] == "fieldValidation";
  EXPECT_TRUE(field_validation);
  // No strategic merge body: kubectl then computes it from its own types.
  EXPECT_FALSE(patch["requestBody"]["content"].contains("application/strategic-merge-patch+json"));
  HttpResponse proto = Do("GET", "/openapi/v2", "",
                          {{"accept", "application/com.github.proto-openapi.spec.v2@v1.0+protobuf"}});
  EXPECT_EQ(proto.status, 200);
  // The explicit length keeps the expected literal at exactly five bytes, so this compares the
  // fixed start of the protobuf document.
  EXPECT_EQ(proto.body.substr(0, 5), std::string("\x0a\x03" "2.0", 5));
  // YAML is not offered for the v2 document, while a request with no Accept header gets JSON.
  EXPECT_EQ(Do("GET", "/openapi/v2", "", {{"accept", "application/yaml"}}).status, 406);
  EXPECT_EQ(Body(Do("GET", "/openapi/v2"))["swagger"], "2.0");
}

std::string ConfigMapProto() {
  // k8s\0 + Unknown{typeMeta{v1, ConfigMap}, raw=ConfigMap{metadata{name=c}, data{a: b}}}
  auto bytes = [](int field, const std::string& s) {
    // Encodes one length-delimited protobuf field: a tag byte holding the field number shifted
    // left by three with wire type 2, one length byte, then the bytes, so bytes(1, "c") is 0x0a,
    // 0x01, 'c'. A single length byte covers only strings shorter than 128 bytes, which holds for
    // everything built here.
    return std::string(1, static_cast<char>(field << 3 | 2)) + static_cast<char>(s.size()) + s;
  };
  std::string cm = bytes(1, bytes(1, "c")) + bytes(2, bytes(1, "a") + bytes(2, "b"));
  std::string unknown = bytes(1, bytes(1, "v1") + bytes(2, "ConfigMap")) + bytes(2, cm);
  // The length argument keeps the NUL as the fourth byte; building from the plain literal would
  // stop at it.
  return std::string("k8s\0", 4) + unknown;
}

TEST_F(ServerTest, ProtobufBodiesCreateObjectsAndBadOnesAre400) {
  const std::map<std::string, std::string> pb = {{"content-type", std::string(kProtobufContentType)},
                                                 {"accept", "application/json, */*"}};
  HttpResponse created = Do("POST", "/api/v1/namespaces/default/configmaps", ConfigMapProto(), pb);
  ASSERT_EQ(created.status, 201) << created.body;
  Json got = Body(Do("GET", "/api/v1/namespaces/default/configmaps/c"));
  EXPECT_EQ(got["data"], Json::parse(R"({"a":"b"})"));
  EXPECT_EQ(got["metadata"]["namespace"], "default");

  // Going through const char*, this body ends at the embedded NUL, so the server sees only the
  // three bytes "k8s" and must still answer 400 with a message that mentions protobuf.
  HttpResponse bad = Do("POST", "/api/v1/namespaces/default/configmaps", "k8s\0garbage", pb);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad)["reason"], "BadRequest");
  EXPECT_NE(Body(bad)["message"].get<std::string>().find("protobuf"), std::string::npos);

  // Answers stay JSON; a client that accepts only protobuf cannot be served.
  HttpResponse only_pb = Do("GET", "/api/v1/namespaces/default/configmaps/c", "",
                            {{"accept", std::string(kProtobufContentType)}});
  // Replies are always JSON, so an Accept naming only protobuf leaves nothing acceptable.
  EXPECT_EQ(only_pb.status, 406);
  EXPECT_EQ(Body(only_pb)["reason"], "NotAcceptable");
}

TEST_F(ServerTest, RequestErrorsGetTheRealStatus) {
  struct Case {
    const char* label;
    const char* method;
    const char* path;
    std::string body;
    std::map<std::string, std::string> headers;
    int code;
    const char* reason;
  };
  const std::string cm = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"}})";
  // Each row pairs a request error with its own HTTP code and reason. One byte over kMaxBodyBytes
  // is 413, an apply patch or an unknown Content-Type is 415, and bad query values are 400 or 422.
  // A status subresource on a kind that lacks one is 404.
  const Case cases[] = {
      {"malformed json", "POST", "/api/v1/namespaces/default/configmaps", "{nope", {}, 400, "BadRequest"},
      {"too large", "POST", "/api/v1/namespaces/default/configmaps", std::string(kMaxBodyBytes + 1, ' '), {}, 413,
       "RequestEntityTooLarge"},
      {"unknown body type", "POST", "/api/v1/namespaces/default/configmaps", cm, {{"content-type", "text/csv"}}, 415,
       "UnsupportedMediaType"},
      {"apply patch", "PATCH", "/api/v1/namespaces/default/configmaps/x", cm,
       {{"content-type", "application/apply-patch+yaml"}}, 415, "UnsupportedMediaType"},
      {"bad limit", "GET", "/api/v1/namespaces/default/configmaps?limit=x", "", {}, 400, "BadRequest"},
      {"bad dryRun", "POST", "/api/v1/namespaces/default/configmaps?dryRun=Some", cm, {}, 400, "BadRequest"},
      {"bad propagation", "DELETE", "/api/v1/namespaces/default/configmaps/x?propagationPolicy=Now", "", {}, 422,
       "Invalid"},
      {"status of a kind without it", "GET", "/api/v1/namespaces/default/configmaps/x/status", "", {}, 404,
       "NotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpResponse r = Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.code) << r.body;
    Json b = Body(r);
    // The body must be a Status whose code field matches the HTTP status.
    EXPECT_EQ(b["kind"], "Status");
    EXPECT_EQ(b["reason"], c.reason);
    EXPECT_EQ(b["code"], c.code);
  }
}

TEST_F(ServerTest, TableOutputAndWatchLines) {
  ASSERT_EQ(Do("POST", "/api/v1/namespaces/default/configmaps",
               R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"t"}})")
                .status,
            201);
  // Offers Table v1, then v1beta1, then plain JSON, the form kubectl get sends.
  const std::map<std::string, std::string> table = {
      {"accept", "application/json;as=Table;v=v1;g=meta.k8s.io,application/json;as=Table;v=v1beta1;g=meta.k8s.io,"
                 "application/json"}};
  HttpResponse list = Do("GET", "/api/v1/namespaces/default/configmaps?limit=500", "", table);
  ASSERT_EQ(list.status, 200);
  Json t = Body(list);
  EXPECT_EQ(t["kind"], "Table");
  ASSERT_EQ(t["rows"].size(), 1u);
  EXPECT_EQ(t["rows"][0]["cells"][0], "t");
  // The list's resourceVersion must carry through into the Table metadata.
  EXPECT_FALSE(t["metadata"]["resourceVersion"].get<std::string>().empty());

  // With resourceVersion=0 the existing configmap t arrives as an ADDED event; the response
  // carries a watch object instead of a body.
  HttpResponse w = Do("GET", "/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=0", "", table);
  ASSERT_EQ(w.status, 200);
  ASSERT_TRUE(w.watch);
  EXPECT_TRUE(w.watch->as_table);
  WatchEventPtr ev;
  // Next waits up to five seconds and fills ev when it returns kEvent.
  ASSERT_EQ(w.watch->subscription->Next(std::chrono::seconds(5), &ev), Subscription::Poll::kEvent);
  // WatchLine renders one event line; as_table, set from the Accept header, makes the object a
  // Table.
  Json line = Json::parse(ApiServer::WatchLine(*w.watch, *ev));
  EXPECT_EQ(line["type"], "ADDED");
  EXPECT_EQ(line["object"]["kind"], "Table");
  EXPECT_EQ(line["object"]["rows"][0]["cells"][0], "t");
  // Ends the subscription once the test has read what it needs.
  w.watch->subscription->Stop();

  // The /watch/ path form of a single object.
  HttpResponse named = Do("GET", "/api/v1/watch/namespaces/default/configmaps/t");
  ASSERT_TRUE(named.watch);
  ASSERT_EQ(named.watch->subscription->Next(std::chrono::seconds(5), &ev), Subscription::Poll::kEvent);
  Json plain = Json::parse(ApiServer::WatchLine(*named.watch, *ev));
  EXPECT_EQ(plain["object"]["kind"], "ConfigMap");
  EXPECT_EQ(plain["object"]["metadata"]["name"], "t");
  named.watch->subscription->Stop();
}

}  // namespace
}  // namespace devcluster
