// What the review shows of a kept turn: its changed files, and one file as
// it was at the turn's start and end (screened), and the turn list and the
// project's reviewed sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/json_read.hpp"
#include "features/review/screening.hpp"
#include "features/review/store.hpp"
#include "features/review/trees.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::review {

inline constexpr std::string_view kLinkOrSubmodule = "A link or submodule \u2014 change it by hand.";
inline constexpr std::string_view kNotShownInProject =
    "Ondrel does not show this file in this project \u2014 accept or reject it as a whole.";

struct FoundTurn {
  SessionIndex index;
  Host host;
  TurnRecord turn;
};
std::expected<FoundTurn, std::string> find_review_turn(const std::string& id, uint32_t n);

// A session's turn list; "git" only when a folder was named: whether it
// lies in a git worktree.
struct TurnList : SessionIndex {
  std::optional<bool> git;

  static constexpr std::string_view record_name = "TurnList";
  static constexpr auto fields() {
    return std::tuple_cat(SessionIndex::fields(), std::tuple{field("git", &TurnList::git, Omit::when_none)});
  }
};

// One file of a turn as it was at the turn's start and end; "hidden" is the
// sentence that keeps both sides from view.
struct FileView {
  bool own = false;
  bool ended = false;
  bool special = false;
  bool unchanged_since = false;
  std::string abs;
  FileSide before;
  FileSide after;
  std::optional<std::string> hidden;

  static constexpr std::string_view record_name = "FileView";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using V = FileView;
    return std::tuple{required("own", &V::own),         required("ended", &V::ended),
                      required("special", &V::special), required("unchanged_since", &V::unchanged_since),
                      required("abs", &V::abs),         required("before", &V::before),
                      required("after", &V::after),     field("hidden", &V::hidden, Omit::when_none)};
  }
};

std::expected<TurnList, std::string> turn_list(HostFileService& host_files, const Host& host, const std::string& id,
                                               const std::string& cwd);
std::expected<std::vector<SessionIndex>, std::string> project_review_list(HostFileService& host_files, const Host& host,
                                                                          const std::string& cwd);
std::expected<std::vector<TurnFile>, std::string> turn_file_list(HostFileService& host_files, const std::string& id,
                                                                 uint32_t n);
std::expected<FileView, std::string> file_view(HostFileService& host_files, const std::string& id, uint32_t n,
                                               const std::string& path);

// The same as JSON.
std::expected<Json, std::string> session_turns(HostFileService& host_files, const Host& host, const std::string& id,
                                               const std::string& cwd);
std::expected<Json, std::string> project_reviews(HostFileService& host_files, const Host& host, const std::string& cwd);
std::expected<Json, std::string> review_turn_files(HostFileService& host_files, const std::string& id, uint32_t n);
std::expected<Json, std::string> turn_file_view(HostFileService& host_files, const std::string& id, uint32_t n,
                                                const std::string& path);

bool is_link_at(HostFileService& host_files, const Host& host, const std::string& path);
bool unchanged_since_end(HostFileService& host_files, const Host& host, const std::string& root, const std::string& abs,
                         const std::string& rel, const std::optional<TreeEntry>& end);

}  // namespace ondrel::review
