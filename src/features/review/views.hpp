// What the review shows of a kept turn: its changed files, and one file as
// it was at the turn's start and end (screened), and the turn list and the
// project's reviewed sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/json_read.hpp"
#include "features/review/store.hpp"
#include "features/review/trees.hpp"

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

std::expected<Json, std::string> session_turns(const Host& host, const std::string& id, const std::string& cwd);
std::expected<Json, std::string> project_reviews(const Host& host, const std::string& cwd);
std::expected<Json, std::string> review_turn_files(const std::string& id, uint32_t n);
std::expected<Json, std::string> turn_file_view(const std::string& id, uint32_t n, const std::string& path);

bool is_link_at(const Host& host, const std::string& path);
bool unchanged_since_end(const Host& host, const std::string& root, const std::string& abs, const std::string& rel,
                         const std::optional<TreeEntry>& end);

}  // namespace ondrel::review
