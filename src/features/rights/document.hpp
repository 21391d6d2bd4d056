// The session rights document: what a worker's role may read and write, the
// folders each path class stands for in this session, the tools it never
// uses and the feature list and base line of its task. The companion tool's
// rights hook reads it from ONDREL_RIGHTS_FILE; the application only writes
// it. Also the folder variables that tell the agent where its own folders
// are.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "records/role_records.hpp"

namespace ondrel::rights {

// What the launch found out about the session before the document is built.
struct RightsInputs {
  std::string root;  // the session's working folder, absolute
  std::optional<uint64_t> task;
  std::string sandbox;
  std::string review;
  std::vector<std::string> agent_temp_folders;
  std::optional<std::string> features_text;  // specs/<task>/features.json
  std::optional<std::string> base_branch;    // e.g. origin/main
  std::optional<std::string> base_commit;
  std::optional<std::string> build;  // the session's build folder
};

// The document, or none when the role is no worker profile or has no
// rights profile.
std::optional<Json> build_session_rights(const Role& role, const RightsInputs& in);

// The test files the task's feature list names (before any "::"), relative,
// each once; empty for a list that does not parse.
std::vector<std::string> feature_list_tests(std::string_view features_text);

// The refusal when the rights file would lie inside one of the document's
// bound folders, compared component by component as written (no link, "."
// or ".." resolved). This is the only check a host's paths get: they name
// files there, not here.
std::optional<std::string> rights_file_in_session_folder(const Json& doc, const std::filesystem::path& file);

// The same for a session on this computer, where the paths are also
// compared as resolved, as far as they exist: a bound folder that is a link
// into the rights folder would let the agent's allowed writes rewrite its
// own rights.
std::optional<std::string> rights_file_in_local_session_folder(const Json& doc, const std::filesystem::path& file);

// True when the role may write one of the classes a worker writes only in a
// worktree of its own (spec, docs, tests, locked, design, decisions,
// own_worktree, release_notes).
bool binds_spec_docs_or_tests(const Profile& profile);

// Writes rights.json into the folder (0600, through ".rights.json.<pid>.tmp",
// synced, renamed); the file's path, or the error kind's description (the
// serialiser's message for a document that is not valid text).
std::expected<std::filesystem::path, std::string> write_rights_file(const std::filesystem::path& folder,
                                                                    const Json& doc);

using EnvList = std::vector<std::pair<std::string, std::string>>;

// ONDREL_WS_SANDBOX, ONDREL_WS_BUILD, CARGO_BUILD_TARGET_DIR, the compiler
// cache's pairs and ONDREL_WS_REVIEW, each as the role's write list allows.
EnvList session_folder_env(const std::optional<Profile>& profile, const std::string& sandbox, const std::string& review,
                           const std::optional<std::string>& build, const EnvList& cache_pairs);

}  // namespace ondrel::rights
