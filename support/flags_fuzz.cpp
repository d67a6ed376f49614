// Fuzzes the flag parser with NUL-separated argument lists against a flag set
// holding every flag type and the logger's flags.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/flags.h"
#include "support/log.h"

// Splits the input at NUL bytes into arguments, starting from one empty argument, so k NUL bytes
// give k + 1 arguments.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  support::FlagSet fs("fuzz");
  bool b;
  std::string s;
  int n;
  std::int64_t n64;
  double f;
  std::chrono::nanoseconds d;
  support::Quantity q;
  support::LogOptions log;
  fs.BoolVar(&b, "b", true, "a bool");
  fs.StringVar(&s, "s", "x", "a string");
  fs.IntVar(&n, "n", 1, "an int");
  fs.Int64Var(&n64, "n64", 2, "an int64");
  fs.Float64Var(&f, "f", 0.5, "a float");
  fs.DurationVar(&d, "d", std::chrono::seconds(1), "a duration");
  fs.QuantityVar(&q, "q", support::Quantity::FromValue(1), "a quantity");
  // The logger's flags are bound too, so their names and value types take part in parsing.
  support::BindLogFlags(fs, &log);
  const support::Status st = fs.Parse(args);
  // Every failure must carry a message, and a successful parse can leave no more arguments than
  // were given.
  if (!st && st.error().message.empty()) std::abort();
  if (st && fs.Args().size() > args.size()) std::abort();
  (void)fs.Usage();
  return 0;
}
