/*
 * Sends the rewind commands through a Dispatcher and checks their answers. One test follows a
 * session through refused arguments, a saved point, going back, undoing and forgetting; the steps
 * build on each other, so the point must be saved before the restore, and the restore's answer
 * supplies the number for the undo.
 */
#include <gtest/gtest.h>

#include "app_api/dispatch.hpp"
#include "features/rewind/points.hpp"
#include "features/rewind/rewind_fixture.hpp"
#include "support/command_call.hpp"

namespace ondrel::rewind {
// Declared by hand, outside the unnamed namespace, so that it names the real function; inside it,
// this would be a different one with no definition.
void register_commands(Dispatcher&);
namespace {

using testing::call_command;
using testing::RewindSandbox;

TEST(RewindCommands, CheckArgumentsHostsAndAnswerThroughTheBlockingWork) {
  RewindSandbox box;
  box.git("echo a > a.txt && git add a.txt && git commit -qm one && echo b > a.txt");
  Dispatcher d;
  register_commands(d);
  EXPECT_EQ(call_command(d, "rewind_points", {{"id", "s1"}}).text, "[]");
  // Going back works only here: any host that is not empty is refused.
  for (const char* cmd : {"rewind_preview", "rewind_restore"})
    for (const char* host : {"h1", "a b", " "})
      EXPECT_EQ(call_command(d, cmd, {{"id", "s1"}, {"n", 1}, {"op", "efh-1"}, {"host", host}}).text,
                "Going back is only available for folders on this computer for now.")
          << cmd << " " << host;
  // Refused are a negative number, a fraction, 2^32 (one past the largest unsigned 32-bit value)
  // and a number written as text.
  for (Json n : {Json(-1), Json(1.5), Json(4294967296LL), Json("1")}) {
    auto bad = call_command(d, "rewind_restore", {{"id", "s1"}, {"n", n}, {"op", "efh-1"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.text.starts_with("invalid args `n` for command `rewind_restore`")) << bad.text;
  }
  // "", null and no host all mean this computer.
  for (Json body : {Json{{"id", "s1"}, {"n", 1}, {"op", "efh-2"}, {"host", ""}},
                    Json{{"id", "s1"}, {"n", 1}, {"op", "efh-2"}, {"host", nullptr}},
                    Json{{"id", "s1"}, {"n", 1}, {"op", "efh-2"}}})
    EXPECT_EQ(call_command(d, "rewind_preview", body).text, "There is nothing to go back to yet.");

  save_turn_point_now(std::nullopt, "s1", box.repo.string());
  auto points = call_command(d, "rewind_points", {{"id", "s1"}}).value();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["n"], 1);
  // The point holds the uncommitted b, not the committed a, so going back from c has to give b.
  box.git("echo c > a.txt");
  auto back = call_command(d, "rewind_restore", {{"id", "s1"}, {"n", 1}, {"op", "efh-3"}});
  ASSERT_TRUE(back.ok) << back.text;
  EXPECT_EQ(box.file("a.txt"), "b\n");
  // Undo never refuses on account of a host: one sent along is ignored.
  auto undo = call_command(d, "rewind_undo",
                           {{"id", "s1"}, {"k", back.value()["undo"]}, {"op", "efh-4"}, {"host", "box"}});
  ASSERT_TRUE(undo.ok) << undo.text;
  EXPECT_EQ(box.file("a.txt"), "c\n");
  EXPECT_EQ(call_command(d, "rewind_undo", {{"id", "s1"}, {"k", 99}, {"op", "efh-5"}, {"host", nullptr}}).text,
            "This point is no longer kept.");
  // efh-4 has finished, so there is nothing left to cancel.
  EXPECT_EQ(call_command(d, "rewind_cancel", {{"op", "efh-4"}}).text, "false");
  EXPECT_EQ(call_command(d, "rewind_forget", {{"id", "s1"}}).text, "null");
  EXPECT_EQ(call_command(d, "rewind_points", {{"id", "s1"}}).text, "[]");
  EXPECT_EQ(call_command(d, "rewind_points", {{"id", "a/b"}}).text, "bad session id");
}

}  // namespace
}  // namespace ondrel::rewind
