/*
 * Split walks the text one separator at a time, SplitCommaList trims and filters Split's pieces,
 * and Join puts the separator only between items.
 */
#include "support/strings.h"

#include "support/format.h"

namespace support {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    // With no separator left, substr(0, npos) takes the whole remainder, so a trailing separator
    // yields a final empty piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string> SplitCommaList(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view item : Split(s, ',')) {
    item = TrimSpace(item);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

}  // namespace support
