/*
 * Checks the body of a plan, first as JSON that is read and written back, then against the rules
 * it must meet before it is published. The reader is strict about keys and types but accepts text
 * of any content. The publishing check covers content: lengths, control characters, part names and
 * ids. It answers with one message, which names the part at fault where that part has a usable
 * name. Its tests each spoil one thing in a valid plan.
 */
#include "records/plan_bodies.hpp"

#include <gtest/gtest.h>

#include "support/records_test_support.hpp"

namespace ondrel {
namespace {

using testing::RecordCase;

// An unknown key is an error in a plan, not dropped, and the message lists the keys in declaration
// order, so a new or moved field changes this text.
#define PLAN_KEYS "expected one of `title`, `goal`, `decisions`, `sessions`"
#define PART_KEYS "expected one of `slot`, `role`, `brief`, `folder`, `task_id`, `worker_id`"

TEST(PlanBodies, Read) {
  // Decisions that are absent or null are left out when written, while an empty list is kept as
  // []. In a session an absent folder is written as null, but absent ids are omitted. With two
  // unknown keys only the first, schema, is reported. The array form must be complete, with null
  // holding the place of decisions.
  const RecordCase cases[] = {
      {R"({"title":"t","goal":"g","sessions":[]})", R"({"title":"t","goal":"g","sessions":[]})"},
      {R"({"title":"t","goal":"g","decisions":null,"sessions":[]})", R"({"title":"t","goal":"g","sessions":[]})"},
      {R"({"title":"t","goal":"g","decisions":[],"sessions":[]})",
       R"({"title":"t","goal":"g","decisions":[],"sessions":[]})"},
      {R"({"title":"t","goal":"g","sessions":[{"slot":"a","role":"dev","brief":"b"}]})",
       R"({"title":"t","goal":"g","sessions":[{"slot":"a","role":"dev","brief":"b","folder":null}]})"},
      {R"({"title":"t","goal":"g","sessions":[{"slot":"a","role":"r","brief":"b","folder":"/f","task_id":"7","worker_id":"w"}]})",
       R"({"title":"t","goal":"g","sessions":[{"slot":"a","role":"r","brief":"b","folder":"/f","task_id":"7","worker_id":"w"}]})"},
      {R"({"title":"t","goal":"g"})", "missing field `sessions`"},
      {R"({"title":"t","goal":"g","sessions":null})", "invalid type: null, expected a sequence"},
      {R"({"title":"t","goal":"g","sessions":[],"schema":1,"version":2})", "unknown field `schema`, " PLAN_KEYS},
      {R"({"title":"t","goal":"g","sessions":[{"slot":"a","role":"r","brief":"b","label":"L"}]})",
       "unknown field `label`, " PART_KEYS},
      {R"({"title":"t","goal":"g","sessions":[{"slot":1,"role":"r","brief":"b"}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"title":"t","title":"t","goal":"g","sessions":[]})", "duplicate field `title`"},
      {R"(["t","g",null,[]])", R"({"title":"t","goal":"g","sessions":[]})"},
      {R"(["t","g",null])", "invalid length 3, expected struct PlanBodyV1 with 4 elements"},
      {R"(["t","g",null,[["a","r"]]])", "invalid length 2, expected struct PlanBodySession with 6 elements"},
  };
  testing::expect_reads<PlanBodyV1>(cases);
}

// The three empty values are the folder, the task id and the worker id, so the part is valid
// without them.
PlanBodySession part(std::string slot) { return {std::move(slot), "dev", "Do the work.", {}, {}, {}}; }

TEST(PlanBodies, ChecksBeforePublishing) {
  // Session 0 is api and session 1 is web; the expected messages below name the part by these
  // slots.
  auto base = [] { return PlanBodyV1{"Ship it", "Make it work.", std::nullopt, {part("api"), part("web")}}; };
  struct {
    const char* what;
    // Goals may hold line breaks and tabs but not a carriage return; titles may not even hold a
    // tab. A missing role and an unacceptable one have different messages. A slot fails when it is
    // repeated, has capitals, is longer than 32 or is the word "all". A decision id needs
    // something after "dec-".
    void (*change)(PlanBodyV1&);
    const char* want;  // empty: passes
  } cases[] = {
      {"plain", [](PlanBodyV1&) {}, ""},
      {"blank title", [](PlanBodyV1& b) { b.title = " \t"; }, "Not delivered: the plan needs a title."},
      {"long title", [](PlanBodyV1& b) { b.title = std::string(201, 'x'); },
       "Not delivered: the title is longer than 200 characters or holds characters Ondrel does not take."},
      {"200 wide characters",
       [](PlanBodyV1& b) {
         b.title.clear();
         // Each of these characters takes two bytes, so the title is 400 bytes long and passes
         // only because the limit of 200 counts characters.
         for (int i = 0; i < 200; ++i) b.title += "\xC3\xA9";
       },
       ""},
      // Blank is Unicode white space only: a byte-order mark is a character.
      {"title of no-break and ideographic spaces", [](PlanBodyV1& b) { b.title = "\xC2\xA0\xE3\x80\x80"; },
       "Not delivered: the plan needs a title."},
      {"title of a byte-order mark", [](PlanBodyV1& b) { b.title = "\xEF\xBB\xBF"; }, ""},
      {"goal of a byte-order mark between spaces", [](PlanBodyV1& b) { b.goal = " \xEF\xBB\xBF "; }, ""},
      {"role and brief of a byte-order mark",
       [](PlanBodyV1& b) {
         // A byte-order mark is not white space, so it is enough to keep a role or brief from
         // being blank.
         b.sessions[0].role = "\xEF\xBB\xBF";
         b.sessions[0].brief = "\xEF\xBB\xBF";
       },
       ""},
      {"tab in title", [](PlanBodyV1& b) { b.title = "a\tb"; },
       "Not delivered: the title is longer than 200 characters or holds characters Ondrel does not take."},
      // Only control characters are refused here; direction marks and
      // zero-width characters are the page's to refuse.
      {"direction mark in title",
       [](PlanBodyV1& b) {
         // The literal is split because a hex escape takes in every hex digit that follows, and b
         // is one; joined, it would become part of the last escape.
         b.title =
             "a\xE2\x80\xAE"
             "b";
       },
       ""},
      {"DEL in title", [](PlanBodyV1& b) { b.title = "a\x7F"; },
       "Not delivered: the title is longer than 200 characters or holds characters Ondrel does not take."},
      {"C1 control in brief", [](PlanBodyV1& b) { b.sessions[1].brief = "a\xC2\x85"; },
       "Not delivered: the part web is empty, too long or holds characters Ondrel does not take."},
      {"goal with line breaks", [](PlanBodyV1& b) { b.goal = "one\ntwo\tthree"; }, ""},
      {"goal of 4001 characters", [](PlanBodyV1& b) { b.goal = std::string(4001, 'g'); },
       "Not delivered: the goal is empty, too long or holds characters Ondrel does not take."},
      {"goal over 16000 bytes",
       [](PlanBodyV1& b) {
         b.goal.clear();
         // Four bytes each, so 4000 of them come to 16000 bytes; the x added below makes 16001
         // bytes and 4001 characters.
         for (int i = 0; i < 4000; ++i) b.goal += "\xF0\x9F\x98\x80";
         b.goal += "x";
       },
       "Not delivered: the goal is empty, too long or holds characters Ondrel does not take."},
      {"goal with zero-width space and byte-order mark", [](PlanBodyV1& b) { b.goal = "a\xE2\x80\x8B\xEF\xBB\xBF"; },
       ""},
      {"goal with carriage return", [](PlanBodyV1& b) { b.goal = "a\r\nb"; },
       "Not delivered: the goal is empty, too long or holds characters Ondrel does not take."},
      {"goal with invalid UTF-8", [](PlanBodyV1& b) { b.goal = "a\xFF"; },
       "Not delivered: the goal is empty, too long or holds characters Ondrel does not take."},
      {"33 parts",
       [](PlanBodyV1& b) {
         b.sessions.clear();
         // The slots p0 to p32 are distinct and valid, so nothing but their number can fail the
         // plan.
         for (int i = 0; i < 33; ++i) b.sessions.push_back(part("p" + std::to_string(i)));
       },
       "Not delivered: a plan names at most 32 sessions."},
      {"slot all", [](PlanBodyV1& b) { b.sessions[1].slot = "all"; },
       "Not delivered: a part has no valid name of its own."},
      {"slot twice", [](PlanBodyV1& b) { b.sessions[1].slot = "api"; },
       "Not delivered: a part has no valid name of its own."},
      {"slot upper case", [](PlanBodyV1& b) { b.sessions[0].slot = "API"; },
       "Not delivered: a part has no valid name of its own."},
      {"slot of 33", [](PlanBodyV1& b) { b.sessions[0].slot = std::string(33, 'a'); },
       "Not delivered: a part has no valid name of its own."},
      {"blank brief", [](PlanBodyV1& b) { b.sessions[1].brief = "  "; },
       "Not delivered: the part web is empty, too long or holds characters Ondrel does not take."},
      {"brief of 8001", [](PlanBodyV1& b) { b.sessions[1].brief = std::string(8001, 'b'); },
       "Not delivered: the part web is empty, too long or holds characters Ondrel does not take."},
      {"blank role", [](PlanBodyV1& b) { b.sessions[0].role = ""; }, "Not delivered: the part api needs a role."},
      {"role with line break", [](PlanBodyV1& b) { b.sessions[0].role = "dev\n"; },
       "Not delivered: the part api has a role Ondrel does not take."},
      {"role of 65", [](PlanBodyV1& b) { b.sessions[0].role = std::string(65, 'r'); },
       "Not delivered: the part api has a role Ondrel does not take."},
      {"folder of 513", [](PlanBodyV1& b) { b.sessions[0].folder = std::string(513, 'f'); },
       "Not delivered: the part api has a folder Ondrel does not take."},
      {"folder with control", [](PlanBodyV1& b) { b.sessions[0].folder = "/a\x01"; },
       "Not delivered: the part api has a folder Ondrel does not take."},
      {"ids",
       [](PlanBodyV1& b) {
         // Colons, dots, dashes, underscores and capitals or digits aside, a space is not
         // accepted, as the worker id in the next row shows. An empty id is refused as well,
         // unlike an absent one.
         b.sessions[0].task_id = "task:7.a-b_c";
         b.sessions[0].worker_id = "w1";
       },
       ""},
      {"worker id with space", [](PlanBodyV1& b) { b.sessions[0].worker_id = "w 1"; },
       "Not delivered: the part api names a session Ondrel cannot send it to."},
      {"empty task id", [](PlanBodyV1& b) { b.sessions[0].task_id = ""; },
       "Not delivered: the part api names a session Ondrel cannot send it to."},
      {"decisions", [](PlanBodyV1& b) { b.decisions = std::vector<std::string>{"dec-1", "dec-A-b"}; }, ""},
      {"bad decision", [](PlanBodyV1& b) { b.decisions = std::vector<std::string>{"dec-1", "dec_2"}; },
       "Not delivered: the plan names a decision Ondrel does not take."},
      {"empty decision id", [](PlanBodyV1& b) { b.decisions = std::vector<std::string>{"dec-"}; },
       "Not delivered: the plan names a decision Ondrel does not take."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = base();
    // The change works on this row's own copy, so rows may come in any order.
    c.change(body);
    auto r = check_plan_body(body);
    // The whole message is compared, so the wording and the part it names are both fixed.
    EXPECT_EQ(r ? std::string() : r.error(), c.want);
  }
}

}  // namespace
}  // namespace ondrel
