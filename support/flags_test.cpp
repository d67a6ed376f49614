/*
 * Tests FlagSet with a set that mirrors an operator's command line: defaults, every accepted
 * spelling, stopping at non-flags, Go's error texts, help handling through RunFlagParse and the
 * usage layout. Further tests cover owned storage, Set, Lookup and redefinition. Table tests check
 * ParseGoInt, ParseGoFloat and ParseGoBool case by case.
 */
#include "support/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace support {
namespace {

using namespace std::chrono_literals;

// A flag set with one flag of every type, as a command would define them.
struct OperatorFlags {
  // Member initializers run before this body, so the definitions overwrite them with the defaults;
  // watch_ ends up true although its initializer is false.
  OperatorFlags() : fs_("tavrin-operator") {
    fs_.BoolVar(&leader_, "leader-elect", false, "Enable leader election.");
    fs_.BoolVar(&watch_, "watch-sandboxes", true, "Watch upstream objects.");
    fs_.StringVar(&addr_, "metrics-bind-address", ":8080", "Metrics address.");
    fs_.StringVar(&url_, "usage-report-url", "", "Usage endpoint.");
    fs_.IntVar(&workers_, "session-workers", 8, "Workers.");
    fs_.Int64Var(&big_, "big", 0, "A 64-bit `count`.");
    fs_.Float64Var(&qps_, "kube-api-qps", 50, "QPS.");
    fs_.DurationVar(&ttl_, "token-ttl", 15min, "Token lifetime.");
    fs_.QuantityVar(&size_, "workspace-size", *ParseQuantity("1Gi"), "Workspace size.");
  }

  // The span refers to the by-value vector only during Parse, which copies whatever remains into
  // Args().
  Status Parse(std::vector<std::string> args) { return fs_.Parse(std::span<const std::string>(args)); }

  FlagSet fs_;
  bool leader_ = false, watch_ = false;
  std::string addr_, url_;
  int workers_ = 0;
  std::int64_t big_ = 0;
  double qps_ = 0;
  std::chrono::nanoseconds ttl_{};
  Quantity size_;
};

// The fixture inherits the flag set and its bound members, so tests use fs_ and the fields
// directly.
class FlagSetTest : public ::testing::Test, public OperatorFlags {};

// With no arguments every member holds its definition default and no flag counts as set.
TEST_F(FlagSetTest, DefaultsApplyWhenNothingIsGiven) {
  ASSERT_TRUE(Parse({}));
  EXPECT_FALSE(leader_);
  EXPECT_TRUE(watch_);
  EXPECT_EQ(addr_, ":8080");
  EXPECT_EQ(workers_, 8);
  EXPECT_EQ(qps_, 50);
  EXPECT_EQ(ttl_, 15min);
  EXPECT_EQ(size_.String(), "1Gi");
  EXPECT_FALSE(fs_.WasSet("session-workers"));
  EXPECT_TRUE(fs_.Args().empty());
}

TEST_F(FlagSetTest, AcceptsEveryGoSpelling) {
  auto st = Parse({"-leader-elect", "--watch-sandboxes=false", "-metrics-bind-address", ":9090",
                   "--usage-report-url=http://gw/v1?a=b", "-session-workers=3", "--big", "0x10",
                   "-kube-api-qps=2.5", "--token-ttl", "1h30m", "-workspace-size=512Mi"});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(leader_);
  EXPECT_FALSE(watch_);
  EXPECT_EQ(addr_, ":9090");
  EXPECT_EQ(url_, "http://gw/v1?a=b");  // only the first '=' splits
  EXPECT_EQ(workers_, 3);
  EXPECT_EQ(big_, 16);
  EXPECT_EQ(qps_, 2.5);
  EXPECT_EQ(ttl_, 90min);
  EXPECT_EQ(size_.String(), "512Mi");
  EXPECT_TRUE(fs_.WasSet("session-workers"));
  EXPECT_TRUE(fs_.WasSet("watch-sandboxes"));
  EXPECT_FALSE(fs_.WasSet("kubeconfig"));
  std::vector<std::string> set;
  fs_.Visit([&](const Flag& f) { set.push_back(f.name); });
  // All nine flags were given, so Visit sees each of them.
  EXPECT_EQ(set.size(), 9u);
}

// An empty value, after '=' or as the next argument, is still a value and marks the flag set.
TEST_F(FlagSetTest, EmptyValueIsAValue) {
  ASSERT_TRUE(Parse({"--metrics-bind-address=", "-usage-report-url", ""}));
  EXPECT_EQ(addr_, "");
  EXPECT_TRUE(fs_.WasSet("metrics-bind-address"));
}

TEST_F(FlagSetTest, StopsAtTheFirstNonFlag) {
  struct Case {
    std::vector<std::string> args, rest;
  } cases[] = {
      {{"version"}, {"version"}},
      {{"-leader-elect", "version", "-session-workers=1"}, {"version", "-session-workers=1"}},
      {{"--", "-leader-elect"}, {"-leader-elect"}},
      {{"-", "x"}, {"-", "x"}},
      // A boolean never takes the next argument as its value.
      {{"-leader-elect", "false"}, {"false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // A fresh flag set per case, since Args() and the set marks stay in a flag set after parsing.
    OperatorFlags t;
    ASSERT_TRUE(t.Parse(c.args));
    EXPECT_EQ(t.fs_.Args(), c.rest);
  }
}

// None of these cases may be taken as a help request. "99999999999" fits int64 but not int, so
// that range error comes from IntValue's bounds check.
TEST_F(FlagSetTest, ErrorsUseGoMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-session-workers=abc"}, R"(invalid value "abc" for flag -session-workers: parse error)"},
      {{"-session-workers", "99999999999"}, R"(invalid value "99999999999" for flag -session-workers: value out of range)"},
      {{"-big=9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -big: value out of range)"},
      {{"-session-workers"}, "flag needs an argument: -session-workers"},
      {{"-token-ttl=5"}, R"(invalid value "5" for flag -token-ttl: parse error)"},
      {{"-kube-api-qps=fast"}, R"(invalid value "fast" for flag -kube-api-qps: parse error)"},
      {{"-kube-api-qps=1e400"}, R"(invalid value "1e400" for flag -kube-api-qps: value out of range)"},
      {{"-workspace-size=lots"}, R"(invalid value "lots" for flag -workspace-size: quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$')"},
      {{"-leader-elect=yes"}, R"(invalid boolean value "yes" for -leader-elect: parse error)"},
      {{"---leader-elect"}, "bad flag syntax: ---leader-elect"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    OperatorFlags t;
    auto st = t.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_FALSE(IsHelpRequested(st.error()));
  }
}

// Both one- and two-dash spellings of h and help reach the help path, which writes only the usage
// and returns 0.
TEST_F(FlagSetTest, HelpPrintsUsageAndExitsZero) {
  for (std::string arg : {"-h", "--help", "-help", "--h"}) {
    SCOPED_TRACE(arg);
    OperatorFlags t;
    std::vector<std::string> args = {arg};
    std::ostringstream err;
    EXPECT_EQ(RunFlagParse(t.fs_, args, err), 0);
    EXPECT_EQ(err.str(), t.fs_.Usage());
  }
}

// The same flag set parses again after a failure; the second call succeeds and returns nullopt.
TEST_F(FlagSetTest, BadFlagPrintsErrorAndUsageAndExitsTwo) {
  std::vector<std::string> args = {"-x"};
  std::ostringstream err;
  EXPECT_EQ(RunFlagParse(fs_, args, err), 2);
  EXPECT_EQ(err.str(), "flag provided but not defined: -x\n" + fs_.Usage());
  std::vector<std::string> ok = {"-session-workers=2"};
  EXPECT_EQ(RunFlagParse(fs_, ok, err), std::nullopt);
}

// Flags come in name order, the back-quoted word replaces int for -big, and defaults equal to the
// zero text are omitted.
TEST_F(FlagSetTest, UsageMatchesGoLayout) {
  EXPECT_EQ(fs_.Usage(),
            "Usage of tavrin-operator:\n"
            "  -big count\n"
            "    \tA 64-bit count.\n"
            "  -kube-api-qps float\n"
            "    \tQPS. (default 50)\n"
            "  -leader-elect\n"
            "    \tEnable leader election.\n"
            "  -metrics-bind-address string\n"
            "    \tMetrics address. (default \":8080\")\n"
            "  -session-workers int\n"
            "    \tWorkers. (default 8)\n"
            "  -token-ttl duration\n"
            "    \tToken lifetime. (default 15m0s)\n"
            "  -usage-report-url string\n"
            "    \tUsage endpoint.\n"
            "  -watch-sandboxes\n"
            "    \tWatch upstream objects. (default true)\n"
            "  -workspace-size quantity\n"
            "    \tWorkspace size. (default 1Gi)\n");
  // An unnamed set prints "Usage:". The one-letter boolean keeps its usage on the first line, and
  // the newline continues on an indented line.
  FlagSet one("");
  one.Bool("v", false, "verbose\nsecond line");
  EXPECT_EQ(one.Usage(), "Usage:\n  -v\tverbose\n    \tsecond line\n");
}

// Owned storage starts at the default and follows Set and Parse. Lookup keeps the default text as
// the value printed it at definition.
TEST(FlagSet, OwnedStorageSetAndRedefinition) {
  FlagSet fs("x");
  int* n = fs.Int("n", 1, "n");
  std::string* s = fs.String("s", "a", "s");
  auto* d = fs.Duration("d", 1s, "d");
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(*s, "a");
  ASSERT_TRUE(fs.Set("n", "7"));
  EXPECT_EQ(*n, 7);
  EXPECT_TRUE(fs.WasSet("n"));
  EXPECT_FALSE(fs.Set("missing", "1"));
  ASSERT_NE(fs.Lookup("d"), nullptr);
  EXPECT_EQ(fs.Lookup("d")->default_value, "1s");
  EXPECT_EQ(fs.Lookup("zzz"), nullptr);
  ASSERT_TRUE(fs.Parse({"-d", "2m"}));
  EXPECT_EQ(*d, 2min);

  // The second definition of n is dropped and reported only when Parse runs, prefixed with the
  // set's name.
  FlagSet dup("x");
  dup.Int("n", 1, "n");
  dup.String("n", "", "again");
  auto st = dup.Parse({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "x flag redefined: n");
}

// Covers base prefixes, underscores and both int64 ends; "08" fails because a leading 0 means
// octal.
TEST(ParseGoInt, FollowsStrconvBaseZero) {
  struct Case {
    std::string in;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"0", true, 0},         {"42", true, 42},          {"-42", true, -42},
      {"+7", true, 7},        {"0x1F", true, 31},        {"0X1f", true, 31},
      {"017", true, 15},      {"0o17", true, 15},        {"0b101", true, 5},
      {"1_000", true, 1000},  {"0x_1F", true, 31},       {"-9223372036854775808", true, INT64_MIN},
      {"", false, 0},         {"-", false, 0},           {"0x", false, 0},
      {"08", false, 0},       {"1__0", false, 0},        {"_1", false, 0},
      {"1_", false, 0},       {"1.5", false, 0},         {" 1", false, 0},
      {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseGoInt(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// "1e-400" underflows to zero, "0x1" lacks the p exponent that hex floats need, and "-nan" puts a
// sign on nan.
TEST(ParseGoFloat, FollowsStrconv) {
  struct Case {
    std::string in;
    bool ok;
    double want;
  } cases[] = {
      {"1", true, 1},        {"-2.5", true, -2.5},   {"+.5", true, 0.5},  {"1.", true, 1},
      {"1e3", true, 1000},   {"1E-2", true, 0.01},   {"0x1p-2", true, 0.25},
      {"1e-400", true, 0},   {"", false, 0},         {"abc", false, 0},  {"1e", false, 0},
      {"--1", false, 0},     {"0x1", false, 0},      {"-nan", false, 0}, {"1.5x", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseGoFloat(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(std::isinf(*ParseGoFloat("-Inf")));
  EXPECT_TRUE(std::isinf(*ParseGoFloat("infinity")));
  EXPECT_TRUE(std::isnan(*ParseGoFloat("NaN")));
}

// Spelling must match exactly: "tRUE" fails although "TRUE" and "True" pass.
TEST(ParseGoBool, AcceptsStrconvSpellings) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseGoBool(t)) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseGoBool(f)) << f;
  for (std::string bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseGoBool(bad)) << bad;
}

}  // namespace
}  // namespace support
