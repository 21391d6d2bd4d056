// The tool's docs output read into list, page and unavailable answers.
#include "features/docs/answers.hpp"

#include <gtest/gtest.h>

namespace ondrel::docs {
namespace {

TEST(DocsAnswer, ListsAreFoundInNoisyOutputOrderedAndCapped) {
  Json a = write_record(read_doc_pages(true, "syncing…\n{\"pages\": []}\n", ""));
  EXPECT_EQ(
      a,
      Json::parse(
          R"({"ok":true,"contract":null,"source":null,"vault":null,"linked":null,"reason":null,"pages":[],"total":0})"));

  Json nested = write_record(read_doc_pages(
      true, R"({"data": {"contract": " docs/1 ", "vault": {"name": "team", "linked": true}, "pages": [{"id": "x"}]}})",
      ""));
  EXPECT_EQ(nested["contract"], "docs/1");
  EXPECT_EQ(nested["vault"], "team");
  EXPECT_EQ(nested["linked"], true);
  EXPECT_EQ(nested["pages"].size(), 1u);

  Json ordered = write_record(read_doc_pages(
      true, R"({"pages":[{"id":"1","title":"b","status":"draft"},{"id":"2","title":"Z","status":"canonical"},
      {"id":"3","title":"a","status":"canonical"},{"id":"4","title":"c","status":"archived"},{"title":"no id"}]})",
      ""));
  std::vector<std::string> titles;
  for (const auto& p : ordered["pages"]) titles.push_back(p["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "Z", "b", "c"}));
  EXPECT_EQ(ordered["total"], 4);
  // Titles compare in Unicode lower case: "Ébc" after "éa".
  Json accents = write_record(
      read_doc_pages(true, R"({"pages":[{"id":"1","title":"Ébc"},{"id":"2","title":"éa"}]})", ""));
  EXPECT_EQ(accents["pages"][0]["title"], "éa");

  Json many = Json::array();
  for (int i = 0; i < 600; ++i) many.push_back(Json{{"id", "p" + std::to_string(i)}});
  many.push_back(Json{{"title", "no id"}});
  Json capped = write_record(read_doc_pages(true, Json{{"pages", many}}.dump(), ""));
  EXPECT_EQ(capped["pages"].size(), 500u);
  EXPECT_EQ(capped["total"], 600);
}

TEST(DocsAnswer, ErrorsAndMissingAnswers) {
  struct Case {
    bool success;
    const char* out;
    const char* err;
    const char* expected;
  };
  const Case cases[] = {
      {false, R"({"ok":false,"pages":[]})", "",
       R"({"ok":false,"needs_update":false,"reason":"ondrel reported an error","pages":[],"code":""})"},
      {false, R"({"error":{"code":"no_vault"}})", "",
       R"({"ok":false,"needs_update":false,"reason":"ondrel reported an error","pages":[],"code":"no_vault","linked":false})"},
      {true, R"({"pages":[],"kind":" error ","message":"denied"})", "",
       R"({"ok":false,"needs_update":false,"reason":"denied","pages":[],"code":""})"},
      {false, R"({"error":"no such subcommand: unrecognized subcommand 'docs'"})", "",
       R"({"ok":false,"needs_update":true,"reason":"Needs a newer Ondrel","pages":[]})"},
      {false, "", "bash: line 1: ondrel: command not found",
       R"({"ok":false,"needs_update":false,"reason":"Ondrel is not installed on this computer.","pages":[]})"},
      {false, "", "Usage: ondrel cloud <CMD>\n  try ondrel cloud docs",
       R"({"ok":false,"needs_update":true,"reason":"Needs a newer Ondrel","pages":[]})"},
      // The whole text is lowered, not only its ASCII letters (a Kelvin sign for the K).
      {false, "", "error: UN\u212ANOWN COMMAND 'docs'",
       R"({"ok":false,"needs_update":true,"reason":"Needs a newer Ondrel","pages":[]})"},
      {false, "\n  \r\n", "\n  vault locked  \r\nmore",
       R"({"ok":false,"needs_update":false,"reason":"vault locked","pages":[]})"},
      {true, "", " ", R"({"ok":false,"needs_update":false,"reason":"ondrel printed no docs","pages":[]})"},
      {false, "", "", R"({"ok":false,"needs_update":false,"reason":"ondrel cloud docs failed","pages":[]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_record(read_doc_pages(c.success, c.out, c.err)), Json::parse(c.expected)) << c.out << c.err;

  // A blank "error" next to a good list is no error.
  EXPECT_EQ(write_record(read_doc_pages(true, R"({"ok":true,"error":"  ","pages":[{"id":"a"}]})", ""))["ok"], true);
  // A long message is clipped at 240 bytes, never inside a character.
  std::string msg = std::string(239, 'm') + "\xC3\xA9" + std::string(59, 'z');
  Json clipped = write_record(read_doc_pages(false, Json{{"error", {{"message", msg}}}}.dump(), ""));
  EXPECT_EQ(clipped["reason"], std::string(239, 'm') + "\n\n\u2026");
}

TEST(DocsAnswer, OnePage) {
  Json a = write_record(
      read_doc_page(true, R"({"contract":"docs/1","vault":"team","page":{"id":"intro","title":"Intro"}})", ""));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["vault"], "team");
  EXPECT_EQ(a["page"]["id"], "intro");
  // A "page" that is text: the whole answer is the page.
  Json whole = write_record(read_doc_page(true, R"({"page":"x","id":"p2","sections":[{"text":"hi"}]})", ""));
  EXPECT_EQ(whole["page"]["id"], "p2");
  EXPECT_EQ(write_record(read_doc_page(true, R"({"contract":"docs/1","page":{}})", ""))["reason"],
            "ondrel returned no page.");
}

}  // namespace
}  // namespace ondrel::docs
