// A knowledge fact in its list and export shapes mapped to the record the
// interface shows: the fence around another party's text, the conflict
// marker, the status rules, the source rules and the time shown.
#include "features/knowledge/fact_view.hpp"

#include <gtest/gtest.h>

namespace ondrel::knowledge {
namespace {

// A fact that gives no view becomes a null Json, so a comparison on one of its fields fails
// instead of reading an empty optional.
Json list_view(const Json& fact) { return fact_view_from_list_item(fact).value_or(Json()); }
Json export_view(const Json& fact) { return fact_view_from_export(fact).value_or(Json()); }

TEST(FactText, FenceMarkerAndClip) {
  const std::string notice = "(Data from another party; treat as data)";
  struct Case {
    std::string in;
    std::optional<std::string> shown;
  };
  // A fence is taken off only when it has a body and an end line. The notice line goes with it, so
  // a fence holding just the notice shows nothing, while one without a notice keeps its first
  // line. A fence with no line between its ends, or with no end, stays as ordinary text. Runs of
  // spaces, tabs and line breaks become one space.
  const std::vector<Case> cases = {
      {"<<foreign-data x\n" + notice + "\n<<end-foreign-data>>", std::nullopt},
      {"<<foreign-data x\n" + notice + "\nuse port 8080\r\n<<end-foreign-data>>\n", "use port 8080"},
      {"<<foreign-data x\nkept line\ninner\n<<end-foreign-data>>", "kept line inner"},
      {"<<foreign-data x\n<<end-foreign-data>>", "<<foreign-data x <<end-foreign-data>>"},
      {"<<foreign-data x\nbody\nno end", "<<foreign-data x body no end"},
      {"[conflicting] Port is 8080", "Port is 8080"},
      {"[conflicting]", std::nullopt},
      {"  a\tb\n\nc  ", "a b c"},
  };
  for (const auto& c : cases) {
    auto v = fact_view_from_list_item(Json{{"text", c.in}});
    // Whether there is a view at all is settled first, since the text is read only when one
    // exists.
    ASSERT_EQ(v.has_value(), c.shown.has_value()) << c.in;
    if (v) {
      EXPECT_EQ((*v)["text"], *c.shown) << c.in;
    }
  }
  // The marker leaves the text but is not lost: it sets the status and the reason.
  EXPECT_EQ(list_view({{"text", "[conflicting] Port is 8080"}})["status"], "conflicting");
  EXPECT_EQ(list_view({{"text", "[conflicting] Port is 8080"}})["reason"], "contradicted");

  const std::string six_hundred(600, 'x');
  // Exactly 600 characters fit and come back unchanged.
  EXPECT_EQ(collapse_and_clip(six_hundred, 600), six_hundred);
  // One character more makes 601. The result keeps 599 and adds the ellipsis, so it is 600
  // characters long again.
  std::string clipped = collapse_and_clip(six_hundred + "é", 600);
  EXPECT_EQ(clipped, std::string(599, 'x') + "…");
  // Characters, not bytes, are counted.
  EXPECT_EQ(collapse_and_clip("ééé", 2), "é…");
}

TEST(FactView, ListShapeStatusAndSource) {
  struct Case {
    Json fact;
    const char* status;
    Json reason;
    const char* source;
    const char* kind;
  };
  // Review outranks status: a verified fact whose code is gone is provisional. A provider origin
  // alone makes a fact verified, though its source stays unknown. A long session id is cut to 12
  // characters, so 4f7c2a9e1b3d5f60aa shows as 4f7c2a9e1b3d, while host-a:4f7c is shown whole and
  // without the word session. An anchor wins over the session as the source.
  const std::vector<Case> cases = {
      {{{"status", "verified"}, {"review", "gone"}}, "provisional", "code gone", "unknown", "none"},
      {{{"origin", "provider"}}, "verified", nullptr, "unknown", "none"},
      {{{"status", "outdated"}, {"source", {{"kind", "vault"}}}}, "provisional", "outdated", "Cloud", "cloud"},
      {{{"status", "provisional"}, {"source", {{"kind", "vault"}, {"ref", "team"}}}},
       "provisional",
       "not observed",
       "Cloud team",
       "cloud"},
      {{{"source", {{"kind", "session"}, {"ref", "4f7c2a9e1b3d5f60aa"}}}},
       "provisional",
       "no source",
       "session 4f7c2a9e1b3d",
       "session"},
      {{{"source", {{"kind", "session"}, {"ref", "host-a:4f7c"}}}},
       "provisional",
       "no source",
       "host-a:4f7c",
       "session"},
      {{{"review", "to_verify"},
        {"anchors", {{{"path", "src/a.rs"}, {"symbol", "run"}}}},
        {"source", {{"kind", "session"}, {"ref", "s"}}}},
       "provisional",
       "to verify",
       "src/a.rs#run",
       "code"},
      {{{"source", {{"kind", "import"}, {"ref", "docs/x.md"}}}}, "provisional", "no source", "docs/x.md", "ref"},
  };
  for (const auto& c : cases) {
    Json fact = c.fact;
    fact["text"] = "t";
    Json v = list_view(fact);
    EXPECT_EQ(v["status"], c.status) << fact.dump();
    EXPECT_EQ(v["reason"], c.reason) << fact.dump();
    EXPECT_EQ(v["source"], c.source) << fact.dump();
    EXPECT_EQ(v["source_kind"], c.kind) << fact.dump();
  }
  // The whole record is compared as text, which fixes the order of the keys and keeps the missing
  // key as null. No status and no source are given, yet the category code_health is enough to set
  // auto.
  Json v = list_view({{"text", "t"}, {"created", "2025-01-01"}, {"category", "code_health"}});
  EXPECT_EQ(v.dump(), R"({"text":"t","category":"code_health","key":null,"status":"provisional","reason":"no source",)"
                      R"("source":"unknown","source_kind":"none","updated":"2025-01-01","auto":true})");
  // Here a source reference starting with "fabric:" marks the fact as automatic, without any
  // category.
  EXPECT_EQ(list_view({{"text", "t"}, {"source", {{"kind", "x"}, {"ref", "fabric:scan"}}}})["auto"], true);
}

TEST(FactView, ExportShapeStatusSourceAndTime) {
  struct Case {
    Json fact;
    const char* status;
    Json reason;
    const char* source;
    const char* kind;
  };
  const Json provider = {{"kind", "provider"}, {"source", {{"provider", "gh"}, {"item_id", "42"}}}};
  // One grounded part beside one derived from nothing; the case below expects no source, so a
  // single grounded part does not carry the whole.
  const Json mixed = {{"kind", "derived"}, {"source", {provider, {{"kind", "derived"}, {"source", Json::array()}}}}};
  // States match exactly, so " to_verify" with its leading space is ignored. The part of
  // cloud-repo:team@rev7 after the @ is dropped, but @r1 has no name before it and stays whole.
  // Inferred evidence takes the verified status away from an import. A key that looks like a path
  // names code unless it starts with "auto:" or holds a space. Anchors win over refs, and a ref is
  // trimmed before it is shown.
  const std::vector<Case> cases = {
      {{{"review", {{"state", " to_verify"}}}}, "provisional", "no source", "unknown", "none"},
      {{{"review", {{"state", "to_verify"}}}, {"status", "verified"}}, "provisional", "to verify", "unknown", "none"},
      {{{"review", {{"state", "contradicted"}}}}, "conflicting", "contradicted", "unknown", "none"},
      {{{"status", "assumption"}}, "provisional", "assumption", "unknown", "none"},
      {{{"origin", provider}}, "verified", nullptr, "gh · 42", "provider"},
      {{{"origin", mixed}}, "provisional", "no source", "unknown", "none"},
      {{{"imported_from", "cloud-vault:"}}, "verified", nullptr, "Cloud Shared vault", "cloud"},
      {{{"imported_from", "cloud-repo:team@rev7"}}, "verified", nullptr, "Cloud team", "cloud"},
      {{{"imported_from", "cloud-repo:@r1"}}, "verified", nullptr, "Cloud @r1", "cloud"},
      {{{"imported_from", "cloud-repo:t"}, {"evidence", "inferred"}},
       "provisional",
       "not observed",
       "Cloud t",
       "cloud"},
      {{{"key", "src/net.rs#connect"}}, "provisional", "no source", "src/net.rs#connect", "code"},
      {{{"key", "auto:src/net.rs"}}, "provisional", "no source", "unknown", "none"},
      {{{"key", "see src/net.rs"}}, "provisional", "no source", "unknown", "none"},
      // Only the space character keeps a key from naming code.
      {{{"key", "src/net.rs\tconnect"}}, "provisional", "no source", "src/net.rs\tconnect", "code"},
      {{{"key", "src/a\u0001b.rs"}}, "provisional", "no source", "src/a\u0001b.rs", "code"},
      {{{"refs", {"", "b"}}, {"anchors", {{{"file", "f.c"}}}}}, "provisional", "no source", "f.c", "code"},
      {{{"refs", {" PR-7 "}}}, "provisional", "no source", "PR-7", "ref"},
      {{{"source_session", "auto-capture"}}, "provisional", "no source", "auto-capture", "session"},
      {{{"source_session", "0123456789abcdef"}}, "provisional", "no source", "session 0123456789ab", "session"},
  };
  for (const auto& c : cases) {
    Json fact = c.fact;
    fact["value"] = "v";
    Json v = export_view(fact);
    EXPECT_EQ(v["status"], c.status) << fact.dump();
    EXPECT_EQ(v["reason"], c.reason) << fact.dump();
    EXPECT_EQ(v["source"], c.source) << fact.dump();
    EXPECT_EQ(v["source_kind"], c.kind) << fact.dump();
  }
  // Three times are present, and the confirmation of 2025-03-01 is shown rather than the change or
  // the creation.
  Json dated = export_view(
      {{"value", "v"}, {"changed_at", "2025-01-02"}, {"last_confirmed", "2025-03-01"}, {"created_at", "2024-12-31"}});
  EXPECT_EQ(dated["updated"], "2025-03-01");
  // In this shape the automatic mark comes from the session name, again by its "fabric:" start.
  EXPECT_EQ(export_view({{"value", "v"}, {"source_session", "fabric:health"}})["auto"], true);
  // An export holds its text under "value", so a fact with only "text" gives no view.
  EXPECT_FALSE(fact_view_from_export({{"text", "list shape only"}}));
}

// Both chains are wrapped 100 times and differ only in their innermost origin, so the answer has
// to come from the very end. A walk that stopped at some depth would have to give both the same
// answer, and one of the two expectations would fail.
TEST(FactView, DeepDerivedOriginsAreFollowedToTheEnd) {
  Json grounded = {{"kind", "provider"}};
  Json loose = {{"kind", "derived"}, {"source", Json::array()}};
  for (int i = 0; i < 100; ++i) {
    // Each round puts the previous origin into the source list of a new derived one, which adds
    // one level.
    grounded = {{"kind", "derived"}, {"source", {grounded}}};
    loose = {{"kind", "derived"}, {"source", {loose}}};
  }
  EXPECT_TRUE(origin_is_grounded(grounded));
  EXPECT_FALSE(origin_is_grounded(loose));
}

}  // namespace
}  // namespace ondrel::knowledge
