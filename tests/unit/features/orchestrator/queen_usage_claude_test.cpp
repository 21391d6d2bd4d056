// The Orchestrator's usage read from a transcript that the real Claude Code wrote
// against the scripted model: an open question, a wake from the app, a
// hand-off and a compaction, read call by call as the file grows.
#include <gtest/gtest.h>

#include "base/places.hpp"
#include "base/process.hpp"
#include "features/hostfs/service.hpp"
#include "features/orchestrator/queen_usage.hpp"
#include "support/claude_rig.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

TEST(QueenUsageClaude, ReadsTheRealTranscriptAsItGrows) {
  HostFileService host_files;
  testing::Sandbox box;
  auto proj = box.mkdir("proj");
  // One scripted reply for each claude run below, in the same order: a question, the answer to a
  // wake, a hand-off, and the summary that the compaction asks for.
  Json turns = Json::array({
      Json{{"text", "I looked around.\n\nWhich should I start with?\n\n1. the docs\n2. the tests"},
           {"usage", {{"input_tokens", 1200}, {"cache_read_input_tokens", 300}}}},
      Json{{"text", "Noted, waiting for your choice."}},
      Json{{"text", "The hand-off is written to knowledge."}},
      Json{{"text", "Summary: the person asked for a look around; the hand-off is saved."}},
  });
  ONDREL_START_CLAUDE_RIG(rig, box.mkdir("rig"), turns.dump());
  const std::string id = "6b8f4d2b-3333-4444-8555-666677778888";
  // ASSERT macros need a function that returns nothing, so this lambda reports failure through
  // them and not through a result. The arguments go into a bash command line as they are, which is
  // why callers put their own quotes around the prompt.
  auto claude = [&](const std::string& args) {
    auto run = process::run(process::Command::argv("bash", {"-l", "-c", "claude -p " + args})
                                .in(proj.string())
                                .env("HOME", rig->home().string())
                                .env("CLAUDE_CODE_MAX_RETRIES", "1")
                                .unset("CLAUDE_CONFIG_DIR"),
                            {.time_limit = std::chrono::minutes(3)});
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->success()) << run->out << run->err;
  };
  // The reader runs in this process, so it needs the same home and the same absent config variable
  // as the child to find the transcript.
  box.set_env("HOME", rig->home().string());
  box.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
  // A start this far back makes every reply count as today's.
  const std::string since = "2000-01-01T00:00:00.000Z";
  auto usage = [&] {
    Json u = queen_usage_command(host_files, proj.string(), id, std::string("local"), since, std::nullopt);
    EXPECT_TRUE(u.is_object()) << u.dump();
    return u;
  };

  claude("'Look around.' --session-id " + id);
  Json u = usage();
  // Cached input counts too: 1200 + 300 = 1500.
  EXPECT_EQ(u["context_tokens"], 1500) << u.dump();
  // Only a lower bound, because output tokens are added to this total as well.
  EXPECT_GE(u["tokens_today"].get<uint64_t>(), 1500u);
  EXPECT_FALSE(u["asks_at"].is_null()) << u.dump();
  EXPECT_EQ(u["wakes_since_ask"], 0);

  claude("'Update from Ondrel\n- a worker finished' --resume " + id);
  u = usage();
  EXPECT_EQ(u["wakes_today"], 1) << u.dump();
  EXPECT_EQ(u["wakes_since_ask"], 1);
  // A wake and its answer leave the person's question open, even though that answer asks nothing.
  EXPECT_FALSE(u["asks_at"].is_null());

  claude("'Write your hand-off.' --resume " + id);
  u = usage();
  EXPECT_FALSE(u["handoff_at"].is_null()) << u.dump();
  EXPECT_TRUE(u["asks_at"].is_null());  // the person wrote, and the reply asks nothing
  // Compaction empties the context but must not lower the running totals, so the later value is
  // compared with this one.
  const uint64_t before = u["tokens"]["input"].get<uint64_t>();

  claude("/compact --resume " + id);
  u = usage();
  EXPECT_FALSE(u["compacted_at"].is_null()) << u.dump();
  EXPECT_EQ(u["context_tokens"], 0);
  EXPECT_GE(u["tokens"]["input"].get<uint64_t>(), before);
  // An id of the wrong form gives a JSON null, not an object.
  EXPECT_EQ(queen_usage_command(host_files, proj.string(), "not-an-id", std::nullopt, since, std::nullopt),
            Json(nullptr));
}

}  // namespace
}  // namespace ondrel
