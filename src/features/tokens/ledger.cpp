#include "features/tokens/ledger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/json_store.hpp"
#include "base/log.hpp"
#include "base/places.hpp"
#include "features/attach/plan_store.hpp"
#include "features/orchestrator/queen_usage.hpp"
#include "features/session_data/host_copies.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

std::mutex g_ledger_mu;

std::optional<std::vector<Closed>> parse_ledger(const std::string& text) {
  auto records = read_record_text<std::vector<Closed>>(text);
  if (!records) return std::nullopt;
  return std::move(*records);
}

}  // namespace

std::vector<Closed> read_token_ledger(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return {};
  return parse_ledger(*text).value_or(std::vector<Closed>{});
}

std::expected<void, Failure> ledger_record_closed(const fs::path& path, const Closed& record) {
  std::lock_guard lk(g_ledger_mu);
  // The current records as the readers see them (a link at the name is
  // followed), so a close keeps every record they count.
  std::vector<Closed> records;
  auto text = read_file(path);
  std::optional<std::string> unusable;
  if (text) {
    if (auto parsed = parse_ledger(*text)) records = std::move(*parsed);
    else unusable = "does not parse";
  } else if (text.error() != ENOENT && text.error() != ENOTDIR && text.error() != EINVAL) {
    unusable = std::strerror(text.error());
  }
  // A ledger that cannot be read or parsed is moved out of the way, so the
  // new file does not take the place of what it held. Something that is no
  // file at all (a folder) stays, and the rename below says why it failed.
  if (unusable)
    if (auto aside = set_json_store_aside(path, *unusable); !aside) return std::unexpected(aside.error().failure());
  std::erase_if(records, [&](const Closed& c) { return c.key == record.key; });
  records.push_back(record);
  std::stable_sort(records.begin(), records.end(),
                   [](const Closed& a, const Closed& b) { return a.closed_at < b.closed_at; });
  if (records.size() > kLedgerMax) records.erase(records.begin(), records.end() - kLedgerMax);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  AtomicWriteOptions opts;
  opts.mode = 0666;
  opts.temp_suffix = "." + std::to_string(::getpid()) + ".tmp";
  if (auto written = write_file_atomic_errno(path, record_text(records), opts); !written)
    return std::unexpected(system_failure(written.error(), std::strerror(written.error())));
  return {};
}

std::optional<Tokens> find_session_transcript(HostFileService& host_files, const SessionIn& session) {
  std::optional<std::string> path;
  if (session.host && !session.host->empty() && *session.host != "local") {
    // The host's transcript, through the local copy the conversation view reads.
    auto copy = session_data::remote_read_file(host_files, *session.host, session.cwd, session.id);
    if (!copy) {
      log_line("", "remote transcript %s: %s", session.host->c_str(), copy.error().c_str());
      return std::nullopt;
    }
    path = *copy;
  } else {
    if (session.id.empty()) return std::nullopt;
    path = local_transcript_path(session.cwd, session.id);
  }
  if (!path) return std::nullopt;
  // The reader that the Orchestrator's usage uses: each reply counted once,
  // though Claude Code writes a line for each of its content blocks.
  auto usage = queen_usage_for_session(*path);
  if (!usage) return std::nullopt;
  return Tokens{usage->input, usage->cache_read, usage->cache_write, usage->output};
}

std::expected<void, Failure> record_closed_session(HostFileService& host_files, const fs::path& data_dir,
                                                   const SessionIn& session, const std::string& project) {
  Closed c;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  c.closed_at = since.count() < 0
                    ? 0
                    : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  c.tokens = find_session_transcript(host_files, session);
  if (auto part = attached_session_lookup(session.key))
    c.proxy = ProxyPart{part->on, part->value, part->why, part->retry};
  c.key = session.key;
  c.name = session.name;
  c.role = session.role;
  c.spawned_by = session.spawned_by;
  c.cwd = project;
  c.claude_id = session.id;
  return ledger_record_closed(data_dir / kLedgerFile, c);
}

}  // namespace ondrel
