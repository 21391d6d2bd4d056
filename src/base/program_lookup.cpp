/*
 * Finds a program by walking a colon-separated search path in order and asking stat about each
 * candidate. The one-argument search works out the path anew on each call and passes it to the
 * two-argument one, which does the walk. This code keeps no state between calls.
 */
#include "base/program_lookup.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/login_env.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

bool regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One execute bit of any class is enough; whether this user may run the file is not asked.
bool executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

}  // namespace

std::optional<std::string> login_search_path() { return login_path_of_run(); }

std::optional<std::string> program_search_path() {
  if (auto login = login_search_path()) return login;
  const char* own = std::getenv("PATH");
  if (own && text::is_valid_utf8(own)) return std::string(own);
  return std::nullopt;
}

std::optional<std::string> find_program_on_path(const std::string& name,
                                                const std::optional<std::string>& search_path) {
  if (name.find('/') != std::string::npos) {
    if (regular_file(name)) return name;
    return std::nullopt;
  }
  if (!search_path || name.empty()) return std::nullopt;
  size_t start = 0;
  // An empty search path still gets one round, which tries the bare name in the working folder.
  while (true) {
    size_t colon = search_path->find(':', start);
    std::string folder = search_path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // For "git", the search path "/usr/bin::/opt/" gives "/usr/bin/git", "git" and "/opt/git" in
    // turn.
    std::string candidate = folder.empty() ? name : (folder.ends_with('/') ? folder + name : folder + "/" + name);
    if (executable_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<std::string> find_program_on_path(const std::string& name) {
  return find_program_on_path(name, program_search_path());
}

}  // namespace ondrel
