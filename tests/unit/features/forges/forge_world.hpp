// A project whose origin looks like a forge's, backed by a bare repository
// through url.<bare>.insteadOf, and the fake forge program installed as gh,
// glab and tea on the login PATH of a home folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "base/login_env.hpp"
#include "features/forges/cli.hpp"
#include "features/forges/review.hpp"
#include "features/git/git_fixture.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::testing {

namespace fs = std::filesystem;

class ForgeWorld : public GitSandbox {
 public:
  explicit ForgeWorld(const std::string& origin = "https://github.com/owner/repo.git") {
    home = mkdir("home");
    bin = mkdir("bin");
    for (const char* name : {"gh", "glab", "tea"})
      fs::create_symlink(fs::path(ONDREL_TEST_SOURCE_DIR) / "tests/forges/fake_forge.py", bin / name);
    std::string profile = "export PATH='" + bin.string() + "':\"$PATH\"\n";
    write("home/.bash_profile", profile);
    write("home/.profile", profile);
    set_env("HOME", home.string());
    set_env("SHELL", "/bin/bash");
    set_env("XDG_CONFIG_HOME", std::nullopt);
    for (const char* v : {"GITLAB_TOKEN", "GITLAB_HOST", "GH_HOST", "GLAB_CONFIG_DIR", "GH_ENTERPRISE_TOKEN"})
      set_env(v, std::nullopt);
    sh("git init -q --bare bare.git && git clone -q bare.git project 2>/dev/null && cd project && "
       "git commit -q --allow-empty -m first && git push -q origin HEAD:main");
    project = path("project").string();
    set_origin(origin);
    reset_login_env_cache();
    forges::reset_review_caches();
  }
  ~ForgeWorld() { forges::reset_review_caches(); }

  // Points origin at a forge-looking URL that git fetches from the bare
  // repository.
  void set_origin(const std::string& url) {
    sh("git remote set-url origin '" + url + "' && git config --global url.'" + path("bare.git").string() +
           "'.insteadOf '" + url + "'",
       "project");
  }

  void answers(const Json& list) { write("bin/forge-state.json", json::dump(Json{{"answers", list}})); }

  std::vector<Json> log() const {
    std::vector<Json> out;
    std::istringstream in(read_text(bin / "forge-log.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : log()) out.push_back(e["argv"].get<std::vector<std::string>>());
    return out;
  }

  void tea_login(const std::string& name, const std::string& url) {
    write("home/.config/tea/config.yml", "logins:\n  - name: " + name + "\n    url: " + url + "\n    token: secret\n");
  }

  fs::path home, bin;
  std::string project;
};

inline const std::string kHead = "0123456789abcdef0123456789abcdef01234567";

}  // namespace ondrel::testing
