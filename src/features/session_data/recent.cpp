#include "features/session_data/recent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/rights/holders.hpp"

namespace ondrel::session_data {

namespace fs = std::filesystem;

namespace {

// Session records are a few hundred bytes; a larger one is not read.
constexpr size_t kSessionRecordMax = 65536;
constexpr size_t kHeadLines = 400;

thread_local size_t t_opened = 0;

uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::optional<uint32_t> record_pid(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0 && n <= static_cast<int64_t>(UINT32_MAX)) return static_cast<uint32_t>(n);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// When the process started, in seconds since the epoch, from /proc; none
// when it cannot be read.
std::optional<double> process_started_at(uint32_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  auto boot = read_file("/proc/stat", 1 << 20);
  if (!stat || !boot) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields after it
  // start after the last ')'; the start time is the 20th of those.
  const std::string& text = *stat;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 0; i < 19 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  auto at = boot->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const long long btime = std::atoll(boot->c_str() + at + 7);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (btime <= 0 || hz <= 0) return std::nullopt;
  return static_cast<double>(btime) + static_cast<double>(ticks) / static_cast<double>(hz);
}

// A record's process still runs: ps lists its pid, and that pid is not a
// later process that took it over (pids come round again, after a restart
// most of all), since the process wrote its record after it started.
bool record_process_alive(uint32_t pid, const fs::path& record) {
  if (!rights::pid_alive(pid)) return false;
  struct stat st{};
  if (::stat(record.c_str(), &st) != 0) return true;
  auto started = process_started_at(pid);
  if (!started) return true;
  const double written = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  // Boot time is whole seconds: a second of slack.
  return *started <= written + 1.0;
}

std::optional<std::string> utf8_stem(const fs::path& p) {
  std::string stem = p.stem().string();
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

bool is_jsonl(const fs::path& p) { return p.extension() == ".jsonl" && p.stem() != ""; }

std::optional<std::string> string_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Calls `fn` with every "*.jsonl" in the folders of Claude Code's projects
// folder, folder by folder in listing order, until it answers false.
void for_each_transcript(const std::function<bool(const fs::path&)>& fn) {
  std::error_code ec;
  fs::directory_iterator folders(agent_config_dir() / "projects", ec), end;
  for (; !ec && folders != end; folders.increment(ec)) {
    std::error_code e2;
    fs::directory_iterator files(folders->path(), e2);
    for (; !e2 && files != end; files.increment(e2))
      if (is_jsonl(files->path()) && !fn(files->path())) return;
  }
}

// The conversation's title, else its first prompt.
std::optional<std::string> head_title(const ConversationHead& h) {
  if (h.title) return h.title;
  return h.first_prompt;
}

}  // namespace

Json RecentSession::to_json() const { return write_record(*this); }

fs::path agent_config_dir() {
  // Set even empty, it is the folder: Claude Code and the transcript reader
  // take it so too (an empty one is the working folder).
  // Names of folders are bytes: one that is not UTF-8 is taken as it is.
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR")) return dir;
  // An unset or empty HOME leaves "/.claude", never a folder relative to
  // wherever the app runs.
  const char* home = std::getenv("HOME");
  return fs::path(std::string(home ? home : "") + "/.claude");
}

std::set<std::string> running_session_ids() {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(agent_config_dir() / "sessions", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto body = read_file_bounded(it->path(), kSessionRecordMax);
    if (!body || !*body) continue;
    auto j = json::parse(**body);
    if (!j || !j->is_object()) continue;
    auto pid_it = j->find("pid");
    if (pid_it == j->end()) continue;
    auto pid = record_pid(*pid_it);
    auto sid = string_member(*j, "sessionId");
    if (!pid || *pid == 0 || !sid || !record_process_alive(*pid, it->path())) continue;
    out.insert(text::ascii_lower(*sid));
  }
  return out;
}

std::optional<std::string> clean_title_line(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (t.empty() || t.front() == '/' || t.front() == '<' || t.front() == '[') return std::nullopt;
  size_t at = 0;
  while (at <= t.size()) {
    size_t nl = t.find('\n', at);
    std::string_view line = text::trim(t.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (!line.empty()) return truncate_at_word(line, 120);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::string> title_from_text(std::string_view text) {
  std::string_view first;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) {
      first = line;
      break;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    at = nl + 1;
  }
  if (first.empty()) return std::nullopt;
  // The relayed-message openings are ASCII, so lower-casing ASCII letters
  // decides them the same way a full lower-casing would.
  const std::string lower = text::ascii_lower(first);
  for (std::string_view opening : {"update from ondrel", "message from the rovur", "message from an agent",
                                   "message from the person, sent from ", "another claude session sent a message"})
    if (lower.starts_with(opening)) return std::nullopt;
  if (lower.find("plugin sent a message") != std::string::npos ||
      lower.find("surfaces a prompt a plugin submits") != std::string::npos)
    return std::nullopt;
  return clean_title_line(text);
}

ConversationHead read_conversation_head(const fs::path& transcript) {
  ConversationHead head;
  // Only a regular file is read: a pipe under that name would hold the read.
  std::error_code ec;
  if (!fs::is_regular_file(transcript, ec)) return head;
  std::ifstream in(transcript, std::ios::binary);
  if (!in) return head;
  ++t_opened;
  std::string expected = transcript.parent_path().filename().string();
  if (!text::is_valid_utf8(expected)) expected.clear();
  std::optional<std::string> fallback_cwd;
  bool cwd_matched = false;
  std::string line;
  // A line is read whole, however long (a pasted picture makes a line of
  // many MiB).
  for (size_t n = 0; n < kHeadLines && std::getline(in, line); ++n) {
    if (!text::is_valid_utf8(line)) break;
    auto j = json::parse(line);
    if (!j || !j->is_object()) continue;
    if (!cwd_matched) {
      if (auto cwd = string_member(*j, "cwd")) {
        if (project_folder_name(*cwd) == expected) {
          head.cwd = *cwd;
          cwd_matched = true;
        } else if (!fallback_cwd) {
          fallback_cwd = *cwd;
        }
      }
    }
    auto type = string_member(*j, "type");
    if (type == "summary") {
      if (!head.title)
        if (auto s = string_member(*j, "summary")) head.title = title_from_text(*s);
    } else if (type == "custom-title") {
      if (auto s = string_member(*j, "customTitle"))
        if (auto t = clean_title_line(*s)) head.title = t;
    } else if (type == "user" && !head.first_prompt) {
      auto msg = j->find("message");
      if (msg != j->end() && msg->is_object()) {
        auto content = msg->find("content");
        if (content != msg->end() && content->is_string()) {
          head.first_prompt = title_from_text(content->get<std::string>());
        } else if (content != msg->end() && content->is_array()) {
          for (const auto& item : *content) {
            if (!item.is_object() || item.value("type", Json()) != Json("text")) continue;
            auto t = item.find("text");
            if (t == item.end() || !t->is_string()) continue;
            if ((head.first_prompt = title_from_text(t->get<std::string>()))) break;
          }
        }
      }
    }
    if (cwd_matched && head.title && head.first_prompt) break;
  }
  if (!head.cwd) head.cwd = fallback_cwd;
  return head;
}

bool recent_candidate_order(const RecentCandidate& a, const RecentCandidate& b) { return a.first > b.first; }

std::vector<RecentSession> recent_sessions_scan(size_t limit) {
  t_opened = 0;
  std::vector<RecentSession> out;
  const auto running = running_session_ids();
  std::vector<RecentCandidate> notes;
  for_each_transcript([&](const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < kRecentMinBytes)
      return true;
    notes.emplace_back(mtime_ms(st), p);
    return true;
  });
  std::stable_sort(notes.begin(), notes.end(), recent_candidate_order);
  if (notes.size() > 2 * limit) notes.resize(2 * limit);
  for (const auto& [updated, path] : notes) {
    if (out.size() >= limit) break;
    auto stem = utf8_stem(path);
    if (!stem || running.contains(text::ascii_lower(*stem))) continue;
    auto head = read_conversation_head(path);
    if (!head.cwd) continue;
    auto title = head_title(head);
    if (!title) continue;
    out.push_back(RecentSession{*stem, *head.cwd, *title, updated});
  }
  return out;
}

std::vector<RecentSession> find_conversations_scan(const std::vector<std::string>& ids,
                                                   const std::optional<std::string>& prefix) {
  t_opened = 0;
  std::vector<RecentSession> out;
  std::optional<std::string> pre;
  if (prefix) {
    std::string p = text::ascii_lower(text::trim(*prefix));
    if (p.size() >= 6) pre = std::move(p);
  }
  if (ids.empty() && !pre) return out;
  const auto running = running_session_ids();
  for_each_transcript([&](const fs::path& p) {
    auto stem = utf8_stem(p);
    if (!stem) return true;
    const std::string lower = text::ascii_lower(*stem);
    bool match = pre && lower.starts_with(*pre);
    for (const auto& id : ids) match = match || text::iequals_ascii(*stem, id);
    if (!match || running.contains(lower)) return true;
    struct stat st{};
    uint64_t updated = ::stat(p.c_str(), &st) == 0 ? mtime_ms(st) : 0;
    auto head = read_conversation_head(p);
    if (!head.cwd) return true;
    auto title = head_title(head);
    out.push_back(RecentSession{*stem, *head.cwd, title ? *title : *stem, updated});
    return out.size() < kFindLimit;
  });
  return out;
}

size_t transcripts_opened_by_last_scan() { return t_opened; }

}  // namespace ondrel::session_data
