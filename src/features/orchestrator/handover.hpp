// Hand-over records between sessions: the git facts of the handing
// session's folder (branch, base, a snapshot tree of the worktree, the
// changed files and a bounded patch), and the check and keeping of the
// record in the project's knowledge.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

inline constexpr size_t kHandoverPatchCap = 12000;

// The knowledge key ("handover-" and the id), or the refusal sentence.
std::expected<std::string, std::string> check_handover_record(std::string_view record);

// How a record reaches the project's knowledge: the folder, the action and
// its arguments in; the knowledge service's answer ({confirmed, message})
// or its sentence out. The project intelligence's knowledge action unless
// a test sets another (nullptr puts it back).
using KnowledgeAction = std::function<std::expected<Json, std::string>(const std::string& folder,
                                                                       const std::string& action, const Json& args)>;
void set_knowledge_action(KnowledgeAction action);

// The handover_save answer {ok, confirmed, key, project, message}.
std::expected<Json, std::string> handover_save(const std::string& cwd, const std::string& record);

// The git facts of the session's folder on this computer (no host) or on a
// host: {root, branch, base, head, tree, files, uncommitted, patch, patch_cut}.
// The tree is the review store's snapshot, so its folder must be set up
// first (the command does; without it: "review store not ready").
std::expected<Json, std::string> handover_git(const std::optional<std::string>& host, const std::string& cwd);

// The file entries of `git diff --numstat -z -M` output.
Json numstat_entries(std::string_view output);
// The text cut at the last character boundary at or before `cap` bytes.
std::string cut_at_char(std::string_view text, size_t cap, bool& cut);

}  // namespace ondrel
