/*
 * Writes a worker's MCP config into a fresh sandbox and checks the file, its mode and the entry
 * the write leaves in the caller registry. That registry outlives each sandbox, so the tests
 * unregister the ids they used before they end. Refused ids must leave both the folder and the
 * registry as they were.
 */
#include "features/rights/worker_mcp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "features/caller/caller_registry.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using namespace ondrel::rights;

TEST(WorkerMcp, WritesThePrivateConfigAndRegistersTheWorker) {
  Sandbox sb;
  const std::string id = "ABCDEF-0123";
  auto path = write_worker_mcp_config(sb.root, "tok", 47731, id, std::string("beef-1"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, sb.path("worker-mcp-ABCDEF-0123.json"));
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(read_text(*path), R"({
  "mcpServers": {
    "cloud": {
      "type": "http",
      "url": "http://127.0.0.1:47731/agent/tok",
      "headers": {
        "X-WS-Session": "ABCDEF-0123"
      }
    }
  }
})");
  // Registration is a side effect of the write: nothing else in this test tells the registry about
  // the id or its starter.
  EXPECT_EQ(caller_registry().equipped_kind(id), CallerKind::worker);
  EXPECT_EQ(caller_registry().starter_of(id), "beef-1");

  // The same id as second id is no link.
  ASSERT_TRUE(write_worker_mcp_config(sb.root, "tok", 1, "aa-2", std::string("aa-2")));
  EXPECT_EQ(caller_registry().starter_of("aa-2"), std::nullopt);

  remove_worker_mcp_config(sb.root, id);
  EXPECT_FALSE(std::filesystem::exists(*path));
  remove_worker_mcp_config(sb.root, id);  // nothing there: silent
  caller_registry().unregister_session_caller(id);
  caller_registry().unregister_session_caller("aa-2");
}

// The mode is 0600 whatever the umask; a rename that fails answers the
// system's text and leaves the temporary file where it is.
TEST(WorkerMcp, PrivateWhateverTheUmaskAndAFailedRenameKeepsTheTemporaryFile) {
  Sandbox sb;
  // The mask 0277 takes the owner's write bit, so a file merely created with 0600 would end up
  // 0400. The second pass also replaces the file of the first.
  for (mode_t mask : {mode_t{022}, mode_t{0277}}) {
    const mode_t old_mask = ::umask(mask);
    auto path = write_worker_mcp_config(sb.root, "tok", 1, "cafe-1", std::nullopt);
    ::umask(old_mask);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(mode_of(*path), 0600u) << std::oct << mask;
  }
  // A folder with something in it holds the final name, so the temporary file gets written and
  // only the rename onto that name fails.
  sb.mkdir("worker-mcp-cafe-2.json/inside");
  auto failed = write_worker_mcp_config(sb.root, "tok", 1, "cafe-2", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sentence, std::strerror(EISDIR));
  EXPECT_EQ(mode_of(sb.path(".worker-mcp-cafe-2.json.tmp")), 0600u);
  caller_registry().unregister_session_caller("cafe-1");
  caller_registry().unregister_session_caller("cafe-2");
}

TEST(WorkerMcp, InvalidIdsWriteAndRemoveNothing) {
  Sandbox sb;
  // Empty, one character too long, a letter past f, and an underscore. The 64 letters f accepted
  // below fix the upper limit.
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("g1"), std::string("a_b")}) {
    auto w = write_worker_mcp_config(sb.root, "tok", 1, bad, std::nullopt);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().sentence, "invalid session id");
    EXPECT_FALSE(caller_registry().equipped_kind(bad));
  }
  EXPECT_TRUE(std::filesystem::is_empty(sb.root));
  ASSERT_TRUE(write_worker_mcp_config(sb.root, "tok", 1, std::string(64, 'f'), std::nullopt));
  // The file bears the very name the refused id would give, so its survival shows that removal
  // checks the id too.
  sb.write("worker-mcp-x_y.json", "{}");
  remove_worker_mcp_config(sb.root, "x_y");
  EXPECT_TRUE(std::filesystem::exists(sb.path("worker-mcp-x_y.json")));
  caller_registry().unregister_session_caller(std::string(64, 'f'));
}

}  // namespace
}  // namespace ondrel::testing
