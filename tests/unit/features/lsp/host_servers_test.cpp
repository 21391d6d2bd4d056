// A language server on a host: started, fed and read through the host file
// service (run locally over pipes in place of ssh), admitted by the host's
// own companion tool (the stand-in), and stopped with its project.
#include <gtest/gtest.h>

#include <condition_variable>

#include "features/code/save.hpp"
#include "features/lsp/documents.hpp"
#include "features/lsp/manager.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::lsp {
namespace {

using namespace ondrel::testing;
namespace fs = std::filesystem;

// Runs one language server session from start to stop on a temporary home folder: open a document,
// change it, ask for hover and definition, then stop the project. The calls are made on the test
// thread, while diagnostics come back through a sink that fills `events` under `mu`. The order
// matters, since the hover and definition positions refer to the changed text and not to the text
// first opened.
TEST(LspHostServers, DiagnosticsHoverAndDefinitionsThroughTheHostFileService) {
  TempHome h;
  h.write(".local/bin/.keep", "");
  fs::create_symlink(fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel", h.path(".local/bin/ondrel"));
  fs::create_symlink(fs::path(ONDREL_TEST_SOURCE_DIR) / "standins/rust-analyzer/rust-analyzer",
                     h.path(".local/bin/rust-analyzer"));
  h.write(".ondrel/standin-scenario.json", R"({"daemon_no_start": true})");
  std::string text = "fn helper() -> i32 { 1 }\nfn main() { let x: i32 = ERROR; helper(); }\n";
  h.write("src/proj/main.rs", text);
  LocalTransport t(h.home());
  // Not owned: the transport outlives the servers, stopped below.
  std::shared_ptr<HostFileService> files(&t.files(), [](HostFileService*) {});
  code::reset_save_probes();
  reset_manager_for_tests();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> events;
  EventSink sink = [&](std::string_view, const Json& payload) {
    // Events can arrive while the test thread sleeps in wait_for, so the list is filled under the
    // same mutex its predicates read it with.
    std::lock_guard lk(mu);
    events.push_back(payload);
    cv.notify_all();
  };
  const std::string cwd = h.path("src/proj");
  Json opened = open_document(files, kHost, cwd, "main.rs", text, sink);
  ASSERT_EQ(opened, (Json{{"state", "ready"}, {"lang", "Rust"}})) << opened.dump();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(90), [&] { return !events.empty(); }));
    EXPECT_EQ(events[0]["host"], kHost);
    EXPECT_EQ(events[0]["cwd"], cwd);
    EXPECT_EQ(events[0]["path"], "main.rs");
    ASSERT_EQ(events[0]["diagnostics"].size(), 1u);
    // `ERROR` begins at column 25 of the second line, counted from zero.
    EXPECT_EQ(events[0]["diagnostics"][0]["character"], 25);
  }
  change_document(kHost, cwd, "main.rs", "fn helper() -> i32 { 1 }\nfn main() { helper(); }\n");
  {
    std::unique_lock lk(mu);
    // The list is not cleared between steps, so the event for the change is the second entry.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(90), [&] { return events.size() >= 2; }));
    EXPECT_EQ(events[1]["diagnostics"], Json::array());
  }
  auto hover = hover_at(kHost, cwd, "main.rs", 1, 14);
  ASSERT_TRUE(hover) << hover.error();
  EXPECT_EQ(*hover, "```rust\nfn helper() -> i32\n```\n\n**helper** is a function.");
  auto def = definition_at(*files, kHost, cwd, "main.rs", 1, 14);
  ASSERT_TRUE(def) << def.error();
  EXPECT_EQ(*def, (Json{{"path", "main.rs"}, {"line", 0}, {"character", 3}}));

  stop_project(kHost, cwd);
  EXPECT_FALSE(server_for_file(kHost, cwd, "main.rs"));
}

}  // namespace
}  // namespace ondrel::lsp
