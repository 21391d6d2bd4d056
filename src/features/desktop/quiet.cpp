#include "features/desktop/quiet.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "app/app_state.hpp"
#include "base/failure.hpp"
#include "base/process.hpp"

namespace ondrel {

namespace {

bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parse_u32(std::string_view s, uint32_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  uint64_t v;
  if (!parse_u64(s, v) || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::optional<PsRecord> parse_ps_line(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size() && fields.size() < 3) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 3) return std::nullopt;
  PsRecord r;
  if (!parse_u32(fields[0], r.pid) || !parse_u32(fields[1], r.ppid)) return std::nullopt;
  std::string_view t = fields[2];
  uint64_t days = 0;
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    if (!parse_u64(t.substr(0, dash), days)) return std::nullopt;
    t = t.substr(dash + 1);
  }
  std::vector<uint64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = t.find(':', start);
    uint64_t v;
    if (!parse_u64(t.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start), v))
      return std::nullopt;
    parts.push_back(v);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() == 2) r.elapsed = days * 86400 + parts[0] * 60 + parts[1];
  else if (parts.size() == 3) r.elapsed = days * 86400 + parts[0] * 3600 + parts[1] * 60 + parts[2];
  else return std::nullopt;
  return r;
}

std::expected<QuietItem, std::string> QuietItem::read(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct QuietItem"));
  QuietItem item;
  auto id = v.find("id");
  if (id == v.end()) return std::unexpected(std::string("missing field `id`"));
  auto idv = TRY(json::read_as<std::string>(*id));
  item.id = idv;
  if (auto c = v.find("companion"); c != v.end()) {
    auto cv = TRY(json::read_as<std::optional<std::string>>(*c));
    item.companion = cv;
  }
  return item;
}

std::vector<std::string> quiet_ids(const std::vector<QuietItem>& items,
                                   const std::vector<std::pair<std::string, uint32_t>>& live,
                                   const std::vector<PsRecord>& processes) {
  std::multimap<uint32_t, const PsRecord*> children;
  for (const auto& p : processes) children.emplace(p.ppid, &p);
  auto live_pid = [&](const std::string& id) -> std::optional<uint32_t> {
    for (const auto& [sid, pid] : live)
      if (sid == id) return pid;
    return std::nullopt;
  };
  auto descendants = [&](uint32_t root) {
    std::vector<const PsRecord*> out;
    std::vector<uint32_t> todo{root};
    std::vector<uint32_t> seen{root};
    while (!todo.empty()) {
      uint32_t pid = todo.back();
      todo.pop_back();
      auto [b, e] = children.equal_range(pid);
      for (auto it = b; it != e; ++it) {
        uint32_t c = it->second->pid;
        if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
        seen.push_back(c);
        out.push_back(it->second);
        todo.push_back(c);
      }
    }
    return out;
  };
  std::vector<std::string> quiet;
  for (const auto& item : items) {
    auto pid = live_pid(item.id);
    if (!pid) continue;
    std::optional<uint32_t> companion = item.companion ? live_pid(*item.companion) : std::nullopt;
    const PsRecord* self = nullptr;
    for (const auto& p : processes)
      if (p.pid == *pid) {
        self = &p;
        break;
      }
    if (!self) continue;
    bool busy = false;
    for (const PsRecord* d : descendants(*pid))
      if (d->elapsed + kLaunchWindowSeconds < self->elapsed) busy = true;
    if (!busy && companion && children.count(*companion) > 0) busy = true;
    if (!busy) quiet.push_back(item.id);
  }
  return quiet;
}

}  // namespace ondrel
