// What every lifecycle script shares: the check of host and folder, the
// values a script assigns (quoted folder, cleaned session id, process id
// lists), running a script here or on a host under a time limit, reading
// its marker lines, and the shell pieces that the scripts repeat word for
// word (the worktree's git folder, its holder file, the main checkout, the
// quiet fetch and the base line).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::lifecycle {

// A session's folder and the host it lies on (none: this computer).
struct Place {
  std::optional<std::string> host;
  std::string folder;
};

inline constexpr const char* kInvalidPlace = "invalid host or folder";

// An absent or empty host or "local" is this computer; any other host must
// pass the host name rule and its folder the host folder check.
std::expected<Place, std::string> check_place(const std::string& folder, const std::optional<std::string>& host);

// The host when it names another computer; none for this one.
std::optional<std::string> non_local_host(const std::optional<std::string>& host);

// Control characters dropped, at most 120 characters kept.
std::string clean_session_id(std::string_view id);
// The cleaned id, quoted for a script (an empty one too: the holder test
// then also passes for a worktree without a holder file).
std::string session_id_value(std::string_view id);

// " 12 345 " single-quoted; the empty list is a quoted single blank.
std::string pid_list_value(const std::vector<uint32_t>& pids);

// The folder as a script body refers to it: quoted here, "$d0" on a host.
std::string folder_value(const Place& place);

// Runs bash -c script here, standard input empty; its standard output as
// text whatever the exit status, waited for however long it runs.
// "bash: <system error>" when bash cannot start; an output too large to be
// kept whole is no answer ("bash: the script wrote more than 16 MiB").
std::expected<std::string, std::string> run_local_bash(const std::string& script);

// The body for the place: here as it is, on a host after "d0=<folder>" and
// the realpath prelude, through ssh; standard output only. A failed ssh
// (exit 255) answers ssh's sentence unless `ssh_failure_told` is false:
// then its output, empty, is the answer like any other.
std::expected<std::string, std::string> run_place_script(const Place& place, const std::string& body,
                                                         std::chrono::seconds limit, bool ssh_failure_told = true);

// Lines split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> answer_lines(std::string_view answer);

// ---- script pieces

// Sets gdw to the worktree's physical git folder; fails when the folder is
// gone or no checkout (git's answer is taken apart first: an empty one
// would leave cd where it is).
inline constexpr std::string_view kGitFolder =
    "gdw=$(cd \"$d\" 2>/dev/null && g_=$(git rev-parse --git-dir 2>/dev/null) && cd \"$g_\" 2>/dev/null && pwd -P)";
// Sets f to the holder file; succeeds when it names this session.
inline constexpr std::string_view kHolderTest =
    "f=\"$gdw/ondrel-holder\"; [ \"$(sed -n 's/^session=//p' \"$f\" 2>/dev/null)\" = \"$hs\" ]";
// Sets cd_ to the physical common git folder.
inline constexpr std::string_view kCommonFolder =
    "cd_=$(cd \"$d\" && cd \"$(git rev-parse --git-common-dir)\" && pwd -P)";
inline constexpr std::string_view kBranch = "b=$(git -C \"$d\" symbolic-ref -q --short HEAD)";
// Fetches origin of "$main" without asking anything; its failure is ignored.
std::string quiet_fetch_piece();
// The shell function that prints the base line of a main checkout.
std::string baseline_function();

}  // namespace ondrel::lifecycle
