#include "features/launch/launch_script.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "features/remote/shell_text.hpp"
#include "features/terminals/pty/terminal.hpp"

namespace ondrel {

namespace {

std::string posix_assignments(const EnvPairs& plain, const EnvPairs& renames) {
  std::string out;
  for (const auto& [name, value] : plain) out += name + "=" + quote_shell_arg(value) + " ";
  for (const auto& [name, carrier] : renames) out += name + "=\"$" + carrier + "\" ";
  for (const auto& [name, carrier] : renames) out += carrier + "= ";
  return out;
}

std::string unset_part(const EnvPairs& renames) {
  if (renames.empty()) return {};
  std::string out = "unset";
  for (const auto& r : renames) out += " " + r.second;
  return out + "; ";
}

std::string shell_file_name(std::string_view shell) {
  auto slash = shell.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? shell : shell.substr(slash + 1));
}

// UTF-8 to UTF-16 little-endian, as PowerShell's -EncodedCommand reads it.
std::string utf16le(std::string_view s) {
  std::string out;
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = text::next_code_point(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> access_variable_names(uint32_t first, uint32_t end) {
  std::vector<std::string> out;
  for (uint32_t n = first; n < end; ++n) out.push_back("__CLOUD_ACCESS_" + std::to_string(n));
  return out;
}

ProviderCarriers provider_carriers(const EnvPairs& provider_env) {
  ProviderCarriers out;
  auto names = access_variable_names(0, static_cast<uint32_t>(provider_env.size()));
  for (size_t i = 0; i < provider_env.size(); ++i) {
    out.carriers.emplace_back(names[i], provider_env[i].second);
    out.renames.emplace_back(provider_env[i].first, names[i]);
  }
  out.prefix = posix_assignments({}, out.renames);
  out.unset_text = unset_part(out.renames);
  return out;
}

bool is_powershell(std::string_view shell) {
  std::string name = shell_file_name(shell);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "pwsh" || name == "pwsh.exe" || name == "powershell" || name == "powershell.exe";
}

std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::vector<std::string> login_shell_argv_for(const std::string& shell, const std::string& script) {
  if (shell_file_name(shell) == "fish") return {shell, "-l", "-i", "-c", "exec /bin/sh -c " + fish_quote(script)};
  return {shell, "-l", "-i", "-c", script};
}

std::string powershell_quote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string q(text.substr(i, 3));
      out += q + q;
      i += 3;
      continue;
    }
    out += text[i++];
  }
  return out + "'";
}

std::string agent_launch_script(bool powershell, const EnvPairs& plain, const EnvPairs& renames,
                                std::string_view command, std::string_view shell) {
  if (!powershell)
    return posix_assignments(plain, renames) + std::string(command) + "; " + unset_part(renames) + "exec " +
           quote_shell_arg(shell) + " -l";
  std::vector<std::string> removals;
  for (const auto& p : plain) removals.push_back("Env:" + p.first);
  for (const auto& r : renames) removals.push_back("Env:" + r.first);
  for (const auto& r : renames) removals.push_back("Env:" + r.second);
  if (removals.empty()) return std::string(command);
  std::string out = "try {\n";
  for (const auto& [name, value] : plain) out += "$env:" + name + "=" + powershell_quote(value) + "; ";
  for (const auto& [name, carrier] : renames)
    out += "$env:" + name + "=$env:" + carrier + "; Remove-Item Env:" + carrier + "; ";
  out += std::string(command) + "\n} finally { Remove-Item ";
  for (size_t i = 0; i < removals.size(); ++i) out += (i ? ", " : "") + removals[i];
  return out + " -ErrorAction Ignore }";
}

std::vector<std::string> agent_launch_command(bool powershell, const EnvPairs& plain, const EnvPairs& renames,
                                              std::string_view command, std::string_view shell) {
  if (!powershell)
    return {std::string(shell), "-l", "-c", posix_assignments(plain, renames) + "exec " + std::string(command)};
  return {std::string(shell), "-NoLogo", "-NonInteractive", "-EncodedCommand",
          base64_encode(utf16le(agent_launch_script(true, plain, renames, command, shell)))};
}

std::string cloud_args_file_name(std::string_view session_id, long pid, uint64_t nanos) {
  std::string tag;
  for (char c : session_id) {
    if (tag.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') tag += c;
  }
  return "cloud-claude-" + tag + "-" + std::to_string(pid) + "-" + std::to_string(nanos) + ".args";
}

std::expected<std::filesystem::path, Failure> write_cloud_args_file(const std::filesystem::path& folder,
                                                                    std::string_view session_id,
                                                                    std::string_view args) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  uint64_t nanos = since.count() < 0
                       ? 0
                       : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  auto path = folder / cloud_args_file_name(session_id, static_cast<long>(::getpid()), nanos);
  // A new file only: two launches never share one. Its mode is the user's
  // default; the arguments hold no provider values, which travel in the
  // carriers.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(system_failure(errno, std::strerror(errno)));
  size_t done = 0;
  while (done < args.size()) {
    ssize_t n = ::write(fd.get(), args.data() + done, args.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure(errno, std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd.release()) != 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
  return path;
}

std::string powershell_agent_launch(std::string_view args_path) {
  const std::string p = powershell_quote(args_path);
  std::string s = "$cloudArgs = [IO.File]::ReadAllText(" + p + "); Remove-Item -LiteralPath " + p;
  s += "; $cloudExe = (Get-Command claude -CommandType Application, ExternalScript -ErrorAction Stop | Select-Object "
       "-First 1).Source; if ($cloudExe -notlike '*.exe') { $cloudArgs = '\"' + (Join-Path (Split-Path $cloudExe) "
       "'node_modules\\@anthropic-ai\\claude-code\\cli.js') + '\" ' + $cloudArgs; $cloudExe = (Get-Command node "
       "-CommandType Application -ErrorAction Stop | Select-Object -First 1).Source }; $env:";
  s += "__CLOUD_ARGS = $cloudArgs; Remove-Variable cloudArgs\n";
  s += "try {\n";
  s += "& { $PSNativeCommandArgumentPassing = 'Legacy'\n";
  s += "& $cloudExe --% %__CLOUD_ARGS%\n";
  s += "}\n";
  s += "} finally { Remove-Item Env:__CLOUD_ARGS -ErrorAction Ignore }";
  return s;
}

}  // namespace ondrel
