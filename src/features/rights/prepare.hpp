// A worker's rights on this computer, before its agent starts: the role the
// launch runs under, the session's private folders in the data folder
// (rights/<id>, session-folders/<id>/sandbox and review), the facts the
// document needs (base branch and commit, the task's feature list, the
// agent's temporary folders, the repository's shared build folder) and the
// rights file itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "features/rights/document.hpp"
#include "records/role_records.hpp"

namespace ondrel::rights {

// git -C <folder> <args>: its output trimmed when it ran and succeeded.
std::optional<std::string> git_trimmed_output(const std::string& folder, const std::vector<std::string>& args);
// The repository's common git folder, absolute with its links resolved,
// when it is valid text.
std::optional<std::string> git_common_dir(const std::string& folder);

// <root>/claude-<uid>/<folder code>/<agent session id> for "/tmp" and then
// the other root, each once; empty for an agent session id that is not
// hexadecimal digits and "-".
std::vector<std::string> agent_temp_folders(const std::vector<std::string>& roots, uint32_t uid,
                                            const std::string& folder, const std::string& agent_session_id);

// The session's rights folder (made 0700 with its parent); "invalid session
// id", or the sentence of a rights file not written with the system's reason.
std::expected<std::filesystem::path, Failure> rights_folder(const std::filesystem::path& data_dir,
                                                            const std::string& session_id);
struct SessionFolders {
  std::string sandbox, review;
};
std::expected<SessionFolders, Failure> session_folders(const std::filesystem::path& data_dir,
                                                       const std::string& session_id);

// Never fails; what cannot be found stays empty.
RightsInputs collect_rights_inputs(const std::string& folder, std::optional<uint64_t> task, const SessionFolders& own,
                                   const std::string& agent_session_id);

// CARGO_HOME when set and not empty, else $HOME/.cargo.
std::optional<std::string> cargo_home(const std::function<std::optional<std::string>(const char*)>& env);
// True when a .cargo/config.toml or .cargo/config of the folder or one above
// it, or of cargo's home, sets the key outside a comment.
bool cargo_config_sets(const std::string& folder, const std::optional<std::string>& cargo_home, const std::string& key);
// The same test as shell text for a host: it exits 1 when a configuration
// file of the folder "$3" or one above it, or of cargo's home, sets the key,
// each line read as line_sets_key reads it (white space in the Unicode sense
// and quotes around and inside the key's name do not count).
std::string cargo_config_sets_shell(std::string_view key);

// The folder at the path, open; or the path and the system's reason.
std::expected<UniqueFd, Failure> open_folder(const std::filesystem::path& p);
// The folder `name` inside the open folder `parent`: made 0700 when missing,
// opened without following a link, a folder of `uid` and 0700 - or why not.
std::expected<UniqueFd, Failure> make_private_dir(int parent, const std::string& name, uid_t uid);

// <data>/builds/<worktree key> with its "cargo-target", each private and
// this account's, shared by the sessions of one worktree; or the reason.
std::expected<std::string, Failure> shared_build_folder(const std::filesystem::path& data_dir,
                                                        const std::string& folder);

struct PreparedRights {
  std::filesystem::path file;
  RightsInputs inputs;
};

// Folders, inputs, build folder, document, placement check and the write,
// in that order; the sentence that stops the start otherwise.
std::expected<PreparedRights, Failure> prepare_role_rights(const std::filesystem::path& data_dir,
                                                           const std::string& session_id, const Role& role,
                                                           const std::string& folder, std::optional<uint64_t> task,
                                                           const std::string& agent_session_id);

}  // namespace ondrel::rights
