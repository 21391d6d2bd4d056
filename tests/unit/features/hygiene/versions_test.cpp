/*
 * Checks how version texts are normalised, how an update record is put together from a status
 * document, and how a pinned version is read from a file. The first two tests work on values in
 * memory; the last one rewrites one file in a sandbox folder and reads it again for each text.
 * Whole records are compared as serialised text, so the order of keys counts too.
 */
#include "features/hygiene/versions.hpp"

#include <gtest/gtest.h>

#include "features/hygiene/health_report.hpp"
#include "support/sandbox.hpp"

namespace ondrel::hygiene {
namespace {

TEST(HealthVersions, VersionTextRule) {
  // One digit and 39 zeros make 40 characters, the longest text accepted below; one character more
  // gives nothing.
  const std::string forty = "1" + std::string(39, '0');
  struct Case {
    Json value;
    std::optional<std::string> text;
  };
  // Outer spaces and a run of lower-case v are dropped, so " vv3.12.1-rc.1+b7 " keeps its suffix.
  // A capital V or a space inside voids the whole text instead of being cut away.
  for (const Case& c : std::initializer_list<Case>{
           {"v3.12.1", "3.12.1"},
           {" vv3.12.1-rc.1+b7 ", "3.12.1-rc.1+b7"},
           {Json{{"version", "3.12.1"}}, "3.12.1"},
           {"3.12.1 (build 7)", std::nullopt},
           {"V3.12.1", std::nullopt},
           {"beta", std::nullopt},
           {forty, forty},
           {forty + "1", std::nullopt},
           {312, std::nullopt},
           {Json::object(), std::nullopt},
       })
    EXPECT_EQ(version_text(c.value), c.text) << c.value.dump();
}

Json ok_record(Json doc) {
  doc["kind"] = "update.status";
  return Json{{"state", "ok"}, {"via", "cli"}, {"doc", std::move(doc)}};
}

TEST(HealthVersions, UpdateStateFromTheToolsDocument) {
  // The text "true" is no boolean and "3.12.1 (x)" no version, so auto_update and pinned come out
  // null; notify_only is a real false and stays.
  Json s = write_record(update_state(ok_record({{"current", "v3.12.1"},
                                                {"kept", "3.12.0"},
                                                {"receipt", "yes"},
                                                {"auto_update", "true"},
                                                {"notify_only", false},
                                                {"pinned", "3.12.1 (x)"}}),
                                     "ondrel 3.11.0", "3.12.1"));
  EXPECT_EQ(
      json::dump(s),
      R"({"state":"ok","via":"cli","current":"3.12.1","active":null,"kept":"3.12.0","receipt":true,"pinned":null,"auto_update":null,"notify_only":false,"pinned_here":"3.12.1"})");
  // A current version that cannot be read falls back to the second argument, kept word for word,
  // "(beta)" included.
  EXPECT_EQ(write_record(update_state(ok_record({{"current", "3.1 x"}, {"receipt", 0}}), "ondrel 3.11.0 (beta)",
                                      std::nullopt))["current"],
            "ondrel 3.11.0 (beta)");
  // Presence decides, not truth: a null receipt counts as none, while 0 counts as one.
  EXPECT_EQ(write_record(update_state(ok_record({{"receipt", nullptr}}), std::nullopt, std::nullopt))["receipt"],
            false);
  EXPECT_EQ(write_record(update_state(ok_record({{"receipt", 0}}), std::nullopt, std::nullopt))["receipt"], true);

  Json other = Json{{"state", "ok"}, {"via", "service"}, {"doc", {{"kind", "gain.daily"}}}};
  EXPECT_EQ(
      json::dump(write_record(update_state(other, std::nullopt, std::nullopt))),
      R"({"state":"error","why":"Ondrel gave no update document.","current":null,"kept":null,"pinned_here":null})");
  Json unsupported = Json{{"state", "unsupported"}, {"why", "Not offered."}};
  EXPECT_EQ(json::dump(write_record(update_state(unsupported, "3.1.0", "1.2.3"))),
            R"({"state":"unsupported","why":"Not offered.","current":"3.1.0","kept":null,"pinned_here":"1.2.3"})");
}

TEST(HealthVersions, PinNotedHereMustBeOneTriple) {
  testing::Sandbox box;
  EXPECT_EQ(pinned_here(box.root), std::nullopt);  // no file yet
  // A part may have four digits but not five: 0003 passes with its zeros kept, 12345 does not.
  for (auto [text, pin] : std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
           {"3.12.1\n", "3.12.1"},
           {" 0003.1.22 \n", "0003.1.22"},
           {"3.12.1-rc1\n", std::nullopt},
           {"v3.12.1\n", std::nullopt},
           {"3.12.1.0\n", std::nullopt},
           {"3.12345.1\n", std::nullopt},
           {"3.12.1\n3.12.2\n", std::nullopt},
       }) {
    box.write("ondrel-pinned-version", text);
    EXPECT_EQ(pinned_here(box.root), pin) << text;
  }
  std::filesystem::remove(box.path("ondrel-pinned-version"));
  EXPECT_EQ(pinned_here(box.root), std::nullopt);
}

}  // namespace
}  // namespace ondrel::hygiene
