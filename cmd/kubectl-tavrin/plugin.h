// File: plugin.h
//
// kubectl-tavrin, the kubectl plugin of the operator (`kubectl tavrin ...`
// once the binary is on PATH):
//
//   kubectl tavrin check FILE|DIR|-...  validate ToolPolicy manifests offline,
//                                       exactly as the operator does
//   kubectl tavrin render FILE|DIR...   the policies.json the operator would
//                                       publish for those manifests
//   kubectl tavrin sessions [-n NS|-A]  the sessions of the current cluster
//
// `Main` is the whole program with its streams passed in, so tests run it
// in process. Exit statuses: 0 all valid, 1 a policy is invalid, 2 input that
// cannot be read (missing file, YAML syntax error) or a usage error.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kubectl_tavrin {

inline constexpr int kExitOk = 0;
inline constexpr int kExitInvalid = 1;
inline constexpr int kExitInput = 2;

// "-" among the files reads `in`.
int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kubectl_tavrin
