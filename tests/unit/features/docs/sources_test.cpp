// Docs reads against the companion stand-in: the daemon route first, the
// vault command line without it, the local docs of a project without a
// vault, the 30-second cache per account, page ids, the commands' answers,
// and the reads on the ssh rig's host.
#include "features/docs/sources.hpp"

#include <gtest/gtest.h>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/service.hpp"
#include "features/docs/answers.hpp"
#include "features/docs/page_record.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/fake_clock.hpp"
#include "support/host_files_state.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::docs {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;
using testing::StandinWorld;

// Tests rely on these words: "api" is found in the first page's summary and "guide" in its id,
// while the second page has no sections and no summary.
const Json kPages = Json::parse(R"([
  {"id": "setup-guide", "title": "Setup", "status": "canonical", "summary": "How to build the API",
   "sections": [{"heading": "Build", "text": "run ninja"}]},
  {"id": "notes", "title": "Loose notes", "status": "draft"}
])");

// One project folder linked to the vault "team", served by the daemon's routes or, when daemon is
// false, by the command line alone. The docs cache and the account scope outlive a test, so they
// are reset on the way in and on the way out.
struct DocsWorld : StandinWorld {
  explicit DocsWorld(bool daemon) {
    set_service_data_folder(app);
    // This path is the key under docs_vault in the scenario, so tests must pass the same string to
    // the reads. fs::canonical needs the folder to exist, hence the mkdir inside the call.
    project = fs::canonical(mkdir("proj")).string();
    clear_docs_cache();
    reset_account_scope_for_tests();
    base = {{"docs_vault", {{project, {{"vault", "team"}, {"pages", kPages}}}}}};
    if (daemon)
      base["routes"] = Json::parse(
          R"([{"kind":"docs.list","method":"GET","path":"/v1/local/docs","params":["project_root"]},
                                       {"kind":"docs.page","method":"GET","path":"/v1/local/docs/{id}","params":["project_root"]}])");
    else base["daemon_no_start"] = true;
    // The scenario is written once base is complete, and the service handle is forgotten after
    // that, so no handle from an earlier test is carried into this world.
    scenario(base);
    forget_service_handle();
  }
  ~DocsWorld() {
    clear_docs_cache();
    reset_account_scope_for_tests();
  }
  // runs() matches the leading arguments, so vault runs ("cloud docs ...") and local runs ("docs
  // ...") are counted apart and none is counted twice.
  size_t cli_reads() const { return runs({"cloud", "docs"}).size() + runs({"docs"}).size(); }
  size_t daemon_reads() const { return requests("GET", "/v1/local/docs"); }
  std::string project;
  // Kept so that a test can change a copy, and later put the first scenario back.
  Json base;
};

std::vector<std::string> page_ids(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& p : answer["pages"]) out.push_back(p["id"]);
  return out;
}

TEST(DocsRead, DaemonFirstThenTheCacheThenForce) {
  HostFileService host_files;
  DocsWorld w(true);
  // The reads take the time as an argument, so the cache's life is tested without waiting.
  testing::FakeClock clock;
  ASSERT_TRUE(connect_service(true));
  Json a = write_record(docs_list_cached(host_files, std::nullopt, w.project, false, clock.now()));
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(page_ids(a), (std::vector<std::string>{"setup-guide", "notes"}));
  EXPECT_EQ(a["vault"], "team");
  EXPECT_EQ(w.daemon_reads(), 1u);
  EXPECT_EQ(w.cli_reads(), 0u);

  // The spaces around the id are trimmed before the page is asked for.
  Json page = write_record(
      project_doc_body(host_files, std::nullopt, w.project, "  setup-guide  ", false, clock.now()));
  ASSERT_EQ(page["ok"], true) << page.dump();
  EXPECT_EQ(page["page"]["sections"][0]["heading"], "Build");
  // The list and the page are separate entries.
  EXPECT_EQ(docs_cache_size(), 2u);

  // Within 30 s both come from the cache; at 30 s they are read again.
  Json changed = w.base;
  changed["docs_vault"][w.project]["pages"] = Json::array({{{"id", "new"}}});
  w.scenario(changed);
  EXPECT_EQ(page_ids(write_record(docs_list_cached(host_files, std::nullopt, w.project, false, clock.now()))),
            page_ids(a));
  // The scenario no longer has setup-guide, so this answer can come from nowhere but the cache. It
  // was first asked for with spaces around the id, so the entry is found by the trimmed id.
  EXPECT_EQ(
      write_record(project_doc_body(host_files, std::nullopt, w.project, "setup-guide", false, clock.now()))["ok"],
      true);
  const size_t reads = w.log().size();
  // The entries are now 29 s old and still served. The next advance makes them 30 s old, and an
  // age equal to the life already counts as expired.
  clock.advance(kDocsLife - std::chrono::seconds(1));
  EXPECT_EQ(page_ids(write_record(docs_list_cached(host_files, std::nullopt, w.project, false, clock.now()))),
            page_ids(a));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(page_ids(write_record(docs_list_cached(host_files, std::nullopt, w.project, false, clock.now()))),
            std::vector<std::string>{"new"});
  EXPECT_GT(w.log().size(), reads);
  // A page that is gone now is not stored.
  EXPECT_EQ(
      write_record(project_doc_body(host_files, std::nullopt, w.project, "setup-guide", false, clock.now()))["reason"],
      "No page setup-guide.");
  // The list read at 30 s is what is left: the expired page entry is gone and the failed read
  // added none.
  EXPECT_EQ(docs_cache_size(), 1u);
  // Force reads again and replaces the entry.
  w.scenario(w.base);
  EXPECT_EQ(page_ids(write_record(docs_list_cached(host_files, std::nullopt, w.project, true, clock.now()))).size(),
            2u);
  // Without force this comes from the cache. Two pages rather than "new" show that the forced
  // answer took the place of the stored one.
  EXPECT_EQ(page_ids(write_record(docs_list_cached(host_files, std::nullopt, w.project, false, clock.now()))).size(),
            2u);
}

TEST(DocsRead, WithoutTheDaemonVaultThenLocal) {
  HostFileService host_files;
  DocsWorld w(false);
  Json a = write_record(docs_list_cached(host_files, std::nullopt, w.project, false));
  EXPECT_EQ(a["vault"], "team");
  EXPECT_EQ(w.runs({"cloud", "docs", "list", "--json"}).size(), 1u);

  // No vault, and local docs that answer: the vault answer says they are
  // not synced; the local pages are not the answer.
  Json local = {{"docs_local", {{w.project, Json::array({{{"id", "here"}, {"title", "Kept here"}}})}}}};
  w.scenario(local);
  // Force is needed here: the good list read above is still in the cache and would be the answer.
  Json l = write_record(docs_list_cached(host_files, std::nullopt, w.project, true));
  EXPECT_EQ(l["ok"], false) << l.dump();
  EXPECT_EQ(l["code"], "not_synced");
  EXPECT_EQ(l["linked"], true);
  EXPECT_EQ(l["pages"], Json::array());
  Json page = write_record(project_doc_body(host_files, std::nullopt, w.project, "here", true));
  EXPECT_EQ(page["ok"], false) << page.dump();
  EXPECT_EQ(page["code"], "not_synced");
  EXPECT_FALSE(page.contains("page")) << page.dump();
  // The local docs were asked for this page, once, although the answer does not carry what they
  // returned.
  const auto show = w.runs({"docs", "show"});
  ASSERT_EQ(show.size(), 1u);
  EXPECT_EQ(show[0]["argv"], Json({"docs", "show", "here", "--json"}));

  // A tool whose local docs are too old: the vault's "no_vault" with "local".
  local["docs_local_old"] = true;
  w.scenario(local);
  Json old = write_record(docs_list_cached(host_files, std::nullopt, w.project, true));
  EXPECT_EQ(old["ok"], false);
  EXPECT_EQ(old["code"], "no_vault");
  EXPECT_EQ(old["linked"], false);
  EXPECT_EQ(old["local"], "needs_update");
  // The keys are collected in the order items() gives them, so the check covers their order as
  // well as a missing or extra field.
  std::vector<std::string> keys;
  for (const auto& [k, v] : old.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "needs_update", "reason", "pages", "code", "linked", "local"}));
  // A list longer than the run keeps: a page entry whole before the cut is
  // not taken for the answer.
  Json pages = Json::array({Json::parse(R"({"id":"a","sections":[{"text":"x"}]})"),
                            Json{{"id", "b"}, {"summary", std::string(17u << 20, 's')}}});
  // 17u << 20 is 17,825,792 bytes of summary, all in page b, so the output is cut after page a has
  // been written in full. Page a has sections of its own and could pass for a page answer if
  // parsed alone.
  w.scenario(Json{{"docs_vault", {{w.project, {{"vault", "team"}, {"pages", pages}}}}}, {"daemon_no_start", true}});
  EXPECT_EQ(write_record(docs_list_cached(host_files, std::nullopt, w.project, true)),
            Json::parse(R"({"ok":false,"needs_update":false,"reason":"ondrel cloud docs failed","pages":[]})"));
  // A tool from before docs altogether.
  w.scenario(Json{{"docs_old", true}});
  Json older = write_record(docs_list_cached(host_files, std::nullopt, w.project, true));
  EXPECT_EQ(older["needs_update"], true);
  EXPECT_EQ(older["reason"], "Needs a newer Ondrel");
  // The forced reads that failed neither added an entry nor removed the one stored by the first
  // read.
  EXPECT_EQ(docs_cache_size(), 1u);  // only the good answer above

  EXPECT_EQ(write_record(docs_list_cached(host_files, std::nullopt, (w.root / "gone").string(), false))["reason"],
            "folder not found");
  w.uninstall();
  // The program's location is forgotten after the uninstall, so the next read has to look for it
  // again. That read is forced, since the stored list would otherwise still answer with ok true.
  forget_ondrel_location();
  EXPECT_EQ(write_record(docs_list_cached(host_files, std::nullopt, w.project, true))["ok"], false);
}

TEST(DocsRead, BadPageIdsRunNothing) {
  HostFileService host_files;
  DocsWorld w(false);
  // Refused are ids that are empty or blank, longer than 400 bytes, or holding a control character
  // (U+0085 is one beyond ASCII), and ids starting with "-", which a command line would take for
  // an option.
  const std::string bad[] = {"", "   ", std::string(401, 'a'), "a\tb", "a\nb", "-rf", "x\u0085y"};
  for (const auto& id : bad)
    EXPECT_EQ(write_record(project_doc_body(host_files, std::nullopt, w.project, id, false)),
              write_record(docs_unavailable_answer("not a page id", false)))
        << id;
  EXPECT_EQ(w.cli_reads(), 0u);
  // 400 bytes is the longest id accepted. It reaches the tool, which has no such page, and the
  // reason that repeats the id is clipped to kReasonMax.
  EXPECT_EQ(write_record(project_doc_body(host_files, std::nullopt, w.project, std::string(400, 'a'), false))["reason"],
            clip_doc_text("No page " + std::string(400, 'a') + ".", kReasonMax));
  EXPECT_EQ(w.cli_reads(), 1u);
  // A quote in an id reaches the tool as one argument.
  project_doc_body(host_files, std::nullopt, w.project, "it's; rm -rf x", false);
  // The arguments are cloud, docs, show and then the id, so index 3 is the id; back() is the
  // latest run.
  EXPECT_EQ(w.runs({"cloud", "docs", "show"}).back()["argv"][3], "it's; rm -rf x");
}

TEST(DocsRead, AnAccountChangeDuringTheReadsStoresNothing) {
  HostFileService host_files;
  DocsWorld w(false);
  // Noting a different name as the connected account moves the account generation, which is what
  // the reads are checked against.
  auto switch_account = [](const char* name) {
    note_connected_account(Json{{"ok", true}, {"connected", true}, {"account", name}}, account_generation());
  };
  switch_account("ann");
  int reads = 0;
  // The first read moves ann to bob, so its answer is dropped and the read is repeated. The second
  // moves bob to ann, and after that there is no third try: the answer is account_changed.
  auto r = read_in_account_scope<DocsListAnswer>([&] {
    switch_account(++reads % 2 ? "bob" : "ann");
    return DocPages{};
  });
  EXPECT_EQ(reads, 2);
  // Storing takes a generation, so an answer without one cannot go into the cache.
  EXPECT_FALSE(r.generation);
  EXPECT_EQ(write_record(r.answer),
            Json::parse(R"({"ok":false,"available":false,"code":"account_changed","pages":[]})"));
  // Moved once: read again and answered.
  reads = 0;
  // The account moves to carl during the first read and stays there during the second, whose
  // answer is kept along with its generation.
  auto once = read_in_account_scope<DocsPageAnswer>([&] {
    if (++reads == 1) switch_account("carl");
    return DocPage{};
  });
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(once.generation);

  // A change drops what the previous account's reads stored.
  EXPECT_EQ(write_record(docs_list_cached(host_files, std::nullopt, w.project, false))["ok"], true);
  EXPECT_EQ(docs_cache_size(), 1u);
  switch_account("dora");
  // Nothing clears the cache here by hand; the change of account alone empties it.
  EXPECT_EQ(docs_cache_size(), 0u);
  // This stands for a read that began under the previous account and ends after the change. Its
  // generation is no longer current, so the store does nothing.
  const uint64_t old = account_generation() - 1;
  docs_cache_store_if_current(old, "k", DocsListAnswer{DocPages{}});
  EXPECT_EQ(docs_cache_size(), 0u);
}

TEST(DocsRead, Commands) {
  HostFileService host_files;
  DocsWorld w(false);
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "docs"));
  testing::hand_host_files(d, host_files);
  auto call = [&](const char* name, Json body) { return testing::call_command(d, name, body); };
  // A bad host is reported inside the answer: the command itself succeeds and value() holds ok
  // false. The list answer still has an empty pages array, which the single page's answer below
  // leaves out.
  EXPECT_EQ(call("project_docs", {{"cwd", w.project}, {"host", "-bad"}}).value(),
            Json::parse(R"({"ok":false,"reason":"invalid host","pages":[]})"));
  EXPECT_EQ(call("project_doc", {{"cwd", w.project}, {"id", "x"}, {"host", "a b"}}).value(),
            Json::parse(R"({"ok":false,"reason":"invalid host"})"));
  Json q = call("project_docs", {{"cwd", w.project}, {"query", "api GUIDE"}, {"limit", 0}}).value();
  // The limit cuts the pages returned but not matched, which still counts the one page holding
  // both words.
  EXPECT_EQ(q["pages"].size(), 0u);
  EXPECT_EQ(q["matched"], 1);
  Json all = call("project_docs", {{"cwd", w.project}, {"query", nullptr}, {"limit", 900}}).value();
  EXPECT_EQ(all["pages"].size(), 2u);
  EXPECT_EQ(all["matched"], 2);
  EXPECT_EQ(all["total"], 2);
  // Both queries were answered from one run of the tool, so the query and the limit are applied to
  // the cached list and are not part of its key.
  EXPECT_EQ(w.runs({"cloud", "docs", "list"}).size(), 1u);
  // A missing id, or a missing cwd on the next line, fails the command itself, unlike a bad host.
  EXPECT_FALSE(call("project_doc", {{"cwd", w.project}}).ok);
  EXPECT_FALSE(call("project_docs", {{"force", true}}).ok);
}

TEST(DocsRead, PagesMatchEveryWordOfTheQuery) {
  const Json page = Json::parse(R"({"title":"Release Notes","summary":"How we ship","id":7})");
  struct Case {
    const char* query;
    bool want;
  };
  // The words may be found in different fields, "release" in the title and "ship" in the summary,
  // and inside a longer word, as "eas" is in "Release". It does not work the other way: "shipping"
  // is not found in "ship". An id that is a number is not searched, so "7" finds nothing.
  for (const auto& c :
       std::vector<Case>{{"release ship", true}, {"eas", true}, {"RELEASE\u00A0shipping", false}, {"7", false}}) {
    const auto words = query_words(c.query);
    EXPECT_EQ(page_matches_query(page, words), c.want) << c.query;
  }
  // Letters beyond ASCII are lowered too, on both sides.
  const Json umlaut = Json::parse(R"({"title":"\u00DCBER \u00C9T\u00C9","kind":"guide"})");
  EXPECT_TRUE(page_matches_query(umlaut, query_words("über ÉTÉ")));
  EXPECT_FALSE(page_matches_query(Json::parse(R"({"id":3})"), {"3"}));
  // A page that is not an object matches nothing, even when it holds the very word.
  EXPECT_FALSE(page_matches_query(Json::array({"x"}), {"x"}));
}

TEST(DocsRead, OnTheRigHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  ondrel::HostFileService host_files;
  clear_docs_cache();
  const std::string dir = rig->home() + "/" + rig->scratch() + "/docs";
  const std::string standin = (fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
  // The folder is made so that the reads find it on the host, and ~/.ondrel is emptied before the
  // scenario is written there, since the reverse order would delete the scenario.
  rig->host_bash("mkdir -p ~/.local/bin '" + dir + "' && cp '" + standin +
                 "' ~/.local/bin/ondrel && rm -rf ~/.ondrel && mkdir -p ~/.ondrel");
  Json seed = {{"docs_vault", {{dir, {{"vault", "remote"}, {"pages", kPages}}}}}};
  // The quotes around EOF_S keep the host's shell from expanding anything in the JSON. The closing
  // EOF_S must stand on a line of its own, hence the line break before it.
  rig->host_bash("cat > ~/.ondrel/standin-scenario.json <<'EOF_S'\n" + seed.dump() + "\nEOF_S");
  const Host host = std::string(SshRig::kAlias);
  Json a = write_record(docs_list_cached(host_files, host, dir, false));
  EXPECT_EQ(a["vault"], "remote") << a.dump();
  EXPECT_EQ(page_ids(a).size(), 2u);
  Json p = write_record(project_doc_body(host_files, host, dir, "notes", false));
  EXPECT_EQ(p["page"]["title"], "Loose notes") << p.dump();
  // Reads on a host are cached like local ones, the list and the page as two entries.
  EXPECT_EQ(docs_cache_size(), 2u);
  EXPECT_EQ(write_record(docs_list_cached(host_files, host, dir + "/missing", false))["reason"],
            "folder not found on the host");
  rig->host_bash("rm -rf ~/.local/bin/ondrel ~/.ondrel; true");
  // There is no DocsWorld here whose destructor would clear the cache.
  clear_docs_cache();
}

}  // namespace
}  // namespace ondrel::docs
