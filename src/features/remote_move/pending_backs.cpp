#include "features/remote_move/pending_backs.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "app/app_state.hpp"
#include "base/json_store.hpp"
#include "features/remote/registry.hpp"
#include "base/places.hpp"

namespace ondrel {

namespace {

std::atomic<uint64_t> g_last_stamp{0};

void raise_stamp(uint64_t at) {
  uint64_t cur = g_last_stamp.load();
  while (cur < at && !g_last_stamp.compare_exchange_weak(cur, at)) {
  }
}

bool is_session_id(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-') return false;
  return true;
}

// One record as the reader takes it: host and id required, run any value,
// at a whole number (0 when missing). A wrong type anywhere fails.
std::optional<PendingBack> read_record(const Json& r) {
  if (!r.is_object()) return std::nullopt;
  auto host = r.find("host");
  auto id = r.find("id");
  if (host == r.end() || id == r.end() || !host->is_string() || !id->is_string()) return std::nullopt;
  PendingBack b{host->get<std::string>(), id->get<std::string>(), std::nullopt, 0};
  if (auto run = r.find("run"); run != r.end() && !run->is_null()) {
    if (!run->is_object()) return std::nullopt;
    b.run = *run;
  }
  if (auto at = r.find("at"); at != r.end()) {
    auto v = json::read_as<uint64_t>(*at);
    if (!v) return std::nullopt;
    b.at = *v;
  }
  return b;
}

}  // namespace

bool is_valid_session_key(std::string_view host, std::string_view id) {
  return is_valid_host_name(host) && host != "local" && is_session_id(id);
}

bool is_valid_host_run(const Json& run) {
  if (!run.is_object()) return false;
  auto alias = run.find("alias");
  auto tmux = run.find("tmux_id");
  auto pane = run.find("pane");
  if (alias == run.end() || !alias->is_string() || !is_valid_host_name(alias->get<std::string>())) return false;
  if (tmux == run.end() || !tmux->is_string()) return false;
  const auto t = tmux->get<std::string>();
  if (t.size() < 2 || t[0] != '$') return false;
  for (size_t i = 1; i < t.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  return pane != run.end() && pane->is_number_integer() && pane->get<int64_t>() >= 2;
}

std::vector<PendingBack> load_pending_backs(const std::filesystem::path& file) {
  // A list whose records do not all read is damaged as a whole.
  auto records = [](const StoredJson& s) -> std::expected<std::vector<PendingBack>, std::string> {
    if (!s.value.is_array()) return std::unexpected(std::string("not a list"));
    std::vector<PendingBack> all;
    for (const auto& r : s.value) {
      auto b = read_record(r);
      if (!b) return std::unexpected(std::string("a record does not read"));
      all.push_back(std::move(*b));
    }
    return all;
  };
  auto all = load_json_store(file, {.max_bytes = kPendingBacksFileMax}, records).value_or(std::vector<PendingBack>{});
  std::vector<PendingBack> kept;
  uint64_t highest = 0;
  for (auto& b : all) {
    if (kept.size() == kPendingBacksMax) break;
    if (!is_valid_session_key(b.host, b.id)) continue;
    if (b.run && !(b.run->value("alias", Json()) == Json(b.host) && is_valid_host_run(*b.run))) continue;
    highest = std::max(highest, b.at);
    kept.push_back(std::move(b));
  }
  raise_stamp(highest);
  return kept;
}

uint64_t last_back_stamp() { return g_last_stamp.load(); }

}  // namespace ondrel
