// Reading a whole file into memory, with the error texts of the clients.
#pragma once

#include <string>

#include "support/result.h"

namespace support {

// The file's bytes, or "read <what> <path>: no such file or unreadable".
Result<std::string> ReadFile(const std::string& path, const char* what);
// The file's bytes, or "open <path>: no such file or unreadable".
Result<std::string> ReadFile(const std::string& path);

}  // namespace support
