/*
 * Drives the landing status parser with JSON texts and checks either the Snapshot it builds or the
 * sentence it fails with. Input goes in as raw text where the exact bytes matter, such as repeated
 * keys or 1e400, and as a dumped Json elsewhere. The cases separate two levels of strictness: a
 * wrong outer shape fails the whole document, while a bad queue item, landed record or claim is
 * dropped by itself. The later tests turn a Snapshot into its JSON form and back, and check the
 * text, url and file helpers.
 */
#include "features/landing/landing_status.hpp"

#include <gtest/gtest.h>

#include "../../support/sandbox.hpp"

namespace ondrel::landing {
namespace {

const std::string kNotValid = "The Landing status is not valid.";

// Folds both outcomes into one string, so a table row can hold "ok" or the expected sentence in
// the same column.
std::string error_of(std::string_view bytes) {
  auto r = parse_landing_status(bytes);
  return r ? std::string("ok") : r.error();
}

// The value is dumped first so that it passes through the byte parser. A failed parse is recorded
// without ending the test, and the caller then gets an empty Snapshot, so projects[0] exists just
// when the parse worked.
Snapshot parse_ok(const Json& doc) {
  auto r = parse_landing_status(json::dump(doc));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : Snapshot{};
}

// `v` has to be written as a non-negative integer: -1 and 1.0 are not valid at all, while 0 and 2
// are read and get the version sentence that names them. A repeated key fails the document at the
// top level, in a project and in `today`.
TEST(LandingStatus, WholeFileFailuresGiveTheirSentence) {
  const std::pair<std::string, std::string> cases[] = {
      {"", kNotValid},
      {"null", kNotValid},
      {"[]", kNotValid},
      {R"({"v":1} x)", kNotValid},
      {R"({"v":1,"mode":null})", kNotValid},
      {R"({"v":-1})", kNotValid},
      {R"({"v":1.0})", kNotValid},
      {R"({"version":1})", kNotValid},
      {R"({"v":1,"v":1})", kNotValid},
      {R"({"v":1,"projects":[{"name":"a","name":"b"}]})", kNotValid},
      {R"({"v":1,"projects":[{"today":{"landed":1,"landed":2}}]})", kNotValid},
      {R"({"v":1,"projects":[{"today":{"landed":-1}}]})", kNotValid},
      {R"({"v":1,"projects":[5]})", kNotValid},
      {R"({"v":1,"projects":[{"queue":{}}]})", kNotValid},
      {R"({"v":2})", "The Landing status has version 2, this app reads version 1: update Ondrel Code."},
      {R"({"v":0})", "The Landing status has version 0, this app reads version 1: update Ondrel Code."},
      // A key repeated inside a queue item is the item's business.
      {R"({"v":1,"projects":[{"queue":[{"number":1,"number":2,"state":"waiting"}]}]})", "ok"},
      {"{\"v\":1}  \n", "ok"},
      {"\xEF\xBB\xBF{\"v\":1}", kNotValid},
      // A number past a 64-bit float is still a number of the kind it was
      // written as: ignored under a key nobody reads, wrong where a count,
      // a text or an object belongs.
      {R"({"v":1,"x":1e400,"y":[-2E+999],"z":)" + std::string(400, '9') + "}", "ok"},
      {R"({"v":1,"x":"1e400 \"2e999"})", "ok"},
      {R"({"v":1e400})", kNotValid},
      {R"({"v":1,"mode":1e400})", kNotValid},
      {R"({"v":1,"projects":[{"today":1e400}]})", kNotValid},
      {R"({"v":1,"projects":[{"today":{"landed":1e400}}]})", kNotValid},
      {R"({"v":1,"x":1e400,)", kNotValid},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(error_of(doc), want) << doc;
}

TEST(LandingStatus, SizeCapIsExactlyOneMebibyte) {
  // The seven bytes of the document are padded with kStatusCap - 7 spaces. Trailing spaces parse,
  // so the length alone decides: kStatusCap bytes pass and one more fails.
  std::string doc = R"({"v":1})";
  std::string exact = doc + std::string(kStatusCap - doc.size(), ' ');
  EXPECT_EQ(error_of(exact), "ok");
  EXPECT_EQ(error_of(exact + " "), "The Landing status is too large to read.");
}

TEST(LandingStatus, TopLevelAndFrozen) {
  Snapshot s = parse_ok({{"v", 1}});
  EXPECT_TRUE(s.projects.empty());
  EXPECT_EQ(s.mode, "");
  EXPECT_FALSE(s.frozen);
  // An object is enough to freeze, even an empty one; its source then falls back to "local".
  s = parse_ok({{"v", 1}, {"frozen", Json::object()}});
  ASSERT_TRUE(s.frozen);
  EXPECT_EQ(s.frozen->source, "local");
  EXPECT_FALSE(s.frozen->since || s.frozen->reason || s.frozen->generation);
  // A `frozen` of another type counts as not frozen and leaves the document valid, unlike a `mode`
  // of null, which fails it.
  for (Json f : {Json(true), Json("x"), Json(nullptr)}) EXPECT_FALSE(parse_ok({{"v", 1}, {"frozen", f}}).frozen);
  // The source is matched with its case, so "Cloud" falls back to "local".
  EXPECT_EQ(parse_ok({{"v", 1}, {"frozen", {{"source", "Cloud"}}}}).frozen->source, "local");
  EXPECT_EQ(parse_ok({{"v", 1}, {"frozen", {{"source", "cloud"}, {"generation", 4}}}}).frozen->generation, 4u);
}

TEST(LandingStatus, QueueItemsAreCheckedDroppedAndSorted) {
  // Of these eight raw items three survive: 9, 4 and 7. The others fall out for a state spelled
  // "Landed", a number written 3.0, a number below zero, a missing state and a value that is no
  // object.
  Json queue = Json::array({
      {{"number", 9}, {"state", "waiting"}, {"position", 2}, {"title", "a\tb\nc"}, {"head_sha", "abcdef0"}},
      {{"number", 4}, {"state", "checking"}, {"branch", ""}, {"source_branch", "x"}, {"head_sha", "abcdeg0"}},
      {{"number", 7},
       {"state", "landing"},
       {"position", 1},
       {"source_branch", "feat"},
       {"head_sha", "ABCDEF12"},
       {"web_url", "https://forge/x/1"}},
      {{"number", 3}, {"state", "Landed"}},
      {{"number", 3.0}, {"state", "waiting"}},
      {{"number", -3}, {"state", "waiting"}},
      {{"number", 5}},
      "not an object",
  });
  Snapshot s = parse_ok({{"v", 1}, {"projects", {{{"name", "p"}, {"queue", queue}}}}});
  ASSERT_EQ(s.projects.size(), 1u);
  const auto& q = s.projects[0].queue;
  ASSERT_EQ(q.size(), 3u);
  // Items are ordered by position, those without one last: 7 (position 1), 9 (position 2), then 4,
  // although the input has 9, 4, 7.
  EXPECT_EQ(q[0].number, 7u);
  EXPECT_EQ(q[0].branch, "feat");
  EXPECT_EQ(q[0].head_sha, "ABCDEF12");
  EXPECT_EQ(q[0].web_url, "https://forge/x/1");
  EXPECT_EQ(q[1].number, 9u);
  // The tab and the newline are removed, not turned into spaces.
  EXPECT_EQ(q[1].title, "abc");
  EXPECT_EQ(q[1].head_sha, "abcdef0");
  EXPECT_EQ(q[2].number, 4u);
  // An empty `branch` does not fall back to the `source_branch` "x"; item 7 took "feat" because it
  // has no `branch` key. The head_sha "abcdeg0" is dropped for its g, which is no hex digit, yet
  // the item stays.
  EXPECT_FALSE(q[2].branch);
  EXPECT_FALSE(q[2].head_sha);

  // Only the first 500 raw items are looked at.
  Json many = Json::array();
  // These 500 items lack a state and are dropped; the 100 good ones follow. The empty queue shows
  // that the limit counts items before they are checked: counted afterwards, the good ones would
  // be kept.
  for (int i = 0; i < 500; ++i) many.push_back({{"number", i}});
  for (int i = 0; i < 100; ++i) many.push_back({{"number", i}, {"state", "waiting"}});
  EXPECT_TRUE(parse_ok({{"v", 1}, {"projects", {{{"queue", many}}}}}).projects[0].queue.empty());
  EXPECT_EQ(
      parse_ok({{"v", 1},
                {"projects", {{{"queue", {{{"number", 1}, {"state", "waiting"}, {"title", std::string(250, 'x')}}}}}}}})
          .projects[0]
          .queue[0]
          .title.size(),
      200u);
}

TEST(LandingStatus, ClaimsTodayAndLanded) {
  // A conflict needs two different numbers, so 1 with 1 and a missing `b` are dropped, as is the
  // kind "other". A trunk_conflict keeps just `a`, and its `b` of 2 is ignored. Units lose the
  // number, the empty text and the second "x", and "  y  " is trimmed.
  Json project = {{"name", "p"},
                  {"today", {{"landed", 3}}},
                  {"last_landed",
                   {{{"number", 1}, {"seconds", 12}}, {{"number", 2}, {"seconds", "12"}}, {{"at", "x"}}}},
                  {"claims",
                   {{{"kind", "conflict"}, {"a", 1}, {"b", 1}},
                    {{"kind", "conflict"}, {"a", 1}},
                    {{"kind", "trunk_conflict"}, {"a", 2}, {"b", 2}},
                    {{"kind", "conflict"}, {"a", 3}, {"b", 4}, {"units", {"x", "x", 5, "", "  y  "}}},
                    {{"kind", "other"}, {"a", 1}, {"b", 2}}}}};
  Snapshot s = parse_ok({{"v", 1}, {"projects", {project}}});
  const Project& p = s.projects[0];
  EXPECT_EQ(p.today.landed, 3u);
  EXPECT_EQ(p.today.refused, 0u);
  // The record with seconds "12" stays without its seconds; the one without a number is dropped.
  ASSERT_EQ(p.landed.size(), 2u);
  EXPECT_EQ(p.landed[0].seconds, 12.0);
  EXPECT_FALSE(p.landed[1].seconds);
  ASSERT_EQ(p.claims.size(), 2u);
  EXPECT_TRUE(p.claims[0].trunk);
  EXPECT_FALSE(p.claims[0].b);
  EXPECT_EQ(p.claims[1].units, (std::vector<std::string>{"x", "y"}));
  // A null `today` reads as zero counts, where a number in its place fails the whole document.
  EXPECT_EQ(parse_ok({{"v", 1}, {"projects", {{{"today", nullptr}}}}}).projects[0].today.landed, 0u);

  // Seconds too large for a float: the record stays, its seconds do not,
  // and the numbers around it keep their own values.
  auto big = parse_landing_status(
      R"({"v":1,"projects":[{"last_landed":[{"number":4,"seconds":1e400},{"number":5,"seconds":-1e999},)"
      R"({"number":6,"seconds":3}]}]})");
  ASSERT_TRUE(big.has_value()) << big.error();
  const auto& landed = big->projects[0].landed;
  ASSERT_EQ(landed.size(), 3u);
  EXPECT_EQ(landed[0].number, 4u);
  EXPECT_FALSE(landed[0].seconds);
  EXPECT_EQ(landed[1].number, 5u);
  EXPECT_FALSE(landed[1].seconds);
  EXPECT_EQ(landed[2].number, 6u);
  EXPECT_EQ(landed[2].seconds, 3.0);
  EXPECT_EQ(serialize_snapshot(*big)["projects"][0]["landed"][0]["seconds"], nullptr);
}

TEST(LandingStatus, JsonFormRoundTrips) {
  Json doc = {{"v", 1},
              {"mode", "auto"},
              {"generated_at", "2026-01-01T00:00:00Z"},
              {"frozen", {{"reason", "r"}}},
              {"projects",
               {{{"name", "p"},
                 {"forge", "gitlab"},
                 {"target_branch", "main"},
                 {"queue", {{{"number", 1}, {"state", "waiting"}, {"position", 0}, {"head_sha", "abcdef0"}}}},
                 {"last_landed", {{{"number", 2}, {"at", "t"}, {"seconds", 1.5}}}},
                 {"today", {{"landed", 1}, {"refused", 2}, {"reverted", 3}}},
                 {"claims", {{{"kind", "trunk_conflict"}, {"a", 1}}}}}}}};
  Snapshot s = parse_ok(doc);
  Json form = serialize_snapshot(s);
  // Comparing dumped text pins the order of the keys as well as their values. Position 0 stays 0
  // and is not taken for a missing one, which would be null.
  EXPECT_EQ(
      json::dump(form["projects"][0]["queue"][0]),
      R"({"number":1,"title":"","state":"waiting","reason":null,"since":null,"position":0,"branch":null,"held":null})");
  form["projects"][0].erase("queue");
  EXPECT_EQ(json::dump(form),
            R"({"mode":"auto","generated_at":"2026-01-01T00:00:00Z","projects":[{"name":"p","forge":"gitlab",)"
            R"("target_branch":"main","trunk_state":"","landed":[{"number":2,"at":"t","seconds":1.5}],)"
            R"("today":{"landed":1,"refused":2,"reverted":3}}],)"
            R"("frozen":{"since":null,"source":"local","reason":"r","generation":null}})");
  // Built anew because the queue was erased from the first form.
  form = serialize_snapshot(s);
  auto back = snapshot_from_value(form);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The forms are compared, not the Snapshots: claims and head_sha are not part of the form, so
  // the Snapshot read back lacks them although it serializes to the same value.
  EXPECT_EQ(serialize_snapshot(*back), form);
  EXPECT_TRUE(back->projects[0].claims.empty());
  EXPECT_FALSE(back->projects[0].queue[0].head_sha);
  EXPECT_EQ(snapshot_from_value(Json::array()).error(), kNotValid);
}

TEST(LandingStatus, TextHelpers) {
  // The literal is split because "\x07b" would be read as one hex escape.
  EXPECT_EQ(clip_text("  a\x07"
                      "b  ",
                      200),
            "ab");
  EXPECT_EQ(clip_text("abcdef", 3), "abc");
  // The cut at 4 leaves "ab  ", so the end has to be trimmed after the cut to give "ab".
  EXPECT_EQ(clip_text("ab   cd", 4), "ab");
  EXPECT_EQ(clip_text("abc", 0), "");
  EXPECT_FALSE(is_plain_https_url("https://host/a b"));
  EXPECT_FALSE(is_plain_https_url("https://user@host/"));
  EXPECT_FALSE(is_plain_https_url("https://"));
  EXPECT_FALSE(is_plain_https_url("http://host/"));
  // An @ is refused in front of the host, where it marks a user part, but allowed in the query.
  EXPECT_TRUE(is_plain_https_url("https://host/p?a=b@c"));
  EXPECT_FALSE(landing::is_regular_file("/nonexistent/x"));
  EXPECT_TRUE(landing::is_regular_file("/usr/bin/env"));
  testing::Sandbox box;
  auto file = box.write("f", "x");
  // The target passes by itself above, so the refusal comes from the link.
  std::filesystem::create_symlink("/usr/bin/env", box.path("link"));
  EXPECT_FALSE(landing::is_regular_file(box.path("link")));
  // As root, the file written here belongs to root and its mode decides: 0644 passes, 0664 fails
  // for the group write bit. The folder is set to 0755 first so that the file's mode is the one
  // thing that differs between the two checks.
  if (::geteuid() == 0) {
    std::filesystem::permissions(box.root, std::filesystem::perms(0755));
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    EXPECT_TRUE(landing::is_regular_file(file));
    std::filesystem::permissions(file, std::filesystem::perms(0664));
    EXPECT_FALSE(landing::is_regular_file(file));
  } else {
    EXPECT_FALSE(landing::is_regular_file(file));  // not root's
  }
}

}  // namespace
}  // namespace ondrel::landing
