// The harness's test folders: removed when their test passed, kept and named
// when it failed. The cases run this binary again as a child, whose "Child"
// suites only do something when TAVRIN_HARNESS_CHILD is set.
#include "test/e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Any non-empty TAVRIN_HARNESS_CHILD counts; RunChild sets it to "run" or "suite-fails".
bool InChild() { return !e2e::Env("TAVRIN_HARNESS_CHILD").empty(); }

// Skipping outside a child keeps a plain run of this binary from failing on purpose or leaving
// folders.
class Child : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InChild()) GTEST_SKIP() << "runs as a child of HarnessFolders";
  }
};

TEST_F(Child, Fails) {
  e2e::TestDir dir(e2e::TempDir("child-fails"));
  ADD_FAILURE() << "fails on purpose";
}

TEST_F(Child, Passes) { e2e::TestDir dir(e2e::TempDir("child-passes")); }

// A folder shared by a suite, released in its teardown.
class ChildSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (InChild()) dir_ = new e2e::TestDir(e2e::TempDir("child-suite"));
  }
  // Deleting here runs the TestDir destructor during suite teardown, so whether the folder is kept
  // depends on the whole suite's result. When dir_ was never created it is null and the delete
  // does nothing.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!InChild()) GTEST_SKIP() << "runs as a child of HarnessFolders";
  }
  static inline e2e::TestDir* dir_ = nullptr;
};

TEST_F(ChildSuite, Passes) {}
// Under mode "run" this test passes, so the suite's folder should go; under "suite-fails" it
// fails, so the folder should stay.
TEST_F(ChildSuite, FailsWhenAsked) {
  if (e2e::Env("TAVRIN_HARNESS_CHILD") == "suite-fails") ADD_FAILURE() << "fails on purpose";
}

// The folders a child run named, by the name given to TempDir, and its stderr.
struct ChildRun {
  std::map<std::string, fs::path> folders;
  std::string err;
};

// Reruns this binary on `filter` and keys each folder the child announced on stderr by its TempDir
// name. The exit status is ignored because some cases fail on purpose.
ChildRun RunChild(const std::string& filter, const std::string& mode, const fs::path& out_dir) {
  ChildRun run;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  (void)e2e::RunToEnd({self, "--gtest_filter=" + filter}, out_dir, nullptr, &run.err,
                      {"TAVRIN_HARNESS_CHILD=" + mode}, std::chrono::seconds(60));
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    const std::string prefix = "e2e: folder ";
    if (!line.starts_with(prefix)) continue;
    const fs::path p = line.substr(prefix.size());
    // tavrin-e2e-<name>-<pid>
    std::string base = p.filename().string();
    // Example: "tavrin-e2e-child-fails-1234" loses its prefix to give "child-fails-1234", then
    // everything from the last '-' to give "child-fails".
    base = base.substr(std::string("tavrin-e2e-").size());
    base = base.substr(0, base.rfind('-'));
    // A trailing "-real" is dropped so the key matches the names in the case table on either
    // target.
    if (base.ends_with("-real")) base.resize(base.size() - 5);
    run.folders[base] = p;
  }
  return run;
}

TEST(HarnessFolders, RemovedWhenTheirTestPassedKeptAndNamedWhenItFailed) {
  struct Case {
    const char* name;
    std::string filter;
    std::string mode;
    std::map<std::string, bool> kept;  // folder name -> kept after the run
  };
  const Case cases[] = {
      {"passing test", "Child.Passes", "run", {{"child-passes", false}}},
      {"failing test", "Child.Fails", "run", {{"child-fails", true}}},
      {"a passing test after a failing one", "Child.Fails:Child.Passes", "run",
       {{"child-fails", true}, {"child-passes", false}}},
      {"suite whose tests pass", "ChildSuite.*", "run", {{"child-suite", false}}},
      {"suite with a failing test", "ChildSuite.*", "suite-fails", {{"child-suite", true}}},
      {"a passing suite after a failed test of another", "Child.Fails:ChildSuite.*", "run",
       {{"child-fails", true}, {"child-suite", false}}},
  };
  const fs::path out_dir = fs::temp_directory_path() / ("tavrin-harness-test-" + std::to_string(getpid()));
  fs::create_directories(out_dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = RunChild(c.filter, c.mode, out_dir);
    // Comparing sizes also catches any extra folder the child named beyond those expected.
    ASSERT_EQ(run.folders.size(), c.kept.size()) << run.err;
    for (const auto& [name, kept] : c.kept) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(run.folders.contains(name)) << run.err;
      const fs::path& dir = run.folders.at(name);
      EXPECT_EQ(fs::exists(dir), kept);
      // The trailing space keeps a path from matching a longer path that starts with it.
      const bool named = run.err.find("e2e: kept " + dir.string() + " ") != std::string::npos;
      EXPECT_EQ(named, kept) << run.err;
      std::error_code ec;
      // Removes folders the child kept, so no case leaves them behind.
      fs::remove_all(dir, ec);
    }
  }
  std::error_code ec;
  fs::remove_all(out_dir, ec);
}

}  // namespace
