#include "features/attach/companion_locate.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/login_env.hpp"

namespace ondrel {

namespace {

// PATH entries; an empty entry stays and means the current folder.
void add_path_entries(std::vector<std::string>& out, const std::string& path) {
  for (size_t start = 0;;) {
    size_t colon = path.find(':', start);
    out.push_back(path.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return;
    start = colon + 1;
  }
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> first_executable_in(const std::vector<std::string>& folders,
                                               const std::vector<std::string>& names) {
  for (const auto& folder : folders)
    for (const auto& name : names)
      if (auto candidate = joined(folder, name); is_executable_file(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::string> find_ondrel_cli() {
  // HOME and PATH name folders: their bytes are used as they stand, UTF-8
  // or not. Without HOME the two home rows are relative folders.
  const char* home = std::getenv("HOME");
  std::vector<std::string> folders;
  if (auto login = last_login_env()) {
    if (auto it = login->find("PATH"); it != login->end()) add_path_entries(folders, it->second);
  }
  if (const char* path = std::getenv("PATH")) add_path_entries(folders, path);
  const std::filesystem::path base = home ? home : "";
  folders.push_back((base / ".cargo/bin").string());
  folders.push_back((base / ".local/bin").string());
  folders.push_back("/opt/homebrew/bin");
  folders.push_back("/usr/local/bin");
  return first_executable_in(folders, {"ondrel"});
}

}  // namespace ondrel
