#include "features/remote_move/move_types.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel::move {

// Patches and transcripts come back whole, however large.
constexpr size_t kWholeOutput = SIZE_MAX;

SideRunner local_side() {
  return [](const std::string& script, std::optional<std::string> input, Limit limit) {
    return run_local_shell(script, std::move(input), limit, kWholeOutput);
  };
}

SideRunner host_side(std::string alias) {
  return [alias = std::move(alias)](const std::string& script, std::optional<std::string> input, Limit limit) {
    return run_host_shell(alias, script, std::move(input), limit, kWholeOutput);
  };
}

std::expected<TranscriptRequest, std::string> TranscriptRequest::read(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("a transcript must be an object"));
  TranscriptRequest r;
  const std::pair<const char*, std::string*> fields[] = {
      {"cwd", &r.cwd}, {"rcwd", &r.rcwd}, {"claude_id", &r.claude_id}};
  for (auto [key, out] : fields) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::unexpected("a transcript needs the text " + std::string(key));
    *out = it->get<std::string>();
  }
  return r;
}

WrittenPlan written_plan(const TranscriptPlan& p) {
  WrittenPlan w;
  switch (p.kind) {
    case TranscriptPlan::none: w.plan = "none"; break;
    case TranscriptPlan::equal: w.plan = "equal"; break;
    case TranscriptPlan::fresh:
      w.plan = "new";
      w.bytes = p.bytes;
      break;
    case TranscriptPlan::append:
      w.plan = "append";
      w.from = p.from;
      w.bytes = p.bytes;
      break;
    case TranscriptPlan::conflict:
      w.plan = "conflict";
      w.there = p.there;
      w.here = p.here;
      break;
  }
  if (w.plan.empty()) w.plan = "none";
  return w;
}

Json plan_json(const TranscriptPlan& p) { return write_record(written_plan(p)); }

Json to_json(const MovePreflight& p) { return write_record(p); }

Json to_json(const MoveResult& r) { return write_record(r); }

std::string q(std::string_view s) { return process::shell_quote(s); }

std::string first_line_of(std::string_view all) {
  size_t start = 0;
  while (start <= all.size()) {
    size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = text::trim(line);
    if (!t.empty()) return std::string(t);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "";
}

std::string in_parens(std::string_view line) { return line.empty() ? "" : " (" + std::string(line) + ")"; }

std::string capitalised(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::vector<std::string> split_nul(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t z = s.find('\0', start);
    if (z == std::string_view::npos) z = s.size();
    if (z > start) out.emplace_back(s.substr(start, z - start));
    start = z + 1;
  }
  return out;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !ws(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::optional<uint64_t> read_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace ondrel::move
