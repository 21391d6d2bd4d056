// Host scripts answer in marker sections ("@@tag" alone on a line opens the
// tag's section). Also the checks every host path passes before it goes
// into a script, and the "jail" that confines host folders to ~/src,
// ~/ondrel-orchestrator and ~/rovu-zavoz after links are resolved.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/remote/host_run.hpp"

namespace ondrel {

using MarkerSections = std::map<std::string, std::string, std::less<>>;

MarkerSections parse_marker_lines(std::string_view output);
// The tag's section trimmed; none when absent or blank.
std::optional<std::string> marker_value(const MarkerSections& sections, std::string_view tag);
// The section of "done" as it stands; none when absent.
std::optional<std::string> marker_done(const MarkerSections& sections);

// A host folder the application may work in: "~/" and a relative path, or
// an absolute path, without "." or ".." pieces, naming src,
// ondrel-orchestrator or rovu-zavoz.
bool is_valid_remote_path(std::string_view path);
// An absolute path without ".." pieces or control characters.
bool is_valid_abs_path(std::string_view path);
// "ondrel-orchestrator" or "rovu-zavoz" (trimmed), else none.
std::optional<std::string> orchestrator_dir_name(const std::optional<std::string>& name);

// A host path as one shell word: "~" becomes "$HOME" in double quotes, the
// rest is single-quoted.
std::string shell_quote_remote_path(std::string_view path);

// One line of shell (ended by a line feed) that resolves the folder in the
// variable `var` and ends the script with "@@jail", the resolved path and
// exit code 9 unless it is one of the allowed folders or lies inside one.
std::string with_realpath_prelude(std::string_view var);

// The refusal for a host path outside the allowed folders.
std::string outside_allowed_sentence(std::string_view path, std::string_view alias);

// Checks the first path and then each of `paths` on the host, in order;
// none when all pass, else the first failure's sentence.
std::optional<std::string> check_host_paths(const std::string& alias, const std::optional<std::string>& first,
                                            const std::vector<std::string>& paths);

// The pinned tmux of a host run: quoted binary, " -S ", quoted socket.
// Callers check both paths with is_valid_abs_path first.
std::string host_run_tmux_prefix(const HostRun& run);

// Shell lines that leave `bad` set to a git server whose effective ssh
// configuration on the host names no identity file ending in "/<key>".
std::string ssh_identity_test_line(std::string_view key_file, std::string_view host);
std::string ssh_identity_test_lines(std::string_view key_file, const std::vector<std::string>& hosts);

}  // namespace ondrel
