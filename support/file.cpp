/*
 * Reads a whole file in binary mode into a string. The two ReadFile overloads differ only in their
 * error text, which names the file's role when `what` is given and otherwise starts with "open".
 */
#include "support/file.h"

#include <fstream>
#include <optional>
#include <sstream>

namespace support {
namespace {

std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, const char* what) {
  auto text = Slurp(path);
  if (!text) return Fail(std::string("read ") + what + " " + path + ": no such file or unreadable");
  return std::move(*text);
}

Result<std::string> ReadFile(const std::string& path) {
  auto text = Slurp(path);
  if (!text) return Fail("open " + path + ": no such file or unreadable");
  return std::move(*text);
}

}  // namespace support
