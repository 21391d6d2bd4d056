#include "features/host_hygiene/workers.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/companion_test_support.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::host_hygiene {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::SshRig;
using testing::StandinWorld;
using testing::write_text;

// A retirement as the page receives it.
Json retire(const std::optional<std::string>& machine, const std::string& session, const std::vector<Keep>& keeps,
            std::optional<uint64_t> closed_at) {
  return write_record(retire_session_workers(machine, session, keeps, closed_at));
}

TEST(WorkerRules, SlugsTagsAndIds) {
  struct Slug {
    const char* role;
    const char* slug;
    const char* short_slug;
  };
  for (const auto& c : std::vector<Slug>{{"Code Reviewer!", "code-reviewer", "code-reviewer"},
                                         {"  --a__b--  ", "a-b", "a-b"},
                                         {"", "general", "general"},
                                         {"!!!", "general", "general"},
                                         // Lower case by the whole of Unicode: the Kelvin sign gives "k".
                                         {"\u212A\u00C9M", "k-m", "k-m"},
                                         {"abcdefghijklmnopqrstu-wxyz0123456789", "abcdefghijklmnopqrstu-wxyz012345",
                                          "abcdefghijklmnopqrstu"}}) {
    EXPECT_EQ(role_slug(c.role), c.slug) << c.role;
    EXPECT_EQ(short_role_slug(c.role), c.short_slug) << c.role;
  }
  EXPECT_EQ(role_tag("coder-sabcd2345"), "abcd2345");
  EXPECT_EQ(role_tag("coder-s-x-sabcd2345"), "abcd2345");
  for (const char* none : {"coder", "coder-sabcd1234", "coder-sabcd23456", "coder-sABCD2345"})
    EXPECT_FALSE(role_tag(none)) << none;

  EXPECT_TRUE(is_worker_id("wkr_" + std::string(36, 'a')));
  EXPECT_TRUE(is_worker_id("wkr_0"));
  for (const std::string& bad :
       {std::string("wkr_"), std::string("wkr_ABC"), "wkr_" + std::string(37, 'a'), std::string("wrk_abc")})
    EXPECT_FALSE(is_worker_id(bad)) << bad;

  auto tag = session_agent_tag(" s1 ");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag, session_agent_tag("s1"));
  EXPECT_NE(tag, session_agent_tag("s2"));
  EXPECT_EQ(tag->size(), 8u);
  EXPECT_EQ(tag->find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_FALSE(session_agent_tag("   "));
}

TEST(WorkerRules, KeepEntries) {
  const std::string tag = *session_agent_tag("S");
  Worker claude{"wkr_a", "claude-code", "reviewer-s" + tag, 0};
  Worker codex = claude;
  codex.host_app = "codex";
  Keep by_session{"CLAUDE", "Reviewer", "S"};
  EXPECT_TRUE(keep_matches(by_session, claude));
  EXPECT_FALSE(keep_matches(by_session, codex));
  EXPECT_TRUE(keep_matches({"some-new-agent", "Reviewer", "S"}, codex));  // unknown program: no condition

  Keep by_role{std::nullopt, "Code Reviewer!", std::nullopt};
  EXPECT_TRUE(keep_matches(by_role, {"wkr_b", "x", "code-reviewer", 0}));
  EXPECT_TRUE(keep_matches(by_role, {"wkr_b", "x", "code-reviewer-s" + tag, 0}));
  EXPECT_FALSE(keep_matches(by_role, {"wkr_b", "x", "code-reviewer-sshort", 0}));
  EXPECT_FALSE(keep_matches(by_role, {"wkr_b", "x", "coder", 0}));
}

TEST(WorkerRules, JanitorCandidateAndSessionSelection) {
  const uint64_t day = 86'400'000;
  Worker w{"wkr_a", "claude-code", "coder", 1000};
  EXPECT_FALSE(janitor_worker_candidate(1000 + day, day, {}, {}, w));
  EXPECT_TRUE(janitor_worker_candidate(1001 + day, day, {}, {}, w));
  EXPECT_FALSE(janitor_worker_candidate(5, day, {}, {}, w));  // a time after now counts as now
  Worker own = w;
  own.host_app = "ondrel";
  EXPECT_FALSE(janitor_worker_candidate(10 * day, day, {}, {}, own));
  const std::string tag = *session_agent_tag("open");
  Worker tagged{"wkr_b", "claude-code", "coder-s" + tag, 0};
  EXPECT_FALSE(janitor_worker_candidate(10 * day, day, {}, {tag}, tagged));
  EXPECT_FALSE(janitor_worker_candidate(10 * day, day, {{std::nullopt, "coder", std::nullopt}}, {}, w));

  std::vector<Worker> book = {{"wkr_1", "claude-code", "coder-s" + tag, 100},
                              {"wkr_2", "claude-code", "coder-s" + tag, 300},  // attached after the close
                              {"wkr_3", "ondrel", "coder-s" + tag, 100},
                              {"wkr_4", "codex", "coder-s" + tag, 100},
                              {"wkr_1", "claude-code", "coder-s" + tag, 100},
                              {"wkr_5", "claude-code", "coder", 100}};
  EXPECT_EQ(select_session_workers(book, tag, 200, {}), (std::vector<std::string>{"wkr_1", "wkr_4"}));
  EXPECT_EQ(select_session_workers(book, tag, 200, {{"codex", "coder", std::nullopt}}),
            std::vector<std::string>{"wkr_1"});
}

TEST(WorkerBook, ParsesTimesAndSkipsBadIds) {
  auto book = parse_worker_book(R"({"workers":[
    {"worker_id":"wkr_a","host_app":"codex","role":"r","last_attached":5,"registered_at":2},
    {"worker_id":"wkr_b","last_attached":-1,"registered_at":2},
    {"worker_id":"WKR_c"}, {"role":"r"}, 7]})");
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book[0].time, 5u);
  EXPECT_EQ(book[1].time, 2u);
  EXPECT_EQ(book[1].host_app, "");
  EXPECT_TRUE(parse_worker_book("not json").empty());
}

Json book_of(const std::vector<std::pair<std::string, std::string>>& workers, uint64_t time) {
  Json list = Json::array();
  for (const auto& [id, role] : workers)
    list.push_back(Json{{"worker_id", id}, {"host_app", "claude-code"}, {"role", role}, {"last_attached", time}});
  return Json{{"workers", list}};
}

TEST(RetireSession, ThisMachineThroughTheCompanionTool) {
  StandinWorld w;
  reset_worker_state_for_tests();
  const std::string tag = *session_agent_tag("closed-1");
  write_text(w.data / "cloud/workers.json",
             json::dump(book_of({{"wkr_a", "coder-s" + tag}, {"wkr_b", "coder-s" + tag}, {"wkr_other", "coder"}}, 10)));
  w.scenario(Json{{"retire_refuse", Json::array({"wkr_b"})}});
  Json r = retire(std::nullopt, "closed-1", {}, 100);
  EXPECT_EQ(r["retired"], Json::array({"wkr_a"}));
  EXPECT_EQ(r["failed"], 1);
  EXPECT_TRUE(r["skipped"].is_null());
  auto left = parse_worker_book(read_text(w.data / "cloud/workers.json"));
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].worker_id, "wkr_b");

  Json blank = retire(std::nullopt, "   ", {}, 100);
  EXPECT_EQ(blank["retired"], Json::array());
  EXPECT_EQ(blank["failed"], 0);
  EXPECT_TRUE(blank["skipped"].is_null());
  reset_worker_state_for_tests();
}

// A book this computer cannot read is the reason nothing was tried.
TEST(RetireSession, UnreadableLocalBookIsSkipped) {
  StandinWorld w;
  const struct {
    const char* name;
    std::function<void()> make;
    const char* skipped;
  } cases[] = {
      {"larger than a book", [&] { write_text(w.data / "cloud/workers.json", std::string(262145, ' ')); },
       "workers.json is larger than a book can be"},
      {"a folder", [&] { fs::create_directories(w.data / "cloud/workers.json"); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(w.data / "cloud/workers.json", ec);
    reset_worker_state_for_tests();
    c.make();
    Json r = retire(std::nullopt, "closed-1", {}, 100);
    EXPECT_EQ(r["skipped"], c.skipped);
    EXPECT_EQ(r["retired"], Json::array());
  }
  reset_worker_state_for_tests();
}

TEST(RetireSession, AToolWithoutRetireIsUnsupported) {
  StandinWorld w;
  reset_worker_state_for_tests();
  const std::string tag = *session_agent_tag("c2");
  write_text(w.data / "cloud/workers.json", json::dump(book_of({{"wkr_a", "coder-s" + tag}}, 10)));
  w.scenario(Json{{"no_worker_retire", true}});
  for (int i = 0; i < 2; ++i) {
    Json r = retire("local", "c2", {}, 100);
    EXPECT_EQ(r["skipped"], "unsupported");
    EXPECT_EQ(r["failed"], 0);
  }
  EXPECT_EQ(parse_worker_book(read_text(w.data / "cloud/workers.json")).size(), 1u);
  reset_worker_state_for_tests();
}

TEST(RetireSession, OnAHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  reset_worker_state_for_tests();
  std::string standin = (fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
  const std::string tag = *session_agent_tag("h1");
  rig->host_bash(
      "mkdir -p ~/.local/bin ~/.local/share/ondrel/cloud && cp '" + standin +
      "' ~/.local/bin/ondrel && rm -rf ~/.ondrel && cat > ~/.local/share/ondrel/cloud/workers.json <<'EOF'\n" +
      json::dump(book_of({{"wkr_a", "coder-s" + tag}, {"wkr_b", "tester-s" + tag}, {"wkr_c", "coder"}}, 10)) + "\nEOF");
  Json r = retire(std::string(SshRig::kAlias), "h1", {{std::nullopt, "Tester", std::nullopt}}, 100);
  EXPECT_EQ(r["retired"], Json::array({"wkr_a"}));
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(rig->host_bash("grep -o 'wkr_[a-z]*' ~/.local/share/ondrel/cloud/workers.json | tr '\\n' ' '"),
            "wkr_b wkr_c ");

  EXPECT_EQ(retire(std::string("-bad"), "h1", {}, 100)["skipped"], "invalid host");
  rig->host_bash("rm -rf ~/.local/bin/ondrel ~/.local/share/ondrel");
}

TEST(RetireAnswer, HostOutput) {
  auto a = read_retire_answer("@@ok wkr_a\n  @@fail wkr_b gone away\n", {"wkr_a", "wkr_b", "wkr_c"});
  ASSERT_EQ(a.failed.size(), 2u);
  EXPECT_EQ(a.failed[0], (std::pair<std::string, std::string>{"wkr_b", "gone away"}));
  EXPECT_EQ(a.failed[1], (std::pair<std::string, std::string>{"wkr_c", "no answer"}));
  auto l = read_host_listing("junk\n@@retire\n@@book\n{\"workers\":[]}");
  EXPECT_TRUE(l.can_retire);
  EXPECT_EQ(l.book, "{\"workers\":[]}");
  EXPECT_FALSE(read_host_listing("@@book\n").can_retire);
  EXPECT_EQ(clean_reason("  a\nb\x7f" + std::string(200, 'c'), 80), "ab" + std::string(78, 'c'));
}

}  // namespace
}  // namespace ondrel::host_hygiene
