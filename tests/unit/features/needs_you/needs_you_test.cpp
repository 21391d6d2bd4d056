/*
 * Checks how a needs-you.json text becomes a list of items, and which sentence is given when it
 * can't be read. Where the parser is tested, item builds the JSON and add runs
 * needs_you_add_source, then turns both results back into Json so that they compare with plain
 * literals. Entries of an unknown shape are left out and counted in a reason under the source's
 * label. The other tests go round add: they reduce one raw item, read real files below a sandbox
 * HOME, word a host's failure, and join further items to a full list.
 */
#include "features/needs_you/needs_you.hpp"

#include <gtest/gtest.h>

#include "features/hostfs/service.hpp"
#include "support/sandbox.hpp"

namespace ondrel::needs_you {
namespace {

using testing::Sandbox;

// Members of `extra` are written last, so they replace the default id or title as well as adding
// new members.
Json item(const std::string& id, Json extra = Json::object()) {
  Json j = {{"id", id}, {"title", "Title " + id}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

struct Added {
  Json items = Json::array();
  Json reasons = Json::object();
};

// Without a host the reasons are keyed by "local", while the items themselves get no host. The two
// arguments are therefore passed apart and not merged into one.
Added add(const std::string& text, std::optional<std::string> host = std::nullopt) {
  Added a;
  std::vector<ListEntry> items;
  OrderedNames<std::string> reasons;
  needs_you_add_source(items, reasons, host, host.value_or("local"), text);
  a.items = records::write_value(items);
  a.reasons = records::write_value(reasons);
  return a;
}

TEST(NeedsYouList, TopLevelShapes) {
  struct Case {
    std::string text;
    size_t items;
    Json reasons;
  };
  const std::string unknown = "needs-you.json has an unknown shape";
  // An empty object counts as an empty list, but an object with members and no `items` array is an
  // unknown shape. In the mixed list the blank id and the bare string are skipped, which gives "2
  // items"; a blank title alone gives the singular "1 item".
  std::vector<Case> cases = {
      {"{}", 0, Json::object()},
      {"[]", 0, Json::object()},
      {"{\"items\": {}}", 0, {{"local", unknown}}},
      {"\"text\"", 0, {{"local", unknown}}},
      {"null", 0, {{"local", unknown}}},
      {"{\"other\": []}", 0, {{"local", unknown}}},
      {json::dump(Json{{"items", {item("a")}}, {"version", 3}}), 1, Json::object()},
      {json::dump(Json::array({item("a"), item("  "), "bare", item("b")})),
       2,
       {{"local", "2 items of an unknown shape skipped"}}},
      {json::dump(Json::array({item("a"), Json{{"id", "x"}, {"title", " \n "}}})),
       1,
       {{"local", "1 item of an unknown shape skipped"}}},
  };
  for (const auto& c : cases) {
    auto a = add(c.text);
    EXPECT_EQ(a.items.size(), c.items) << c.text;
    EXPECT_EQ(a.reasons, c.reasons) << c.text;
  }
  // Just the start is compared, because the rest of the sentence is the JSON parser's own text.
  auto broken = add("{\"items\": [");
  EXPECT_TRUE(broken.reasons["local"].get<std::string>().starts_with("needs-you.json does not parse: "));
}

TEST(NeedsYouList, ItemsAreReducedToOneRecord) {
  // Each member tries one reduction. Of the nine options, 7 and the empty string go, "  Wait  " is
  // trimmed, and the first six left are kept, so "e" falls off. The title loses its line break
  // without a space in its place, and the number 42 becomes the text "42".
  Json raw = item("  q1 ", {{"title", "Merge\nnow?"},
                            {"options", {"Merge", 7, "", "  Wait  ", "a", "b", "c", "d", "e"}},
                            {"url", "https://example.test/pr/1"},
                            {"change", {{"path", "src/a.cpp"}, {"line", 42}, {"ref", true}}},
                            {"decision", Json::object()},
                            {"superseded_by", "m-9"},
                            {"extra", "dropped"}});
  auto r = needs_you_item(raw);
  ASSERT_TRUE(std::holds_alternative<Item>(r));
  Json it = write_record(std::get<Item>(r));
  std::vector<std::string> keys;
  for (auto& [k, v] : it.items()) keys.push_back(k);
  // Vectors compare in order, so this fixes the order of the written members as well as their
  // names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "kind", "repo", "ref", "title", "why", "recommendation", "options", "since",
                                      "url", "decision", "change", "resolved_at", "superseded", "host"}));
  EXPECT_EQ(it["id"], "q1");
  EXPECT_EQ(it["kind"], "decision");
  EXPECT_EQ(it["title"], "Mergenow?");
  EXPECT_EQ(it["options"], (Json{"Merge", "Wait", "a", "b", "c", "d"}));
  EXPECT_EQ(it["url"], "https://example.test/pr/1");
  EXPECT_EQ(it["change"], (Json{{"path", "src/a.cpp"}, {"line", "42"}}));
  EXPECT_EQ(it["decision"], nullptr);
  EXPECT_EQ(it["superseded"], nullptr);  // no resolved_at: still open

  for (const char* url : {"http://example.test", "https://a b", "HTTPS://x"})
    EXPECT_EQ(std::get<Item>(needs_you_item(item("u", {{"url", url}}))).url, std::nullopt) << url;
  // Resolved with no `superseded_by` means finished, so the whole item is dropped.
  auto resolved = needs_you_item(item("r", {{"resolved_at", "2025-03-01T10:00:00Z"}}));
  EXPECT_EQ(std::get<Skip>(resolved), Skip::drop);
}

TEST(NeedsYouList, SupersededItemsComeNewestFirstAfterOpenOnes) {
  Json list = Json::array();
  list.push_back(item("s-old", {{"resolved_at", "2025-03-01T10:00:00Z"}, {"superseded_by", "merge"}}));
  list.push_back(item("s-new", {{"resolved_at", "2025-03-02T10:00:00Z"},
                                {"superseded_by", "merge"},
                                {"superseded_note", "Resolved by your merge"}}));
  list.push_back(item("open"));
  // These 25 run from 2024-01-10 to 2024-01-34 and are all older than the two from 2025. With
  // those two there are 27 superseded items, of which 20 are kept; the open one makes 21.
  for (int i = 0; i < 25; ++i)
    list.push_back(
        item("s" + std::to_string(i), {{"resolved_at", "2024-01-" + std::to_string(10 + i)}, {"superseded_by", "x"}}));
  auto a = add(json::dump(list), "box");
  ASSERT_EQ(a.items.size(), 21u);
  EXPECT_EQ(a.items[0]["id"], "open");
  EXPECT_EQ(a.items[1]["id"], "s-new");
  EXPECT_EQ(a.items[1]["superseded"], (Json{{"by", "merge"}, {"note", "Resolved by your merge"}}));
  EXPECT_EQ(a.items[2]["id"], "s-old");
  EXPECT_EQ(a.items[2]["superseded"]["note"], nullptr);
  EXPECT_EQ(a.items[0]["host"], "box");
}

TEST(NeedsYouList, CollectReadsHomeWithCaps) {
  HostFileService host_files;
  Sandbox box;
  // The collector finds its file through HOME, so the sandbox has to stand in for it before the
  // first call.
  box.set_env("HOME", box.root.string());
  EXPECT_EQ(write_record(needs_you_collect(host_files, {})),
            (Json{{"ok", true}, {"items", Json::array()}, {"reasons", Json::object()}}));

  Json many = Json::array();
  for (int i = 0; i < 450; ++i) many.push_back(item("i" + std::to_string(i)));
  box.write(std::string(kRelPath), json::dump(many));
  // An empty name, "local" and a name starting with a dash add neither items nor reasons. The 450
  // local items are cut to 200 without a reason.
  Json all = write_record(needs_you_collect(host_files, {"", "local", "-x"}));
  EXPECT_EQ(all["items"].size(), 200u);
  EXPECT_EQ(all["items"][0]["host"], nullptr);
  EXPECT_EQ(all["reasons"], Json::object());

  // One byte over the cap. Blank text would not parse either, so the answer shows that size is
  // judged before content.
  box.write(std::string(kRelPath), std::string(kFileCap + 1, ' '));
  EXPECT_EQ(write_record(needs_you_collect(host_files, {}))["reasons"]["local"], "needs-you.json is too large to read");
  // The byte 0xff can't occur in UTF-8, and the reason differs from the one for a parse failure.
  box.write(std::string(kRelPath), "\xff[]");
  EXPECT_TRUE(write_record(needs_you_collect(host_files, {}))["reasons"]["local"].get<std::string>().starts_with(
      "needs-you.json: "));
  // The file has to go first, since a folder can't be created under a name that is taken.
  std::filesystem::remove(box.root / kRelPath);
  std::filesystem::create_directory(box.root / kRelPath);
  EXPECT_EQ(write_record(needs_you_collect(host_files, {}))["reasons"]["local"], "needs-you.json: Is a directory");
}

TEST(NeedsYouList, HostReadFailuresAreToldByTheirText) {
  const std::string older = "This host's file service is older than the app: reconnect the host to read Needs you.";
  struct Case {
    Failure failure;
    std::optional<std::string> reason;
  };
  // A missing file is no trouble to report, so it has no reason. In the last case the line break
  // is dropped and the text is cut to 240 characters: 17 for "too largeto read " and 223 of the
  // x's.
  const Case cases[] = {
      {Failure(ErrorCode::missing, "missing"), std::nullopt},
      {Failure("missing"), std::nullopt},
      {Failure(ErrorCode::unsupported, "outside the jail: /home/u/riduzarador-ivuvur"), older},
      // A service older than the refusal kinds sends the text alone.
      {Failure("outside the jail: /home/u/riduzarador-ivuvur"), older},
      {Failure("too large\nto read " + std::string(300, 'x')), "too largeto read " + std::string(223, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(host_read_reason(c.failure), c.reason) << c.failure.sentence;
}

TEST(NeedsYouList, OverlapItemsJoinUnderTheCapWithoutRepeatingAnId) {
  std::vector<ListEntry> items;
  for (int i = 0; i < 199; ++i) items.push_back(Item{.id = "x" + std::to_string(i)});
  // With 199 items there is one free place. The known id x3 is passed over without using it, n1
  // takes it, and n2 no longer fits.
  append_new_items_by_id(items, {{.id = "x3"}, {.id = "n1"}, {.id = "n2"}}, 200);
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(std::get<landing::OverlapItem>(items[199]).id, "n1");
}

}  // namespace
}  // namespace ondrel::needs_you
