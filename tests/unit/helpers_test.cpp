// Name/path, record and parallel helpers, and the shared record writers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "features/hostfs/name_path_helpers.hpp"
#include "base/parallel.hpp"
#include "records/record_helpers.hpp"
#include "records/shared_records.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

TEST(NamePathHelpers, FiltersMatchesAndCandidates) {
  EXPECT_EQ(keep_safe_aliases({"box", "a.b_c", "me@box", "local", "-oX", "", "a b", "h:22", "h\u00f6", "box",
                               std::string(128, 'a'), std::string(129, 'a')}),
            (std::vector<std::string>{"box", "a.b_c", "me@box", "local", "box", std::string(128, 'a')}));
  EXPECT_TRUE(path_matches_name("main.rs", "main.rs"));
  EXPECT_TRUE(path_matches_name("main.rs", "src/main.rs"));
  EXPECT_FALSE(path_matches_name("main.rs", "src/Main.rs"));
  EXPECT_FALSE(path_matches_name("main", "src/main.rs"));
  EXPECT_TRUE(path_matches_name("src/main.rs", "src/main.rs"));
  EXPECT_FALSE(path_matches_name("src/main.rs", "a/src/main.rs"));

  ondrel::testing::Sandbox sb;
  const fs::path& dir = sb.root;
  fs::resize_file((std::ofstream(dir / "exact") << "", dir / "exact"), kLargeFileBytes);
  std::ofstream(dir / "big").close();
  fs::resize_file(dir / "big", kLargeFileBytes + 1);
  fs::create_symlink(dir / "big", dir / "link");
  EXPECT_FALSE(is_large_file(dir.string(), "exact"));
  EXPECT_TRUE(is_large_file(dir.string(), "big"));
  EXPECT_TRUE(is_large_file("/ignored", (dir / "big").string()));
  EXPECT_FALSE(is_large_file(dir.string(), "link"));
  EXPECT_FALSE(is_large_file(dir.string(), "missing"));
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(with_modified_time((dir / "link").string()));
  EXPECT_FALSE(with_modified_time((dir / "dangling").string()));

  EXPECT_EQ(archive_folders({"/a", "rel", "", "/b/"}), (std::vector<std::string>{"/a/archives", "/b/archives"}));
  EXPECT_EQ(daemon_socket_candidates({"rel", "/d"}), (std::vector<std::string>{"rel/daemon.sock", "/d/daemon.sock"}));
  EXPECT_EQ(transcript_candidates("/h/", {{"p1", true}, {"f", false}, {"p2", true}}, "id"),
            (std::vector<std::string>{"/h//p1/id.jsonl", "/h//p2/id.jsonl"}));
  EXPECT_EQ(exclude_pathspecs({"a*b"}), (std::vector<std::string>{":(exclude,literal)a*b"}));
}

TEST(RecordHelpers, ListsEntriesAndVersionLines) {
  NameValues env{{"TERM", "x"}, {"PATH", "/b"}, {"COLORTERM", "y"}, {"HOME", "/h"}, {"TERM_PROGRAM", "z"},
                 {"TERMINFO", "t"}, {"term", "keep"}, {"TERM", "again"}};
  EXPECT_EQ(strip_terminal_env(env), (NameValues{{"PATH", "/b"}, {"HOME", "/h"}, {"TERMINFO", "t"}, {"term", "keep"}}));
  EXPECT_EQ(strip_lead_header({{"X-Cloud-Lead", "1"}, {"x-cloud-leader", "2"}, {"a", "3"}}),
            (NameValues{{"x-cloud-leader", "2"}, {"a", "3"}}));
  EXPECT_TRUE(env_has_ws_build({{"ONDREL_WS_BUILD", ""}}));
  EXPECT_FALSE(env_has_ws_build({{"ondrel_ws_build", "1"}}));
  EXPECT_FALSE(env_has_ws_build({}));

  auto marked = mark_listed_entries({Json{{"p", "a"}, {"u", false}}, Json{{"p", 1}}, Json("a"), Json{{"p", "b"}}},
                                    {"1", "a", "b"});
  EXPECT_EQ(Json(marked).dump(), R"([{"p":"a","u":true},{"p":1},"a",{"p":"b","u":true}])");

  EXPECT_TRUE(app_server_entries({}).empty());
  auto e = app_server_entries({{"ws", "/bin/ws", {}, {}}});
  EXPECT_EQ(e[0].dump(),
            R"({"agent":"app","scope":"app","name":"ws","file":"","transport":"stdio","command":"/bin/ws","args":[],)"
            R"("url":"","env":[],"headers":[],"enabled":true,"editable":false,"lock":null,"plugin":null,"roles":null})");

  EXPECT_EQ(claude_version_line("2.0.1 (Claude Code)\n"), "2.0.1 (Claude Code)");
  EXPECT_EQ(claude_version_line("CLAUDE code\r\n"), "CLAUDE code");
  EXPECT_EQ(claude_version_line("\n   1.2.3  \nlater"), "1.2.3");
  EXPECT_EQ(claude_version_line("usage: x\n"), std::nullopt);
  EXPECT_EQ(claude_version_line(""), std::nullopt);
}

TEST(Parallel, StopsReadersAndCollections) {
  std::atomic<int> stopped = 0;
  auto none = spawn_server_stops({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto stops = spawn_server_stops({[&] { ++stopped; }, [] { throw std::runtime_error("x"); }, [&] { ++stopped; }});
  ASSERT_TRUE(stops);
  ASSERT_EQ(stops->size(), 3u);
  std::vector<bool> ends;
  for (auto& h : *stops) ends.push_back(h.join());
  EXPECT_EQ(ends, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(stopped, 2);

  using Bus = std::expected<int, std::string>;
  std::vector<ThreadHandle<Bus>> readers;
  readers.push_back(*spawn_thread([]() -> Bus { return 1; }));
  readers.push_back(*spawn_thread([]() -> Bus { throw std::runtime_error("boom"); }));
  readers.push_back(*spawn_thread([]() -> Bus { return std::unexpected(std::string("down")); }));
  auto bus = join_bus_readers(std::move(readers));
  ASSERT_EQ(bus.size(), 3u);
  EXPECT_EQ(bus[0], 1);
  EXPECT_EQ(bus[1], std::unexpected(std::string("the read panicked")));
  EXPECT_EQ(bus[2], std::unexpected(std::string("down")));

  std::vector<ThreadHandle<std::optional<int>>> records;
  records.push_back(*spawn_thread([]() -> std::optional<int> { return 1; }));
  records.push_back(*spawn_thread([]() -> std::optional<int> { return std::nullopt; }));
  records.push_back(*spawn_thread([]() -> std::optional<int> { throw 1; }));
  records.push_back(*spawn_thread([]() -> std::optional<int> { return 4; }));
  EXPECT_EQ(collect_reader_results(std::move(records)), (std::vector<int>{1, 4}));
  EXPECT_TRUE(collect_reader_results(std::vector<ThreadHandle<std::optional<int>>>{}).empty());
}

TEST(SharedRecords, KeysInOrder) {
  RemoteLinkState link;
  link.up = true;
  link.since_ms = 5;
  EXPECT_EQ(link.to_json().dump(),
            R"({"up":true,"reconnecting":false,"error":null,"since_ms":5,"rtt_ms":null,"home":null})");
  AgentStartAnswer started{7, std::nullopt};
  EXPECT_EQ(started.to_json().dump(), R"({"pid":7,"agent_session_id":null})");
  OndrelAttachAnswer a;
  a.mode = "full";
  auto j = a.to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "mode", "mode_why", "session_id", "mcp", "hooks", "governor",
                                            "proxy", "calls", "drift"}));
  EXPECT_EQ(j["proxy"].dump(), R"({"on":false,"value":"","why":"","retry":false})");
}
