// The change review's shared state that other features read: its folder in
// the data folder, the table of agent turns running now, and the reader of
// its per-session index files. Turn checkpoints keep their books inside the
// folder and consult the table and the index files before they touch a
// worktree.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::review {

// Where a turn runs: a host (none for this computer) and a folder.
struct PlaceKey {
  std::optional<std::string> host;
  std::filesystem::path folder;
};

PlaceKey make_place_key(const std::optional<std::string>& host, const std::filesystem::path& folder);

// <app data>/review once set up in this run; none before.
std::optional<std::filesystem::path> review_dir();
// Sets the folder up in the application's data folder (with its "undo"
// folder) the first time it is called in a run; a later call does nothing.
void init_review_undo_dir();
// For tests: the folder to use (none: not set up), whatever was set before.
void set_review_dir_for_tests(std::optional<std::filesystem::path> dir);

// Session id -> place of its running turn. Readers hold `mu` while they scan.
struct RunningTurns {
  std::mutex mu;
  std::map<std::string, PlaceKey> turns;
};
RunningTurns& running_turns();

struct Turn {
  std::optional<std::string> end;  // none while the turn runs
  uint64_t started = 0;            // ms since 1970
};

// One session's index file as far as others read it.
struct Index {
  std::string id;
  std::string root;
  std::optional<std::string> host;
  std::vector<Turn> turns;
};

// None when the text is not an index (a required field missing or of
// another type); unknown keys are ignored.
std::optional<Index> read_index(std::string_view text);

// The index's root equals the folder as text, byte for byte, and its host
// equals the host.
bool index_is_for_place(const Index& index, const std::optional<std::string>& host,
                        const std::filesystem::path& folder);

inline constexpr uint64_t kLargeUntrackedBytes = 20'971'520;
// The given paths (relative to `folder`) that name a regular file larger
// than 20 MiB, examined without following a final link.
std::vector<std::string> stat_paths_in(const std::filesystem::path& folder, const std::vector<std::string>& paths);

// folder/path when every part of the path is an ordinary name; else
// "not a path inside the worktree".
std::expected<std::filesystem::path, std::string> resolve_in_worktree(const std::filesystem::path& folder,
                                                                      std::string_view path);

}  // namespace ondrel::review
