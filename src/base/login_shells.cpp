/*
 * Describes shells by their path and offers those a terminal can start. The kind comes from the
 * file name alone and decides the shown name, whether a line of the shells file is listed, and the
 * launch arguments. The path doubles as the id, so a stored choice is resolved by comparing it
 * with a freshly built list.
 */
#include "base/login_shells.hpp"

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/login_env.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

// Cuts at either kind of slash: "C:\Windows\cmd.exe" gives "cmd.exe". A path that ends in a slash
// gives an empty name.
std::string_view file_name_of(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A final ".exe" as written, in lower case: a shown name keeps its own case.
std::string without_exe(std::string_view name) {
  std::string n(name);
  if (n.ends_with(".exe")) n.resize(n.size() - 4);
  return n;
}

}  // namespace

std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string_view shell_kind_name(ShellKind k) {
  switch (k) {
    case ShellKind::zsh: return "zsh";
    case ShellKind::bash: return "bash";
    case ShellKind::fish: return "fish";
    case ShellKind::posix: return "posix";
    case ShellKind::powershell: return "powershell";
    case ShellKind::cmd: return "cmd";
    case ShellKind::wsl: return "wsl";
  }
  // Reached only by a value outside the enumerators.
  return "posix";
}

ShellKind shell_kind_of(std::string_view path) {
  // Lower case comes first, so "PWSH.EXE" also loses its ending and is found as "pwsh". An unknown
  // name such as "dash" ends as posix.
  std::string n = without_exe(text::ascii_lower(file_name_of(path)));
  if (n == "zsh") return ShellKind::zsh;
  if (n == "bash") return ShellKind::bash;
  if (n == "fish") return ShellKind::fish;
  if (n == "powershell" || n == "pwsh") return ShellKind::powershell;
  if (n == "cmd") return ShellKind::cmd;
  if (n == "wsl") return ShellKind::wsl;
  return ShellKind::posix;
}

ShellInfo shell_info(const std::string& path) {
  ShellInfo s;
  s.id = s.path = path;
  s.kind = shell_kind_of(path);
  switch (s.kind) {
    case ShellKind::cmd: s.name = "Command Prompt"; break;
    case ShellKind::wsl: s.name = "WSL"; break;
    case ShellKind::powershell:
      s.name = text::ascii_lower(file_name_of(path)).starts_with("pwsh") ? "PowerShell 7" : "Windows PowerShell";
      break;
    default: s.name = without_exe(file_name_of(path));
  }
  return s;
}

std::vector<ShellInfo> list_shells(const std::string& shells_file) {
  // The person's own shell leads the list without a check that it exists, so the result is never
  // empty, even when the file cannot be read.
  std::vector<ShellInfo> out{shell_info(user_shell())};
  auto content = read_file(shells_file);
  if (!content || !text::is_valid_utf8(*content)) return out;
  size_t start = 0;
  while (start < content->size()) {
    size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    std::string_view line = text::trim(std::string_view(*content).substr(start, end - start));
    // After a last line without a line feed this is one past the size, which ends the loop.
    start = end + 1;
    // Passes over blank lines, "#" comments and relative paths.
    if (line.empty() || line.front() != '/') continue;
    ShellKind kind = shell_kind_of(line);
    if (kind != ShellKind::zsh && kind != ShellKind::bash && kind != ShellKind::fish) continue;
    struct stat st{};
    std::string path(line);
    // stat follows links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bool have = false;
    // One entry per kind, the first one winning: if the person's shell is /usr/bin/zsh, a line
    // "/bin/zsh" adds nothing.
    for (const auto& s : out) have = have || s.kind == kind;
    if (!have) out.push_back(shell_info(path));
  }
  return out;
}

std::expected<ShellInfo, std::string> resolve_shell(const std::optional<std::string>& id,
                                                    const std::string& shells_file) {
  if (!id || id->empty()) return shell_info(user_shell());
  // The id must equal a listed path exactly; a second bash that the list left out is refused even
  // though it exists.
  for (auto& s : list_shells(shells_file))
    if (s.id == *id) return s;
  return std::unexpected("The shell " + *id + " isn't on this computer (any more). Pick another one.");
}

// For wsl the folder travels in the arguments: distro "Ubuntu" and an empty folder give "-d"
// "Ubuntu" "--cd" "~" after the path. For other kinds the folder is not used here.
std::vector<std::string> terminal_launch_argv(const ShellInfo& shell, const std::string& folder) {
  if (shell.kind == ShellKind::wsl) {
    std::vector<std::string> argv{shell.path};
    if (shell.distro) argv.insert(argv.end(), {"-d", *shell.distro});
    argv.insert(argv.end(), {"--cd", folder.empty() ? "~" : folder});
    return argv;
  }
  return {shell.path, "-l"};
}

}  // namespace ondrel
