/*
 * Turns the capture gate's line of counts into a JSON object. The text is cut at the rejected
 * part; the head must yield both counts, while unreadable reasons are merely skipped.
 */
#include "features/cloud/capture_gate.hpp"

#include <cstdint>
#include <vector>

#include "base/decimal.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// For "considered", the piece "5 considered" gives 5; a piece whose number cannot be read is
// passed over and the search goes on.
std::optional<uint64_t> count_named(std::string_view head, std::string_view word) {
  const std::string ending = " " + std::string(word);
  for (auto piece : split(head, ',')) {
    std::string_view p = text::trim(piece);
    if (!p.ends_with(ending)) continue;
    if (auto n = read_decimal_u64(text::trim(p.substr(0, p.size() - ending.size())))) return n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> vault_capture_summary(std::string_view text) {
  // A leading label is dropped only if it holds no blank: "vault: 5 considered" loses "vault: ",
  // but "5 considered, 3 captured, rejected: " is no label.
  if (size_t colon = text.find(": ");
      colon != std::string_view::npos && text.substr(0, colon).find(' ') == std::string_view::npos)
    text = text.substr(colon + 2);
  std::string_view head = text, rejected;
  constexpr std::string_view kRejected = ", rejected: ";
  if (size_t at = text.find(kRejected); at != std::string_view::npos) {
    head = text.substr(0, at);
    rejected = text.substr(at + kRejected.size());
  }
  auto considered = count_named(head, "considered");
  auto captured = count_named(head, "captured");
  if (!considered || !captured) return std::nullopt;
  Json reasons = Json::object();
  if (!rejected.empty()) {
    for (auto raw : split(rejected, ',')) {
      std::string_view item = text::trim(raw);
      if (item.empty()) continue;
      // The last blank splits the item, so a reason may hold blanks: "too short 2" gives "too
      // short" and 2. A repeated reason keeps its last count.
      size_t space = item.rfind(' ');
      if (space == std::string_view::npos) continue;
      auto n = read_decimal_u64(item.substr(space + 1));
      if (!n) continue;
      reasons[std::string(item.substr(0, space))] = *n;
    }
  }
  Json out = Json::object();
  out["considered"] = *considered;
  out["captured"] = *captured;
  out["rejected"] = std::move(reasons);
  return out;
}

}  // namespace ondrel
