// Facts about this computer for the interface and the session launch: the
// shells a terminal can run, how to start one, and the processor family.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

class Dispatcher;

enum class ShellKind { zsh, bash, fish, posix, powershell, cmd, wsl };

std::string_view shell_kind_name(ShellKind k);

struct ShellInfo {
  std::string id;
  std::string path;
  ShellKind kind = ShellKind::posix;
  std::string name;
  std::optional<std::string> distro;
};

ShellKind shell_kind_of(std::string_view path);
ShellInfo shell_info(const std::string& path);

// The person's shell first, then at most one zsh, bash and fish from the
// shells file (existing regular files only), never a second of a kind.
std::vector<ShellInfo> list_shells(const std::string& shells_file = "/etc/shells");

// The shell the interface chose by its id (empty: the person's shell).
std::expected<ShellInfo, std::string> resolve_shell(const std::optional<std::string>& id,
                                                    const std::string& shells_file = "/etc/shells");

std::vector<std::string> terminal_launch_argv(const ShellInfo& shell, const std::string& folder);

// The processor family this build runs on ("x86_64", "aarch64", ...).
std::string_view arch_name();

}  // namespace ondrel
