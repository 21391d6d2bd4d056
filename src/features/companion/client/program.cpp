#include "features/companion/client/program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/managed/managed.hpp"

namespace ondrel {

namespace {

constexpr const char* kProgramName = "ondrel";
constexpr const char* kFallbackPath = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin";

std::mutex g_location_mu;
std::optional<std::string> g_location;

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const std::string& path) { return is_regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

bool root_owned_not_shared(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// The managed copy: a regular file and its folder, neither a link, both
// owned by root and writable by nobody else.
bool is_managed_copy(const std::string& folder, const std::string& path) {
  struct stat f{}, d{};
  if (::lstat(path.c_str(), &f) != 0 || !S_ISREG(f.st_mode) || !root_owned_not_shared(f)) return false;
  return ::lstat(folder.c_str(), &d) == 0 && S_ISDIR(d.st_mode) && root_owned_not_shared(d);
}

std::optional<std::string> process_path_var() { return text::env_text("PATH"); }

std::optional<std::string> var_with_login(const std::string& name, LoginEnv (*login)()) {
  std::optional<std::string> value = text::env_text(name.c_str());
  if (!value) {
    LoginEnv env = login();
    if (!env) return std::nullopt;
    auto it = env->find(name);
    if (it == env->end()) return std::nullopt;
    value = it->second;
  }
  std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> login_env_var(const std::string& name) { return var_with_login(name, &login_shell_env); }

std::optional<std::string> known_login_env_var(const std::string& name) {
  return var_with_login(name, &last_login_env);
}

std::string join_program(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::optional<std::string> find_program(const std::string& name, const ProgramSearch& search) {
  std::string path_text;
  if (search.login_path || search.process_path) {
    // Split and joined again so that empty pieces stay empty pieces.
    if (search.login_path) path_text = *search.login_path;
    if (search.login_path && search.process_path) path_text += ":";
    if (search.process_path) path_text += *search.process_path;
  } else {
    path_text = kFallbackPath;
  }

  auto accepted = search.require_execute ? &is_executable_file : &is_regular_file;
  if (search.managed) {
    for (const char* folder : {"/usr/local/bin", "/usr/bin"}) {
      std::string candidate = join_program(folder, name);
      if (is_managed_copy(folder, candidate)) return candidate;
    }
  }

  size_t start = 0;
  while (start <= path_text.size()) {
    size_t end = path_text.find(':', start);
    if (end == std::string::npos) end = path_text.size();
    std::string entry = path_text.substr(start, end - start);
    start = end + 1;
    if (!entry.starts_with('/')) continue;
    std::string candidate = join_program(entry, name);
    if (accepted(candidate)) return candidate;
  }

  if (search.home && search.home->starts_with('/')) {
    for (const char* sub : {".local/bin", ".cargo/bin"}) {
      std::string candidate = join_program(join_program(*search.home, sub), name);
      if (accepted(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> locate_ondrel_program() {
  std::lock_guard lk(g_location_mu);
  if (g_location && is_regular_file(*g_location)) return g_location;
  ProgramSearch search;
  if (LoginEnv env = login_shell_env()) {
    auto it = env->find("PATH");
    if (it != env->end()) search.login_path = it->second;
  }
  search.process_path = process_path_var();
  search.home = login_env_var("HOME");
  search.managed = is_managed_device();
  g_location = find_program(kProgramName, search);
  return g_location;
}

void forget_ondrel_location() {
  std::lock_guard lk(g_location_mu);
  g_location.reset();
}

}  // namespace ondrel
