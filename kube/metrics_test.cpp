/*
 * Tests the metrics registry's text exposition and the rules it enforces. Families print in
 * registration order, each with an escaped HELP line, a TYPE line and its samples. A histogram
 * expands into cumulative buckets, a +Inf bucket, a sum and a count. Bad names, duplicate families
 * and reserved labels are refused. Custom collectors, special float values and counters given
 * negative increments behave as the expectations show.
 */
#include "kube/metrics.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kube::metrics {
namespace {

TEST(Registry, ExposesFamiliesInRegistrationOrderWithHelpAndType) {
  Registry reg;
  auto gauge = reg.AddGauge("b_gauge", "A gauge.\nSecond line with \\ backslash");
  auto counter = reg.AddCounter("a_total", "Counts things.", {"kind"});
  ASSERT_TRUE(gauge && counter);
  (*gauge)->WithLabels({}).Set(2.5);
  (*counter)->WithLabels({"x\"y\\z\nw"}).Inc();
  (*counter)->WithLabels({"plain"}).Inc(3);
  // HELP text escapes only backslash and newline, while label values also escape the double quote.
  // For example, the value x"y\z<newline>w prints as x\"y\\z\nw.
  EXPECT_EQ(reg.Expose(),
            "# HELP b_gauge A gauge.\\nSecond line with \\\\ backslash\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge 2.5\n"
            "# HELP a_total Counts things.\n"
            "# TYPE a_total counter\n"
            "a_total{kind=\"plain\"} 3\n"
            "a_total{kind=\"x\\\"y\\\\z\\nw\"} 1\n");
}

TEST(Registry, HistogramBucketsAreCumulativeWithInf) {
  Registry reg;
  auto h = reg.AddHistogram("lat_seconds", "Latency.", {"c"}, {0.1, 1, 10});
  ASSERT_TRUE(h);
  auto& s = (*h)->WithLabels({"a"});
  for (double v : {0.05, 0.1, 0.5, 20.0}) s.Observe(v);
  // Bucket bounds are inclusive and cumulative. le=0.1 counts 0.05 and 0.1, giving 2. le=1 adds
  // 0.5, giving 3. le=10 stays at 3. +Inf adds 20, giving 4. The sum is 0.05+0.1+0.5+20 = 20.65.
  EXPECT_EQ(reg.Expose(),
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{c=\"a\",le=\"0.1\"} 2\n"
            "lat_seconds_bucket{c=\"a\",le=\"1\"} 3\n"
            "lat_seconds_bucket{c=\"a\",le=\"10\"} 3\n"
            "lat_seconds_bucket{c=\"a\",le=\"+Inf\"} 4\n"
            "lat_seconds_sum{c=\"a\"} 20.65\n"
            "lat_seconds_count{c=\"a\"} 4\n");
}

TEST(Registry, RejectsDuplicatesAndBadNames) {
  Registry reg;
  ASSERT_TRUE(reg.AddCounter("x_total", "h"));
  struct Case {
    const char* name;
    std::vector<std::string> labels;
  } cases[] = {{"x_total", {}}, {"1bad", {}}, {"ok_name", {"bad-label"}}, {"ok2", {"a", "a"}}, {"ok3", {"__r"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reg.AddCounter(c.name, "h", c.labels));
  }
  // A histogram may not declare "le" itself, because exposition adds its own le label to every
  // bucket line.
  EXPECT_FALSE(reg.AddHistogram("h_seconds", "h", {"le"}, {1}));
  // Sharing a family by name works only with the same type and labels.
  EXPECT_TRUE(reg.GetOrAddCounter("x_total", "h"));
  EXPECT_FALSE(reg.GetOrAddGauge("x_total", "h"));
}

class FixedCollector : public Collector {
 public:
  // The empty first field makes the sample print under the bare family name, as the expected
  // "sessions{...} 2" shows.
  std::vector<Sample> Collect() override { return {{"", {{"ns", "a"}, {"phase", "Running"}}, 2}}; }
};

TEST(Registry, CustomCollectorAndSpecialValues) {
  Registry reg;
  ASSERT_TRUE(reg.AddCollector("sessions", "Sessions.", Type::kGauge, std::make_shared<FixedCollector>()));
  EXPECT_EQ(reg.Expose(), "# HELP sessions Sessions.\n# TYPE sessions gauge\nsessions{ns=\"a\",phase=\"Running\"} 2\n");
  EXPECT_EQ(FormatValue(INFINITY), "+Inf");
  EXPECT_EQ(FormatValue(-INFINITY), "-Inf");
  EXPECT_EQ(FormatValue(NAN), "NaN");
  // Very small values come out in exponent form rather than as a long decimal.
  EXPECT_EQ(FormatValue(1e-9), "1e-09");
}

TEST(Counter, NeverDecreases) {
  Counter c;
  c.Inc(2);
  // A negative increment is ignored, so the value stays at 2.
  c.Inc(-1);
  EXPECT_EQ(c.Value(), 2);
}

}  // namespace
}  // namespace kube::metrics
