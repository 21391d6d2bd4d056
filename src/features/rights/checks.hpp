// The small rules the session rights share with the launch: session ids,
// base branches, commit ids, branch names, the project and worktree folder
// keys, the slash form of a path and the join of a folder and a relative
// path. Each is a plain function; a refusal is an absent result or false.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::rights {

// 1 to 64 characters, each a hexadecimal digit (either case) or "-".
bool is_session_id(std::string_view id);
// None for a valid session id, else "invalid session id".
std::optional<std::string> invalid_session_id_error(std::string_view id);

// The name trimmed when it can stand for a base branch: 1 to 200 bytes, no
// leading "-", no "..", no white space or control character, and none of
// HEAD, ORIG_HEAD, FETCH_HEAD, MERGE_HEAD.
std::optional<std::string> is_usable_base_branch(std::string_view name);
// 40 hexadecimal digits (after trimming), in lower case.
std::optional<std::string> normalize_commit_id(std::string_view id);
// Trimmed of white space, ASCII letters lowered.
std::string trimmed_lowercase(std::string_view text);

// 1 to 100 characters of letters, digits, "-", "_", "." and "/", not
// beginning with "-", "/" or ".", not ending with "/", "." or ".lock", and
// without "..", "//" or "/.".
bool is_safe_branch_name(std::string_view name);

// Windows' extended-length prefixes removed and every "\" turned into "/".
std::string slash_form(std::string_view path);

// "<slug>-<16 hex of BLAKE3 of the path>" naming a repository's folders;
// none for a relative path, one with a ".." part or a line break or NUL.
std::optional<std::string> project_key(std::string_view folder);
// The project key's name with a hash that also covers the worktree folder,
// so each worktree of a repository has a build folder of its own.
std::optional<std::string> worktree_folder_key(std::string_view common_dir, std::string_view worktree);
// A slug, "-" and 16 hexadecimal digits: letters, digits, "-", "." and "_",
// not beginning with "-" or ".", with text before the last "-".
bool is_valid_folder_key(std::string_view key);

// The first without trailing "/", one "/", the second without leading "/".
std::string join_folder_text(std::string_view folder, std::string_view rel);

// A session's folder as the rights document binds it: without trailing "/",
// except that the root folder stays "/" (it holds every file, the rights
// file too).
std::string session_root_text(std::string_view folder);

}  // namespace ondrel::rights
