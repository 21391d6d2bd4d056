/*
 * Checks export_evidence against a scripted tool whose answers, delays and capabilities come from
 * a scenario. Tests set the scenario, call the export, then compare the JSON form of the result or
 * its error sentence, and count the tool runs by their arguments. The capabilities choose between
 * two command forms, so they are forgotten at each change of scenario. Real folders in a sandbox
 * carry the checks on targets, and the last test overlaps two exports to see that the second is
 * refused, not queued.
 */
#include "features/evidence/export.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "base/files.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "support/companion_test_support.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace ondrel::evidence {
namespace {

namespace fs = std::filesystem;
using testing::StandinWorld;

// With this answer the tests expect the --json arguments and "via":"contract"; with an empty
// object they expect --format json and "via":"3.12".
const Json kContractCaps = Json::parse(R"({"evidence":[{"verb":"export","via":["cli"]}]})");

// Capabilities are forgotten after the scenario is set, so the next export asks for them again.
// Without this, a later case could pick its command form from the scenario before it.
void use(StandinWorld& w, Json scenario) {
  w.scenario(scenario);
  forget_ondrel_capabilities();
}

TEST(EvidenceExport, RefusesBadTargetsWithoutRunningTheTool) {
  StandinWorld w;
  testing::Sandbox box;
  use(w, {{"cli_commands", kContractCaps}});
  const std::string parent = box.mkdir("out").string();
  box.write("plain-file", "x");
  // Two names are taken in advance: the first by a real folder, the second by a link whose target
  // "nowhere" is not created by the test. The check on "nowhere" after the loop would reveal a
  // write that went through the link.
  box.mkdir("out/ondrel-evidence-1");
  fs::create_symlink(box.path("nowhere"), box.path("out/ondrel-evidence-2"));
  struct Case {
    std::string parent, name, sentence;
  };
  // The length cases bracket the limit: 41 characters after "ondrel-evidence-" are refused here,
  // and 40 are accepted at the end of the test. The case with parent + "/" expects a single slash
  // in its sentence, so a trailing slash is removed before the name is joined.
  const Case cases[] = {
      {"relative/out", "ondrel-evidence-1", "Choose a folder that exists."},
      {box.path("plain-file").string(), "ondrel-evidence-1", "Choose a folder that exists."},
      {box.path("missing").string(), "ondrel-evidence-1", "Choose a folder that exists."},
      // The system would read the text only up to the NUL, an existing folder.
      {parent + std::string("\0x", 2), "ondrel-evidence-1", "Choose a folder that exists."},
      {parent, "ondrel-evidence-", "Bad folder name."},
      {parent, "ondrel-evidence-2026_03", "Bad folder name."},
      {parent, "evidence-2026-03-07", "Bad folder name."},
      {parent, "ondrel-evidence-" + std::string(41, '1'), "Bad folder name."},
      {parent, "ondrel-evidence-../x", "Bad folder name."},
      {parent, "ondrel-evidence-1", parent + "/ondrel-evidence-1 exists already."},
      // A dangling link is a taken name too: the tool never writes through it.
      {parent + "/", "ondrel-evidence-2", parent + "/ondrel-evidence-2 exists already."},
  };
  for (const auto& c : cases) {
    auto r = export_evidence(c.parent, c.name);
    ASSERT_FALSE(r) << c.parent << " " << c.name;
    EXPECT_EQ(r.error(), c.sentence) << c.parent << " " << c.name;
  }
  // One check after the loop covers all the cases, because a run started by any of them would show
  // up here.
  EXPECT_TRUE(w.runs({"evidence-export"}).empty());
  EXPECT_FALSE(fs::exists(box.path("nowhere")));

  // A target that cannot be looked at (here its path is too long) is not a
  // taken name: the tool is asked, and its own refusal is the answer.
  std::string deep = parent;
  while (deep.size() < 4085) deep += "/" + std::string(std::clamp<size_t>(4085 - deep.size() - 1, 1, 200), 'd');
  // The loop ends at 4085 or, from a length of 4084, at 4086 characters, with parts of at most
  // 200. The parent itself can thus be created, while "/ondrel-evidence-1" adds 18 and takes the
  // target to at least 4103, past Linux's path limit of 4096.
  fs::create_directories(deep);
  use(w, {{"cli_commands", kContractCaps},
          {"export_refusal", {{"kind", "error"}, {"error", {{"message", "Cannot write there."}}}}}});
  EXPECT_EQ(export_evidence(deep, "ondrel-evidence-1").error(), "Cannot write there.");
  EXPECT_EQ(w.runs({"evidence-export", "--json", "--output", deep + "/ondrel-evidence-1"}).size(), 1u);
  EXPECT_TRUE(export_name_ok("ondrel-evidence-2026-03-07-091502"));
  EXPECT_TRUE(export_name_ok("ondrel-evidence-" + std::string(40, '-')));
}

TEST(EvidenceExport, ContractFormWritesTheFolderAndAnswersFileRows) {
  StandinWorld w;
  testing::Sandbox box;
  use(w, {{"cli_commands", kContractCaps}});
  const std::string parent = box.mkdir("out").string();
  auto r = export_evidence(parent, "ondrel-evidence-2026-03-07-091502");
  ASSERT_TRUE(r) << r.error();
  const std::string target = parent + "/ondrel-evidence-2026-03-07-091502";
  EXPECT_EQ(write_record(*r)["via"], "contract");
  EXPECT_EQ(write_record(*r)["output"], target);
  ASSERT_EQ(write_record(*r)["files"].size(), 2u);
  // The listed paths are relative to the target folder. Each row is held against the file on disk,
  // so a size that is merely copied from a wrong answer would fail.
  for (const auto& row : write_record(*r)["files"]) {
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    // The keys are compared as a sequence, so their order in the written row counts as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "bytes", "sha256"}));  // the tool's "kind" is dropped
    auto text = read_file_text(fs::path(target) / row["path"].get<std::string>());
    ASSERT_TRUE(text);
    EXPECT_EQ(row["bytes"], text->size());
    EXPECT_EQ(row["sha256"].get<std::string>().size(), 64u);
  }
  EXPECT_EQ(write_record(*r)["audit"], Json({{"entries", 2}}));
  EXPECT_EQ(w.runs({"evidence-export", "--json", "--output", target}).size(), 1u);
  // Malformed entries still yield rows: an object with only a path gets null for the rest, and the
  // bare number 3 becomes a row of nulls. The row count therefore matches the tool's list.
  EXPECT_EQ(write_record(evidence_file_entries(Json::parse(R"([{"path":"a"},3])"))),
            Json::parse(R"([{"path":"a","bytes":null,"sha256":null},{"path":null,"bytes":null,"sha256":null}])"));
}

TEST(EvidenceExport, OlderFormAndTheToolsFailures) {
  StandinWorld w;
  testing::Sandbox box;
  const std::string parent = box.mkdir("out").string();
  auto target = [&](const char* n) { return parent + "/ondrel-evidence-" + n; };
  // Expected whenever no usable answer came back. It names the target because the tool may have
  // written something there before it failed.
  auto silent = [&](const char* n) {
    return "Ondrel did not answer in time. Look into " + target(n) + " before you export again.";
  };

  // No capability for the export selects the older form, which gives no list of files: "files" is
  // null, though the folder was written.
  use(w, {{"cli_commands", Json::object()}});
  auto older = export_evidence(parent, "ondrel-evidence-1");
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ(write_record(*older), Json({{"via", "3.12"}, {"output", target("1")}, {"files", nullptr}}));
  EXPECT_TRUE(fs::is_directory(target("1")));
  EXPECT_EQ(w.runs({"evidence-export", "--format", "json", "--output", target("1")}).size(), 1u);

  use(w, {{"cli_commands", Json::object()}, {"export_older_exit", 3}});
  EXPECT_EQ(export_evidence(parent, "ondrel-evidence-2").error(), silent("2"));

  struct Case {
    Json answer;
    std::string sentence;
  };
  // A string message is passed on word for word, and an error without one gets a general refusal.
  // A wrong or absent "kind" is not trusted as an answer, even when it carries an "output".
  const Case cases[] = {
      {Json::parse(R"({"kind":"error","error":{"message":"Disk full."}})"), "Disk full."},
      {Json::parse(R"({"kind":"error","error":"no"})"), "Ondrel refused the export."},
      {Json::parse(R"({"kind":"something.else","output":"/x"})"), silent("3")},
      {Json::parse(R"({"output":"/x"})"), silent("3")},
  };
  // All four cases use the same folder name. That works only while none of them leaves the folder
  // behind, since the next would then fail with "exists already".
  for (const auto& c : cases) {
    use(w, {{"cli_commands", kContractCaps}, {"export_answer", c.answer}});
    EXPECT_EQ(export_evidence(parent, "ondrel-evidence-3").error(), c.sentence) << c.answer;
  }
  // The right kind is enough for success. A "files" that is no list and the absent audit and
  // ledger become null, and the output is the requested target, which this answer does not
  // mention.
  use(w, {{"cli_commands", kContractCaps}, {"export_answer", {{"kind", "evidence.export"}, {"files", "?"}}}});
  auto bare = export_evidence(parent, "ondrel-evidence-4");
  ASSERT_TRUE(bare);
  EXPECT_EQ(
      write_record(*bare),
      Json(
          {{"via", "contract"}, {"output", target("4")}, {"files", nullptr}, {"audit", nullptr}, {"ledger", nullptr}}));

  // The location and the capabilities are both forgotten after the uninstall, so the export cannot
  // go by what it learned while the tool was there.
  w.uninstall();
  forget_ondrel_location();
  forget_ondrel_capabilities();
  EXPECT_EQ(export_evidence(parent, "ondrel-evidence-5").error(), silent("5"));
}

TEST(EvidenceExport, ASecondExportDuringASlowOneIsRefusedAtOnce) {
  StandinWorld w;
  testing::Sandbox box;
  // The delay is the window in which the second call must arrive: 1500 ms from the first run's
  // start has to cover both the polling and the refusal.
  use(w, {{"cli_commands", kContractCaps}, {"export_delay_ms", 1500}});
  const std::string parent = box.mkdir("out").string();
  // The lambda refers to parent, which stays alive long enough: a future from std::async waits in
  // its destructor, and this one is destroyed before parent, even if an assertion leaves the test
  // early.
  auto first = std::async(std::launch::async, [&] { return export_evidence(parent, "ondrel-evidence-1"); });
  // Wait until the first export's run has started.
  ASSERT_TRUE(
      ondrel::testing::eventually([&] { return !w.runs({"evidence-export"}).empty(); }, std::chrono::seconds(4)));
  // Even with wrong arguments, the running export's sentence wins, and the
  // refusal comes while the first export still runs (it is not queued).
  EXPECT_EQ(export_evidence("relative", "bad").error(), "An export is already running.");
  // A wait of zero only asks for the state; timeout shows that the first export had not finished
  // when the refusal came.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto r = first.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(write_record(*r)["via"], "contract");
  // The lock is free again afterwards.
  EXPECT_EQ(export_evidence(parent, "ondrel-evidence-1").error(), parent + "/ondrel-evidence-1 exists already.");
}

}  // namespace
}  // namespace ondrel::evidence
