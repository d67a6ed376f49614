/*
 * Round-trips JSON for Secret, Lease and Event through Decode and back, requiring the output to
 * equal the input exactly, and checks that malformed values make Decode fail.
 */
#include "kube/kinds.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

// Each input carries a member its struct does not model ("future", "strategy", "deprecatedCount"),
// so exact equality shows that extra is written back.
TEST(Kinds, RoundTripKeepsUnknownFields) {
  const Json in = Json::parse(R"({
    "apiVersion": "v1", "kind": "Secret",
    "metadata": {"name": "s", "namespace": "ns", "managedFields": [{"manager": "x"}]},
    "type": "Opaque", "data": {"k": "aGVsbG8="}, "future": {"x": 1}})");
  auto s = Decode<Secret>(in);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->data.at("k"), "hello");
  // Equality also requires data to be encoded as base64 again on output, not left in decoded form.
  EXPECT_EQ(Json(*s), in);

  const Json lease = Json::parse(R"({"apiVersion": "coordination.k8s.io/v1", "kind": "Lease",
    "metadata": {"name": "l", "namespace": "ns"},
    "spec": {"holderIdentity": "a", "leaseDurationSeconds": 15, "renewTime": "2024-05-01T12:00:10.123456Z",
             "leaseTransitions": 3, "strategy": "x"}})");
  auto l = Decode<Lease>(lease);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->spec.holder_identity, "a");
  EXPECT_EQ(Json(*l), lease);

  const Json ev = Json::parse(R"({"apiVersion": "events.k8s.io/v1", "kind": "Event",
    "metadata": {"name": "e", "namespace": "ns"}, "eventTime": "2024-05-01T12:00:10.123456Z",
    "series": {"count": 2, "lastObservedTime": "2024-05-01T12:01:10.000000Z"},
    "reportingController": "c", "reportingInstance": "i", "action": "Create", "reason": "Created",
    "regarding": {"kind": "Pod", "name": "p", "namespace": "ns"}, "note": "n", "type": "Normal",
    "deprecatedCount": 1})");
  auto e = Decode<Event>(ev);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->series->count, 2);
  EXPECT_EQ(Json(*e), ev);
}

TEST(Kinds, BadInputIsAnError) {
  // Invalid base64, a number as a ConfigMap string value and text as a Lease integer must each
  // fail.
  EXPECT_FALSE(Decode<Secret>(Json::parse(R"({"data": {"k": "not base64!"}})")));
  EXPECT_FALSE(Decode<ConfigMap>(Json::parse(R"({"data": {"k": 1}})")));
  EXPECT_FALSE(Decode<Lease>(Json::parse(R"({"spec": {"leaseDurationSeconds": "x"}})")));
}

}  // namespace
}  // namespace kube
