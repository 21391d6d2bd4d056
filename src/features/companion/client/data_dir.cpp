#include "features/companion/client/data_dir.hpp"

#include <sys/stat.h>

#include <sstream>

#include "base/files.hpp"
#include "features/companion/client/program.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

struct Folders {
  fs::path home, config, xdg_data;
};

// Without HOME the folders are relative to the working folder, as the
// companion tool itself would find them.
Folders folders(const VarLookup& var) {
  auto home_var = var("HOME");
  fs::path home = home_var ? fs::path(*home_var) : fs::path();
  fs::path config_base = var("XDG_CONFIG_HOME") ? fs::path(*var("XDG_CONFIG_HOME")) : home / ".config";
  fs::path data_base = var("XDG_DATA_HOME") ? fs::path(*var("XDG_DATA_HOME")) : home / ".local" / "share";
  return Folders{home / ".ondrel", config_base / "ondrel", data_base / "ondrel"};
}

bool layout_says_xdg(const fs::path& config) {
  // Asked on the main thread too: a pipe or a device under the name is not
  // read, and a file past 1 MB is no layout file.
  auto text = read_file(config / "layout.toml", 1u << 20);
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim(line);
    if (!line.starts_with("mode")) continue;
    std::string rest = line.substr(4);
    rest.erase(0, rest.find_first_not_of(" \t\r\n\v\f") == std::string::npos ? rest.size()
                                                                             : rest.find_first_not_of(" \t\r\n\v\f"));
    if (!rest.starts_with("=")) continue;
    std::string v = trim(rest.substr(1));
    while (!v.empty() && v.front() == '"') v.erase(v.begin());
    while (!v.empty() && v.back() == '"') v.pop_back();
    if (trim(v) == "xdg") return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> login_var(const std::string& name) { return login_env_var(name); }

bool data_folder_in_use(const fs::path& dir) {
  std::error_code ec;
  for (const char* name : {"stats.json", "sessions", "vectors", "graphs", "knowledge"}) {
    auto p = dir / name;
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      if (st.st_size > 0) return true;
    } else if (fs::directory_iterator(p, ec) != fs::directory_iterator()) {
      return true;
    }
  }
  return false;
}

fs::path ondrel_data_dir(const VarLookup& var) {
  if (auto d = var("ONDREL_DATA_DIR")) return fs::path(*d);
  const Folders f = folders(var);
  if (layout_says_xdg(f.config)) return f.xdg_data;
  if (data_folder_in_use(f.home)) return f.home;
  if (data_folder_in_use(f.config) && !data_folder_in_use(f.xdg_data)) return f.config;
  return f.xdg_data;
}

std::vector<fs::path> ondrel_data_dir_lookup(const VarLookup& var) {
  if (auto d = var("ONDREL_DATA_DIR")) return {fs::path(*d)};
  const Folders f = folders(var);
  return {f.home, f.config, f.xdg_data};
}

}  // namespace ondrel
