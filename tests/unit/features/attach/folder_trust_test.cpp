#include "features/attach/folder_trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/json_read.hpp"
#include "features/attach/random_ids.hpp"
#include "support/eventually.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;
namespace fs = std::filesystem;

TEST(FolderTrust, MissingFileBecomesAPrivateFileWithTheFolderTrusted) {
  Sandbox sb;
  sb.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  sb.set_env("HOME", sb.mkdir("home").string());
  auto project = sb.mkdir("work");
  auto made = accept_claude_project_trust(project.string());
  ASSERT_TRUE(made) << made.error();
  const Json expected{{"hasCompletedOnboarding", true},
                      {"projects", {{project.string(), {{"hasTrustDialogAccepted", true}}}}}};
  EXPECT_EQ(sb.read("home/.claude.json"), expected.dump(2));
  EXPECT_EQ(mode_of(sb.path("home/.claude.json")), 0600u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(sb.path("home")), fs::directory_iterator()), 1);

  // Without HOME, or with the variable set empty, the bare name has no
  // folder to write in.
  sb.set_env("HOME", std::nullopt);
  EXPECT_EQ(accept_claude_project_trust(project.string()).error().sentence, "no parent");
  sb.set_env("HOME", sb.path("home").string());
  sb.set_env("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(accept_claude_project_trust(project.string()).error().sentence, "no parent");
  // The variable names the folder by its bytes, UTF-8 or not.
  for (const char* cfg : {"cfg", "cfg\xe9"}) {
    sb.set_env("CLAUDE_CONFIG_DIR", sb.mkdir(cfg).string());
    ASSERT_TRUE(accept_claude_project_trust(project.string())) << cfg;
    EXPECT_TRUE(fs::exists(sb.path(cfg) / ".claude.json")) << cfg;
  }
}

TEST(FolderTrust, EditsInPlaceAndKeepsWhatItDoesNotName) {
  Sandbox sb;
  auto real = sb.mkdir("real");
  fs::create_directory_symlink(real, sb.path("link"));
  const std::string link = sb.path("link").string();
  auto file = sb.write(".claude.json", R"({"z":1,"hasCompletedOnboarding":false,"projects":{")" + link +
                                           R"(":{"a":1,"hasTrustDialogAccepted":"no"},"/other":{}},"tail":[1]})");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(accept_project_trust_in(file, link));
  EXPECT_EQ(json::dump(Json::parse(sb.read(".claude.json"))),
            R"({"z":1,"hasCompletedOnboarding":false,"projects":{")" + link +
                R"(":{"a":1,"hasTrustDialogAccepted":true},"/other":{},")" + real.string() +
                R"(":{"hasTrustDialogAccepted":true}},"tail":[1]})");
  EXPECT_EQ(mode_of(file), 0644u);

  // Already right: not written again (a write would move the time set back).
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
  auto before = fs::last_write_time(file);
  ASSERT_TRUE(accept_project_trust_in(file, link));
  EXPECT_EQ(fs::last_write_time(file), before);

  // A folder that does not exist gets its given path only.
  ASSERT_TRUE(accept_project_trust_in(file, "/no/such/folder"));
  EXPECT_TRUE(Json::parse(sb.read(".claude.json"))["projects"]["/no/such/folder"]["hasTrustDialogAccepted"]);
}

TEST(FolderTrust, RefusesWhatItCannotEditAndLeavesTheFileAsItWas) {
  Sandbox sb;
  struct Case {
    const char* content;
    std::string error;  // empty: succeeds
  } cases[] = {
      {R"({"projects":[]})", "projects is not an object"},
      {"[1]", "~/.claude.json is not an object"},
      {R"({"projects":{"/p":"text"}})", ""},
      {"{\"k\":\"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto file = sb.write(".claude.json", c.content);
    auto r = accept_project_trust_in(file, "/p");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.content;
      EXPECT_EQ(Json::parse(sb.read(".claude.json"))["projects"]["/p"], "text");
    } else {
      EXPECT_EQ(r.error().sentence, c.error);
      EXPECT_EQ(sb.read(".claude.json"), c.content);
    }
  }
  auto bad = sb.write(".claude.json", "{oops");
  auto r = accept_project_trust_in(bad, "/p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sentence.starts_with("~/.claude.json: ")) << r.error();
  EXPECT_EQ(sb.read(".claude.json"), "{oops");
}

// A user file the system will not let be read or replaced keeps the
// system's sentence, with its code.
TEST(FolderTrust, SystemRefusalsCarryTheirCode) {
  Sandbox sb;
  struct Case {
    fs::path file;
    Failure failure;
  };
  std::vector<Case> cases = {
      {folder_never_there() / ".claude.json", {ErrorCode::missing, "No such file or directory"}}};
  if (auto shut = folder_not_writable(sb)) {
    cases.push_back({*shut / ".claude.json", {ErrorCode::permission_denied, "Permission denied"}});
    auto unreadable = sb.write("unreadable/.claude.json", "{}");
    fs::permissions(unreadable, fs::perms::none);
    cases.push_back({unreadable, {ErrorCode::permission_denied, "Permission denied"}});
  }
  cases.push_back({sb.mkdir("folder/.claude.json"), {ErrorCode::none, "Is a directory"}});
  for (const auto& c : cases) {
    auto r = accept_project_trust_in(c.file, "/p");
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error(), c.failure) << c.file;
  }
}

// The file is replaced at its own name: a link there becomes a file of its
// own, read through the link, and what it led to stays as it was.
TEST(FolderTrust, ALinkedUserFileIsReplacedAtItsName) {
  Sandbox sb;
  auto target = sb.write("dotfiles/claude.json", R"({"a":1})");
  fs::create_symlink(target, sb.path(".claude.json"));
  ASSERT_TRUE(accept_project_trust_in(sb.path(".claude.json"), "/p"));
  EXPECT_FALSE(fs::is_symlink(sb.path(".claude.json")));
  auto doc = Json::parse(sb.read(".claude.json"));
  EXPECT_EQ(doc["a"], 1);
  EXPECT_TRUE(doc["projects"]["/p"]["hasTrustDialogAccepted"]);
  EXPECT_EQ(sb.read("dotfiles/claude.json"), R"({"a":1})");
}

TEST(FolderTrust, ConcurrentCallsForManyFoldersLoseNone) {
  Sandbox sb;
  auto file = sb.write(".claude.json", "{}");
  std::vector<std::thread> calls;
  for (int i = 0; i < 4; ++i)
    calls.emplace_back([&, i] { EXPECT_TRUE(accept_project_trust_in(file, "/f" + std::to_string(i))); });
  for (auto& t : calls) t.join();
  auto projects = Json::parse(sb.read(".claude.json"))["projects"];
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(projects.contains("/f" + std::to_string(i))) << i;
}

TEST(RandomIds, TokensAreFreshHexAndWriteErrorsSayWhat) {
  auto a = random_token();
  auto b = random_token();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& t : {*a, *b}) {
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(write_error_text(EACCES), "write: Permission denied (os error 13)");
}
