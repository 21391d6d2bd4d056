// The shared compiler cache: sccache 0.9 or later with one cache folder and
// private server socket per repository, used only when the person has no
// compiler wrapper of their own; the shell text that decides and starts the
// server on the agent's machine, the checks around a server socket, and
// whether sccache is installed here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/record.hpp"

namespace ondrel::rights {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Exits 0 when sccache is to be used ($1 the cache folder's base, $2 its
// name, $3 the project folder) and, without a set-up of the person's own,
// leaves the cache's server answering on its socket.
std::string sccache_probe_script();
// True when the person has no sccache set-up of their own.
std::string sccache_setup_test();

// SCCACHE_DIR, SCCACHE_CACHE_SIZE, SCCACHE_SERVER_UDS and
// SCCACHE_IGNORE_SERVER_IO_ERROR for the cache folder and socket.
EnvPairs sccache_env_vars(std::string_view cache_folder, std::string_view socket);

// " NAME='value'" for each pair, values single-quoted.
std::string env_assignments(const EnvPairs& pairs);

struct SccacheFolder {
  std::string parent, name, socket;
};
// An absolute "…/sccache-<folder key>" whose socket path fits in 100 bytes.
std::optional<SccacheFolder> split_sccache_folder(std::string_view folder);

// Why a server socket the person named is not private; none when it is.
std::optional<std::string> socket_folder_problem(std::string_view socket);

// Removes the path when it is a socket of this user (links not followed).
void remove_own_stale_socket(const std::string& path);

// ---- an agent started on this computer

// True for a --version answer whose first line is "sccache " and a version
// of 0.9 or later: a first number of at least 1, or a second of at least 9.
bool accepted_sccache_version(std::string_view out);

// The environment that puts a session's Rust builds through the shared
// cache: RUSTC_WRAPPER (the sccache found on the login PATH) and, when the
// application runs the cache (the person has no sccache set-up of their
// own), the four SCCACHE_ variables of the repository's cache under
// <data>/sccache. Empty when sharing is off, sccache is missing or older
// than 0.9, or the person wraps the compiler or chose cargo's target folder
// themselves. Starts the cache's server when none answers (up to about
// 40 s); runs on the blocking pool.
EnvPairs shared_compiler_cache_env(bool share, const std::filesystem::path& data_dir, const std::string& folder);

// {"found": bool, "hint": text} for the role settings.
// The hint of a computer without sccache.
inline constexpr std::string_view kSccacheHint = "Install sccache to share builds between worktrees.";

struct SccacheStatus {
  bool found = false;
  std::string hint;

  static constexpr std::string_view record_name = "SccacheStatus";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("found", &SccacheStatus::found), required("hint", &SccacheStatus::hint)};
  }
};
SccacheStatus sccache_status();

}  // namespace ondrel::rights
