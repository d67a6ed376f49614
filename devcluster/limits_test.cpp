// Size limits through the engine. The boundaries and answers are those of a
// real API server with etcd's default limits, measured with the same objects.
#include "devcluster/limits.h"

#include <gtest/gtest.h>

#include "devcluster/codec.h"
#include "devcluster/engine.h"
#include "devcluster/memory_client.h"
#include "support/base64.h"

namespace devcluster {
namespace {

const kube::Resource kConfigMaps{"", "v1", "configmaps", "ConfigMap", true};
const kube::Resource kSecrets{"", "v1", "secrets", "Secret", true};
const kube::Resource kCrds{"apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition",
                           false};
const kube::Resource kBlobs{"example.com", "v1", "blobs", "Blob", true};

constexpr std::size_t kMiB = 1024 * 1024;

// The fixture's engine runs with background garbage collection turned off, and client_ is built on
// engine_, so engine_ must stay declared first to be constructed before the client uses it.
class LimitsTest : public ::testing::Test {
 protected:
  LimitsTest() : engine_(Options()), client_(engine_) {}
  static EngineOptions Options() {
    EngineOptions o;
    o.background_gc = false;
    return o;
  }
  // Must run before any Blob is written. The schema keeps unknown fields under spec, so spec.x is
  // neither pruned nor warned about, and a test can size an object through that one string.
  void InstallBlobs() {
    ASSERT_TRUE(client_.Create(kCrds, "", Json::parse(R"({"metadata":{"name":"blobs.example.com"},
      "spec":{"group":"example.com","scope":"Namespaced","names":{"plural":"blobs","singular":"blob","kind":"Blob"},
      "versions":[{"name":"v1","served":true,"storage":true,"schema":{"openAPIV3Schema":{"type":"object",
        "properties":{"spec":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}}}]}})")));
  }
  // Each unit of size adds exactly one stored byte. An 'a' needs no escape in Go's JSON encoding,
  // so the size as stored is a fixed overhead plus size.
  static Json Blob(const std::string& name, std::size_t size) {
    return {{"apiVersion", "example.com/v1"},
            {"kind", "Blob"},
            {"metadata", {{"name", name}}},
            {"spec", {{"x", std::string(size, 'a')}}}};
  }

  Engine engine_;
  MemoryClient client_;
};

TEST_F(LimitsTest, ConfigMapSecretAndAnnotationSizes) {
  // binaryData is set only when one is passed, so the null default leaves the field out of the
  // body.
  auto configmap = [](std::string name, Json data, Json binary = nullptr) {
    Json cm = {{"metadata", {{"name", name}}}, {"data", std::move(data)}};
    if (!binary.is_null()) cm["binaryData"] = std::move(binary);
    return cm;
  };
  const std::string one_mib(kMiB, 'v');
  struct Case {
    std::string name;
    const kube::Resource* r;
    Json body;
    int code;
    std::string message;  // for refusals
    Json causes;
  };
  // The field is "[]" because the data limit applies to the whole ConfigMap rather than to one
  // field.
  const Json data_cause = Json::parse(
      R"([{"reason":"FieldValueTooLong","message":"Too long: may not be more than 1048576 bytes","field":"[]"}])");
  // Only values count toward the limit. (1 MiB - 3) + "xyz" is exactly 1048576 bytes and is
  // accepted, while (1 MiB - 2) + 3 is 1048577 and is refused. binaryData counts its 11 decoded
  // bytes, so (1 MiB - 10) + 11 is one byte over. stringData is base64-encoded into data before it
  // is checked, so its 1 MiB + 1 raw bytes are refused under data. The annotation key "a" adds 1
  // byte, so 1 + 262144 is over the annotation limit and 1 + 262143 is at it. Metadata causes come
  // before the kind's own causes.
  const Case cases[] = {
      // Keys do not count, only values: 3 bytes of keys over the limit is fine.
      {"configmap at the limit", &kConfigMaps,
       configmap("big", {{"k", one_mib.substr(3)}, {"abc", "xyz"}}), 201, "", nullptr},
      {"configmap one byte over", &kConfigMaps,
       configmap("big2", {{"k", one_mib.substr(2)}, {"abc", "xyz"}}), 422,
       "ConfigMap \"big2\" is invalid: []: Too long: may not be more than 1048576 bytes", data_cause},
      {"binaryData counts decoded", &kConfigMaps,
       configmap("big3", {{"k", one_mib.substr(10)}}, {{"b", support::Base64Encode(std::string(11, 'x'))}}), 422,
       "ConfigMap \"big3\" is invalid: []: Too long: may not be more than 1048576 bytes", data_cause},
      {"secret at the limit", &kSecrets,
       {{"metadata", {{"name", "s2"}}}, {"data", {{"k", support::Base64Encode(std::string(kMiB, 'x'))}}}}, 201, "", nullptr},
      {"secret one byte over", &kSecrets,
       {{"metadata", {{"name", "s1"}}}, {"data", {{"k", support::Base64Encode(std::string(kMiB + 1, 'x'))}}}}, 422,
       "Secret \"s1\" is invalid: data: Too long: may not be more than 1048576 bytes",
       Json::parse(R"([{"reason":"FieldValueTooLong","message":"Too long: may not be more than 1048576 bytes",
                        "field":"data"}])")},
      {"secret stringData", &kSecrets,
       {{"metadata", {{"name", "s3"}}}, {"stringData", {{"k", std::string(kMiB + 1, 'x')}}}}, 422,
       "Secret \"s3\" is invalid: data: Too long: may not be more than 1048576 bytes", nullptr},
      {"annotations and data", &kConfigMaps,
       {{"metadata", {{"name", "annbig"}, {"annotations", {{"a", std::string(256 * 1024, 'x')}}}}},
        {"data", {{"k", std::string(kMiB + 1, 'v')}}}},
       422,
       "ConfigMap \"annbig\" is invalid: [metadata.annotations: Too long: may not be more than 262144 bytes, []: Too "
       "long: may not be more than 1048576 bytes]",
       Json::parse(R"([{"reason":"FieldValueTooLong","message":"Too long: may not be more than 262144 bytes",
                        "field":"metadata.annotations"},
                       {"reason":"FieldValueTooLong","message":"Too long: may not be more than 1048576 bytes",
                        "field":"[]"}])")},
      {"annotations at the limit", &kConfigMaps,
       {{"metadata", {{"name", "ann"}, {"annotations", {{"a", std::string(256 * 1024 - 1, 'x')}}}}}}, 201, "",
       nullptr},
  };
  // Only refusals check the response body, and causes are compared only when the case gives them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = engine_.Create(*c.r, "default", c.body, {});
    EXPECT_EQ(r.code, c.code) << r.body.value("message", "");
    if (c.code != 422) continue;
    EXPECT_EQ(r.body["reason"], "Invalid");
    EXPECT_EQ(r.body["message"], c.message);
    EXPECT_EQ(r.body["details"]["kind"], c.r->kind);
    if (!c.causes.is_null()) {
      EXPECT_EQ(r.body["details"]["causes"], c.causes);
    }
  }

  // Growing an existing object over the limit is refused the same way.
  Json grown = configmap("big", {{"k", one_mib}, {"abc", "xyz"}});
  // The configmap "big" was created by the first case. Growing it to 1 MiB + 3 bytes is refused
  // the same way on update.
  auto refused = client_.Update(kConfigMaps, "default", grown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 422);
  EXPECT_EQ(refused.error().message, "ConfigMap \"big\" is invalid: []: Too long: may not be more than 1048576 bytes");
}

// Blob sizes here trace the etcd request estimate. Names "b" and "c" have equal length, so 1572540
// is the boundary. "b2" lengthens the key by one byte, which a create counts twice, and that
// pushes the same body over.
TEST_F(LimitsTest, ObjectsBeyondEtcdsLimitsGetTheServersInternalError) {
  InstallBlobs();
  // The largest custom object a real server stores under this key, and one
  // byte more.
  Reply fits = engine_.Create(kBlobs, "default", Blob("b", 1572540), {});
  EXPECT_EQ(fits.code, 201) << fits.body.value("message", "");
  EXPECT_EQ(engine_.Create(kBlobs, "default", Blob("c", 1572541), {}).code, 500);
  Reply over = engine_.Create(kBlobs, "default", Blob("b2", 1572540), {});  // a longer key
  EXPECT_EQ(over.code, 500);
  EXPECT_EQ(over.body, Json::parse(R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",
    "message":"etcdserver: request is too large","code":500})"));
  // Past the etcd client's send limit the error comes from gRPC.
  Reply huge = engine_.Create(kBlobs, "default", Blob("b21", 2100000), {});
  EXPECT_EQ(huge.code, 500);
  EXPECT_EQ(huge.body["message"],
            "rpc error: code = ResourceExhausted desc = trying to send message larger than max (2100316 vs. 2097152)");
  EXPECT_FALSE(huge.body.contains("reason"));
  // A dry run never reaches etcd.
  WriteOptions dry;
  dry.dry_run = true;
  EXPECT_EQ(engine_.Create(kBlobs, "default", Blob("b3", 1600000), dry).code, 201);

  // An update also reads the key back, which leaves less room.
  ASSERT_TRUE(client_.Create(kBlobs, "default", Blob("u", 1)));
  auto grow = [&](std::size_t size) {
    return engine_.Patch(kBlobs, "default", "u", kube::PatchType::kMerge,
                         Json{{"spec", {{"x", std::string(size, 'a')}}}}.dump(), "", {});
  };
  EXPECT_EQ(grow(1572496).code, 200);
  Reply too_big = grow(1572497);
  EXPECT_EQ(too_big.code, 500);
  EXPECT_EQ(too_big.body["message"], "etcdserver: request is too large");
  // The refused patch must leave the object at the size it had before the patch.
  auto kept = client_.Get(kBlobs, "default", "u");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["spec"]["x"].get<std::string>().size(), 1572496u);  // the failed write changed nothing
}

// The expected string is the Go-escaped form with resourceVersion dropped. '<', '&' and '>' each
// take six bytes there, while "\n" takes two.
TEST(StoredSize, MeasuresAsTheServerEncodes) {
  // JSON as Go writes it: <, > and & escaped; the resourceVersion not stored.
  const Json cr = Json::parse(R"({"kind":"K","metadata":{"name":"a","resourceVersion":"12"},"s":"<&>\n"})");
  EXPECT_EQ(StoredSize(cr, StorageEncoding::kJson),
            std::string(R"({"kind":"K","metadata":{"name":"a"},"s":"\u003c\u0026\u003e\n"})").size());
  // Protobuf: Secret data counted decoded, so a 1 MiB Secret fits in etcd.
  const Json secret = {{"kind", "Secret"}, {"metadata", {{"name", "s"}}},
                       {"data", {{"k", support::Base64Encode(std::string(kMiB, 'x'))}}}};
  // The 1 MiB of decoded data plus the small overhead of keys and tags stays under etcd's request
  // limit.
  EXPECT_LT(StoredSize(secret, StorageEncoding::kProtobuf), kMiB + 100);
}

}  // namespace
}  // namespace devcluster
