#include "features/remote_move/pending_backs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/failure.hpp"
#include "base/json_store.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/remote/host_run.hpp"
#include "features/remote/registry.hpp"
#include "features/remote_move/host_runs.hpp"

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
  for (char c : s)
    if (!text::is_ascii_alnum(c) && c != '-') return false;
  return true;
}

// One record as the file holds it: host and id required, run a HostRun in
// its own JSON form (null or missing for none), at a whole number (0 when
// missing). A wrong type anywhere fails.
std::optional<PendingBack> read_record(const Json& r) {
  if (!r.is_object()) return std::nullopt;
  auto host = r.find("host");
  auto id = r.find("id");
  if (host == r.end() || id == r.end() || !host->is_string() || !id->is_string()) return std::nullopt;
  PendingBack b{host->get<std::string>(), id->get<std::string>(), std::nullopt, 0};
  if (auto run = r.find("run"); run != r.end() && !run->is_null()) {
    auto read = host_run_from_json(*run);
    if (!read) return std::nullopt;
    b.run = host_run_to_json(*read);
  }
  if (auto at = r.find("at"); at != r.end()) {
    auto v = json::read_as<uint64_t>(*at);
    if (!v) return std::nullopt;
    b.at = *v;
  }
  return b;
}

// The whole list, or none when any record does not read.
std::expected<std::vector<PendingBack>, std::string> read_records(const StoredJson& s) {
  if (!s.value.is_array()) return std::unexpected(std::string("not a list"));
  std::vector<PendingBack> out;
  for (const auto& r : s.value) {
    auto b = read_record(r);
    if (!b) return std::unexpected(std::string("a record does not read"));
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace

bool is_valid_session_key(std::string_view host, std::string_view id) {
  return is_valid_host_name(host) && host != "local" && is_session_id(id);
}

bool is_valid_host_run(const Json& run) {
  auto read = host_run_from_json(run);
  return read && is_valid_host_run(*read);
}

PendingBacksRead read_pending_backs(const std::filesystem::path& file) {
  // A file that does not read as a whole gives no records and stays where
  // it is; of one that does, the records breaking the rules are dropped.
  PendingBacksRead out;
  auto all = load_json_store(file, {.max_bytes = kPendingBacksFileMax, .keep_damaged = true}, read_records);
  if (!all) return out;
  uint64_t highest = 0;
  for (auto& b : *all) {
    const bool usable = is_valid_session_key(b.host, b.id) &&
                        (!b.run || (b.run->value("alias", Json()) == Json(b.host) && is_valid_host_run(*b.run)));
    if (!usable || out.records.size() == kPendingBacksMax) continue;
    highest = std::max(highest, b.at);
    out.records.push_back(std::move(b));
  }
  raise_stamp(highest);
  return out;
}

std::vector<PendingBack> load_pending_backs(const std::filesystem::path& file) {
  return read_pending_backs(file).records;
}

std::expected<void, Failure> save_pending_backs(const std::filesystem::path& file,
                                                const std::vector<PendingBack>& records) {
  if (records.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
    return {};
  }
  Json list = Json::array();
  for (const auto& b : records) {
    Json r{{"host", b.host}, {"id", b.id}};
    if (b.run) r["run"] = *b.run;
    r["at"] = b.at;
    list.push_back(std::move(r));
  }
  return write_json_file_atomic(file, list);
}

std::optional<size_t> find_pending_back(const std::vector<PendingBack>& records, std::string_view id,
                                        std::optional<uint64_t> at) {
  std::optional<size_t> found;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].id != id) continue;
    if (at) {
      if (records[i].at == *at) return i;
    } else if (!found || records[i].at >= records[*found].at) {
      found = i;
    }
  }
  return found;
}

std::unique_lock<std::mutex> lock_pending_backs() {
  static std::mutex m;
  return std::unique_lock(m);
}

std::expected<uint64_t, Failure> mark_pending_back(const std::filesystem::path& data_dir, const std::string& host,
                                                   const std::string& id) {
  std::optional<Json> run;
  if (auto r = host_run_for(data_dir, id); r && r->alias == host && is_valid_host_run(*r)) run = host_run_to_json(*r);
  const auto file = data_dir / kPendingBacksFile;
  auto lock = lock_pending_backs();
  auto read = read_pending_backs(file);
  if (read.records.size() >= kPendingBacksMax) return std::unexpected(std::string("too many moves back are pending"));
  const auto plus_one = [](uint64_t v) { return v == UINT64_MAX ? v : v + 1; };
  uint64_t highest = 0;
  for (const auto& b : read.records) highest = std::max(highest, b.at);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t now = since.count() < 0
                           ? 0
                           : static_cast<uint64_t>(duration_cast<std::chrono::milliseconds>(since).count());
  const uint64_t at = std::max({now, plus_one(highest), plus_one(last_back_stamp())});
  raise_stamp(at);
  read.records.push_back(PendingBack{host, id, std::move(run), at});
  TRY(save_pending_backs(file, read.records));
  return at;
}

std::expected<void, Failure> unmark_pending_back(const std::filesystem::path& data_dir, const std::string& id,
                                                 std::optional<uint64_t> at, bool forget) {
  const auto file = data_dir / kPendingBacksFile;
  auto lock = lock_pending_backs();
  auto read = read_pending_backs(file);
  auto i = find_pending_back(read.records, id, at);
  if (!i) return {};
  PendingBack gone = std::move(read.records[*i]);
  read.records.erase(read.records.begin() + static_cast<std::ptrdiff_t>(*i));
  if (gone.run && !forget && !host_run_for(data_dir, id)) {
    if (auto run = host_run_from_json(*gone.run)) remember_host_run(data_dir, id, *run);
  }
  return save_pending_backs(file, read.records);
}

bool is_valid_session_id(std::string_view id) { return is_session_id(id); }

uint64_t last_back_stamp() { return g_last_stamp.load(); }

}  // namespace ondrel
