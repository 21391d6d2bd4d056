/*
 * Builds text for shell command lines: quoted words and paths, and NAME='value' prefixes that end
 * in a space so a command can follow directly. The list functions quote item by item and keep the
 * order. Host prefixes filter names and treat one variable specially, then fall back to the plain
 * form.
 */
#include "features/remote/shell_text.hpp"

#include "base/process.hpp"

namespace ondrel {

namespace {

// Names go into the shell text unquoted, so any other character could change how the line is read.
bool is_shell_env_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string windows_quote(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\n\v\r\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace

std::string quote_shell_arg(std::string_view arg, bool windows) {
  return windows ? windows_quote(arg) : process::shell_quote(arg);
}

std::string host_env_assignment(const EnvPair& entry) {
  const auto& [name, value] = entry;
  // The shell drops one trailing line break from the host's value and adds one back only if the
  // variable is not empty. Host value A: 1 with B: 2 here gives two lines; an unset variable gives
  // just B: 2.
  if (name == "ANTHROPIC_CUSTOM_HEADERS")
    return name + "=${" + name + "%$'\\n'}${" + name + ":+$'\\n'}" + process::shell_quote(value) + " ";
  return plain_env_assignment(entry);
}

std::string host_env_prefix(const EnvList& env) {
  std::string out;
  for (const auto& e : env)
    if (is_shell_env_name(e.first)) out += host_env_assignment(e);
  return out;
}

std::string plain_env_assignment(const EnvPair& entry) {
  return entry.first + "=" + process::shell_quote(entry.second) + " ";
}

std::string plain_env_prefix(const EnvList& env) {
  std::string out;
  for (const auto& e : env) out += plain_env_assignment(e);
  return out;
}

std::vector<std::string> quoted_paths_in(std::string_view folder, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(process::shell_quote(std::string(folder) + "/" + n));
  return out;
}

std::vector<std::string> quoted_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(process::shell_quote(w));
  return out;
}

std::string quoted_arg_list(const std::vector<std::string>& args, bool windows) {
  std::string out;
  for (const auto& a : args) out += " " + quote_shell_arg(a, windows);
  return out;
}

}  // namespace ondrel
