// Who holds a worker's worktree: the holder record a grant writes, how this
// application judges a holder it meets (runs here, is starting, belongs to
// another host or another copy of the application), and reading and
// clearing a holder file here or on a host.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::rights {

struct HolderInfo {
  std::string session, name, app, pid, tmux, at;
  std::string state = "stale";  // runs, starting or stale
  std::string lock = "none";    // none, busy or stale

  static constexpr std::string_view record_name = "HolderInfo";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("session", &HolderInfo::session), field("name", &HolderInfo::name),
                      field("app", &HolderInfo::app),         field("pid", &HolderInfo::pid),
                      field("tmux", &HolderInfo::tmux),       field("at", &HolderInfo::at),
                      field("state", &HolderInfo::state),     field("lock", &HolderInfo::lock)};
  }
};

// A worktree's holder, whether its session lives in this application, and
// why it blocks a new holder (none when it may be cleared).
struct HolderAnswer {
  HolderInfo holder;
  bool here = false;
  std::optional<std::string> refused;

  static constexpr std::string_view record_name = "HolderAnswer";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("holder", &HolderAnswer::holder), field("here", &HolderAnswer::here),
                      field("refused", &HolderAnswer::refused)};
  }
};

Json holder_json(const HolderInfo& h);

// Control characters dropped, at most 120 characters kept.
std::string clean_holder_value(std::string_view text);

// The host name from the content of /etc/hostname (trimmed, when readable
// and not blank), else HOSTNAME when it is set, else "mac".
std::string app_host_name(const std::optional<std::string>& hostname_file, const std::optional<std::string>& env);
// Host name, ":" and our process id.
std::string app_instance_label();

// A worker started here: watched through this application's process.
HolderInfo new_holder_info(std::string_view session, std::string_view name);
// A worker on a host: watched through its multiplexer session.
HolderInfo new_holder_info_full(std::string_view session, std::string_view name, std::string_view server,
                                std::string_view session_name);

// True when ps lists the process, or when ps cannot be started.
bool pid_alive(uint32_t pid);

// Why the holder blocks a new holder from this application's point of view
// (`instance` is our instance label, `here` whether the holder's session
// lives in this application); none when it may be cleared.
std::optional<std::string> holder_status_text(const HolderInfo& h, std::string_view instance, bool here);
// The same with pid_alive supplied, for tests.
std::optional<std::string> holder_status_text(const HolderInfo& h, std::string_view instance, bool here,
                                              bool (*alive)(uint32_t));

// The read script's answer: none (no holder), the holder, or the sentence.
std::expected<std::optional<HolderInfo>, std::string> parse_holder_answer(std::string_view answer);
// The clear script's answer: success (also when the holder was already
// gone) or the sentence.
std::expected<void, std::string> parse_clear_answer(std::string_view answer);

// Read here through bash or on a host over ssh (30 s).
std::expected<std::optional<HolderInfo>, std::string> read_worktree_holder(const std::optional<std::string>& host,
                                                                           const std::string& folder);

// The answer of worktree_holder: none when the worktree has no holder.
std::expected<std::optional<HolderAnswer>, std::string> worktree_holder(const std::optional<std::string>& host,
                                                                        const std::string& folder,
                                                                        const std::vector<std::string>& live_ids);
// The same as null or {holder, here, refused}.
std::expected<Json, std::string> worktree_holder_answer(const std::optional<std::string>& host,
                                                        const std::string& folder,
                                                        const std::vector<std::string>& live_ids);

// Clears the holder when it still is the one the person saw (`session`,
// `at`) and nothing here or elsewhere still uses it.
std::expected<void, std::string> clear_worktree_holder(const std::optional<std::string>& host,
                                                       const std::string& folder, std::string_view session,
                                                       std::string_view at, const std::vector<std::string>& live_ids);

}  // namespace ondrel::rights
