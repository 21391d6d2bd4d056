// The team's decision records: the project's record and draft files
// (".ondrel/decisions" and its "drafts"), the review suggestions, the
// team's list kept by the companion service, saving a new draft, and the
// team's active rules as one text for a starting agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"
#include "records/record.hpp"

namespace ondrel {

class HostFileService;

using HostArg = std::optional<std::string>;

inline constexpr size_t kDecisionFileMax = 65536;
inline constexpr size_t kDecisionFilesMax = 300;
inline constexpr size_t kReviewSuggestionsMax = 524288;
inline constexpr size_t kDraftMax = 32768;
inline constexpr std::chrono::seconds kTeamDecisionsLimit{35};
inline constexpr std::chrono::seconds kTeamRulesLimit{3};

// ---- reading

// The "repo" value: {"ok": true, "files", "skipped"} or {"ok": false, "reason"}.
Json read_repo_decisions(HostFileService& host_files, const HostArg& host, const std::string& folder);
// The "review" value: null or {"text"}.
Json read_review_suggestions(HostFileService& host_files, const HostArg& host, const std::string& folder);
// The "cloud" value: the team's list from the companion service.
Json fetch_team_decisions(const std::string& folder, std::chrono::seconds limit);
// The "cloud" value for one outcome of the service's answer.
Json team_decisions_answer(const GetOutcome& got, std::chrono::seconds limit);
// The whole answer of decisions_read: the project's records and drafts, the
// team's list as the companion service gave it (null on a host), the
// review's suggestions, and whether the project is shared.
struct DecisionsRead {
  Json repo;
  Json cloud;
  Json review;
  bool shared = true;

  static constexpr std::string_view record_name = "DecisionsRead";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("repo", &DecisionsRead::repo), field("cloud", &DecisionsRead::cloud),
                      field("review", &DecisionsRead::review), field("shared", &DecisionsRead::shared)};
  }
};
DecisionsRead decisions_read(HostFileService& host_files, const HostArg& host, const std::string& folder);

// The first 100 characters of a text, and "…" when it was longer.
std::string clip_answer_text(std::string_view text);

// ---- drafts

bool is_valid_draft_id(std::string_view id);
// A saved draft: its path inside the project folder.
struct DraftSaved {
  Always<true> ok;
  std::string path;

  static constexpr std::string_view record_name = "DraftSaved";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() { return std::tuple{field("ok", &DraftSaved::ok), field("path", &DraftSaved::path)}; }
};

std::expected<DraftSaved, std::string> decision_draft_save(HostFileService& host_files, const HostArg& host,
                                                           const std::string& folder, const std::string& id,
                                                           const std::string& text);
// {"ok": true, "path"} or the refusal sentence.
std::expected<Json, std::string> save_decision_draft(HostFileService& host_files, const HostArg& host,
                                                     const std::string& folder, const std::string& id,
                                                     const std::string& text);

// ---- the team's rules for a starting agent

// The trimmed text cut to at most `max_units` UTF-16 code units without
// splitting a character; none when not a text or blank.
std::optional<std::string> text_field_clipped(const Json& value, size_t max_units);
// The rules text made of a team list document; none when nothing applies.
std::optional<std::string> team_rules_from_doc(const Json& doc);
// The team's active rules for the folder; none when there is nothing to say
// or the service does not answer within 3 s.
std::optional<std::string> team_rules_text(const std::string& folder);

// ---- start-up

// Removes the obsolete "decisions-sent.json" of the data folder: a regular
// file only; a link or anything else stays. Errors are ignored.
void remove_stale_decisions_sent(const std::filesystem::path& data_dir);

}  // namespace ondrel
