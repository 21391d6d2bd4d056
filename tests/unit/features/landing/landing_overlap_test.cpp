#include "features/landing/landing_overlap.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <mutex>

#include "../../support/hostfs_test_support.hpp"
#include "../../support/sandbox.hpp"
#include "../../support/ssh_rig.hpp"
#include "features/desktop/open_links.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "features/needs_you/needs_you.hpp"

namespace ondrel::landing {
namespace {

namespace fs = std::filesystem;

// A Landing host set up in a sandboxed data folder, its status written by
// the test.
struct LocalHost {
  testing::Sandbox box;
  fs::path state;
  LocalHost() {
    box.set_env("XDG_DATA_HOME", box.root.string());
    box.set_env("HOME", box.root.string());
    box.write("com.ondrel.workspace/queue/etc/ondrel-host.toml", "");
    state = box.mkdir("com.ondrel.workspace/queue/state");
  }
  void status(const Json& doc) const { testing::write_text(state / "status.json", json::dump(doc)); }
};

Json web_app_status() {
  return {{"v", 1},
          {"projects",
           {{{"name", "Web App"},
             {"target_branch", ""},
             {"queue",
              {{{"number", 12},
                {"state", "waiting"},
                {"position", 3},
                {"title", "Add\tlogin"},
                {"since", "2026-01-02"},
                {"head_sha", "aaaaaaa"},
                {"web_url", "https://forge.test/w/12"}},
               {{"number", 7},
                {"state", "waiting"},
                {"since", "2026-01-01"},
                {"head_sha", "bbbbbbb"},
                {"web_url", "https://forge.test/w/7"}}}},
             {"claims",
              {{{"kind", "conflict"}, {"a", 12}, {"b", 7}, {"units", {"src/a.rs#fn:App:run", "b.rs"}}},
               {{"kind", "conflict"}, {"a", 7}, {"b", 12}, {"units", {"src/a.rs#fn:x"}}},
               {{"kind", "trunk_conflict"}, {"a", 9}},
               {{"kind", "trunk_conflict"}, {"a", 3}, {"units", {"docs/guide.md#md:Install"}}},
               {{"kind", "trunk_conflict"}, {"a", 7}}}}}}}};
}

Snapshot snap_of(const Json& doc) { return parse_landing_status(json::dump(doc)).value(); }

TEST(LandingOverlap, ItemsCarryIdsOrderTextsOptionsAndLinks) {
  Json items = records::write_value(build_landing_overlap_items(snap_of(web_app_status()).projects, std::nullopt));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "landing-overlap-web-app-3-trunk");
  EXPECT_EQ(items[1]["id"], "landing-overlap-web-app-7-12");
  EXPECT_EQ(items[2]["id"], "landing-overlap-web-app-9-trunk");
  const Json& pair = items[1];
  EXPECT_EQ(
      json::dump(pair),
      json::dump(Json{
          {"id", "landing-overlap-web-app-7-12"},
          {"kind", "landing-overlap"},
          {"repo", "Web App"},
          {"ref", "!12"},
          {"title", "Two tasks change the same code"},
          {"why", "!12 \u201CAddlogin\u201D and !7 both change b.rs and src/a.rs."},
          {"recommendation", "Land !12 first: it is ahead in line, and !7 is then checked on top of it."},
          {"options", {"land-12-first", "open-both"}},
          {"since", "2026-01-02"},
          {"units", {"b.rs", "src/a.rs (function run)", "src/a.rs (function x)"}},
          {"links",
           {{{"number", 12}, {"url", "https://forge.test/w/12"}}, {{"number", 7}, {"url", "https://forge.test/w/7"}}}},
          {"host", nullptr}}));
  EXPECT_EQ(items[0]["title"], "A task and main change the same code");
  EXPECT_EQ(items[0]["why"], "!3 changes docs/guide.md, which changed on main since the task started.");
  EXPECT_EQ(items[0]["recommendation"], "Open !3 and bring it up to date with main.");
  EXPECT_EQ(items[0]["options"], Json({"open-3"}));
  EXPECT_EQ(items[0]["units"], Json({"docs/guide.md (section Install)"}));
  EXPECT_EQ(items[2]["why"], "!9 changes the same code, which changed on main since the task started.");

  Json on_host = records::write_value(
      build_landing_overlap_items(snap_of(web_app_status()).projects, std::string("rig")));
  EXPECT_EQ(on_host[1]["options"], Json({"open-both"}));
  EXPECT_EQ(on_host[1]["host"], "rig");
}

TEST(LandingOverlap, FilesDescriptionAndHelpers) {
  auto why_of = [](std::vector<std::string> units) {
    Json doc = {{"v", 1},
                {"projects",
                 {{{"name", "p"}, {"claims", {{{"kind", "conflict"}, {"a", 1}, {"b", 2}, {"units", units}}}}}}}};
    return build_landing_overlap_items(snap_of(doc).projects, std::nullopt)[0].why;
  };
  EXPECT_EQ(why_of({"a.rs#fn:x", "a.rs#fn:y", "b.rs"}), "!1 and !2 both change a.rs and b.rs.");
  EXPECT_EQ(why_of({"a", "b", "c", "d", "e", "f"}), "!1 and !2 both change a, b, c and 3 more files.");
  EXPECT_EQ(why_of({"a", "b", "c", "d"}), "!1 and !2 both change a, b, c and 1 more file.");
  // A task listed twice takes its title from whichever entry has one.
  Json twice = {
      {"v", 1},
      {"projects",
       {{{"name", "p"},
         {"queue", {{{"number", 1}, {"state", "waiting"}}, {{"number", 1}, {"state", "waiting"}, {"title", "Fix"}}}},
         {"claims", {{{"kind", "conflict"}, {"a", 1}, {"b", 2}, {"units", {"a"}}}}}}}}};
  EXPECT_EQ(build_landing_overlap_items(snap_of(twice).projects, std::nullopt)[0].why,
            "!1 \u201CFix\u201D and !2 both change a.");
  EXPECT_EQ(slugify("\u00DCn\u00EF"), "-n-");
  EXPECT_EQ(slugify("ab_C"), "ab-c");
  EXPECT_EQ(symbol_kind_label("README.md"), "README.md");
  EXPECT_EQ(symbol_kind_label("x.rs#weird"), "x.rs");
  EXPECT_EQ(symbol_kind_label("x.rs#fn:"), "x.rs (function )");
}

// A host whose file service may not reach the status file is told to
// update; a service from before refusals carried a kind says so only in
// its sentence.
TEST(LandingOverlap, HostRefusalsThatAskForAnUpdate) {
  struct Case {
    Failure failure;
    bool update;
  };
  const std::vector<Case> cases = {
      {Failure(ErrorCode::unsupported, "outside the jail: /home/u/.local/state/ondrel-host/status.json"), true},
      {Failure("outside the jail: /home/u/.local/state/ondrel-host/status.json"), true},
      {Failure(ErrorCode::missing, "missing"), false},
      {Failure("permission denied"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_refused_outside(c.failure), c.update) << c.failure.sentence;
}

TEST(LandingOverlap, LocalReadsAgeAndFailures) {
  LocalHost host;
  std::vector<OverlapItem> items;
  OrderedNames<std::string> reasons;
  local_overlap_items(items, reasons);
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(reasons.empty());

  host.status(web_app_status());
  fs::path file = host.state / "status.json";
  auto set_age = [&](long seconds) {
    struct utimbuf t{};
    t.actime = t.modtime = ::time(nullptr) - seconds;
    ::utime(file.c_str(), &t);
  };
  set_age(86401);
  local_overlap_items(items, reasons);
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(reasons.empty());
  set_age(86399);
  local_overlap_items(items, reasons);
  EXPECT_EQ(items.size(), 3u);

  // The day is measured to the nanosecond: exactly a day is fresh, a
  // nanosecond more is not.
  const struct timespec stamp[2] = {{1'700'000'000, 500'000'000}, {1'700'000'000, 500'000'000}};
  ::utimensat(AT_FDCWD, file.c_str(), stamp, 0);
  const int64_t modified = int64_t{1'700'000'000} * 1'000'000'000 + 500'000'000;
  const int64_t day = int64_t{86400} * 1'000'000'000;
  EXPECT_TRUE(std::holds_alternative<Snapshot>(read_local_landing_status(file, modified + day)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(read_local_landing_status(file, modified + day + 1)));

  const std::pair<std::string, std::string> bad[] = {
      {R"({"v":3})", "The Landing status has version 3, this app reads version 1: update Ondrel Code."},
      {"{", "The Landing status is not valid."},
      {"\xff", "Could not read the Landing status on this computer."},
      {std::string(kStatusCap + 1, ' '), "The Landing status is too large to read."},
  };
  for (const auto& [text, sentence] : bad) {
    testing::write_text(file, text);
    std::vector<OverlapItem> none;
    OrderedNames<std::string> why;
    local_overlap_items(none, why);
    EXPECT_EQ(records::write_value(why)["landing"], sentence);
    EXPECT_TRUE(none.empty());
  }
}

TEST(LandingOverlap, AnswersAreWrittenWhole) {
  LocalHost host;
  EXPECT_EQ(landing_answer_body("landing-overlap-web-app-7-12", "open-both").error(),
            "The Landing host no longer reports this.");
  host.status(web_app_status());
  const std::pair<std::string, std::string> refused[] = {
      {"land-13-first", "This choice does not belong to this question."},
      {"land--first", "This choice does not belong to this question."},
      {"land-x-first", "This choice does not belong to this question."},
      {"land-12-firsts", "This choice does not belong to this question."},
      {"land-99999999999999999999-first", "This choice does not belong to this question."},
  };
  for (const auto& [choice, sentence] : refused)
    EXPECT_EQ(landing_answer_body("landing-overlap-web-app-7-12", choice).error(), sentence) << choice;
  EXPECT_EQ(landing_answer_body("landing-overlap-web-app-3-trunk", "open-both").error(),
            "The two tasks no longer change the same code.");
  EXPECT_FALSE(fs::exists(host.state / "needs-you"));

  ASSERT_TRUE(landing_answer_body("landing-overlap-web-app-7-12", "land-+12-first").has_value());
  fs::path answers = host.state / "needs-you" / "answers";
  EXPECT_EQ(testing::mode_of(host.state / "needs-you"), 0700u);
  EXPECT_EQ(testing::mode_of(answers), 0700u);
  std::vector<fs::path> files(fs::directory_iterator(answers), {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(testing::mode_of(files[0]), 0600u);
  std::string bytes = testing::read_text(files[0]);
  Json answer = Json::parse(bytes);
  const std::string head =
      R"({"schema":"needsyou-answer-1","project":"Web App","pair":[7,12],"heads":["bbbbbbb","aaaaaaa"],"choice":"land-first","first":12,"answered_at":")";
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  EXPECT_EQ(answer["answered_at"].get<std::string>().size(), 27u);
  uint8_t digest[32];
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  blake3_hasher_finalize(&h, digest, 32);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(files[0].filename(), std::string(hex) + ".json");

  ASSERT_TRUE(landing_answer_body("landing-overlap-web-app-7-12", "open-both").has_value());
  std::vector<fs::path> two(fs::directory_iterator(answers), {});
  ASSERT_EQ(two.size(), 2u);
  for (const auto& f : two) {
    if (f != files[0]) {
      EXPECT_FALSE(Json::parse(testing::read_text(f)).contains("first"));
    }
  }

  // A missing head names its task; nothing is written.
  Json no_head = web_app_status();
  no_head["projects"][0]["queue"][0].erase("head_sha");
  host.status(no_head);
  EXPECT_EQ(landing_answer_body("landing-overlap-web-app-7-12", "open-both").error(),
            "The Landing host has not named the latest commit of !12 yet. Try again in a moment.");

  // An answers folder that is a link writes nothing through it.
  host.status(web_app_status());
  fs::remove_all(answers);
  fs::path elsewhere = host.box.mkdir("elsewhere");
  fs::create_directory_symlink(elsewhere, answers);
  EXPECT_EQ(landing_answer_body("landing-overlap-web-app-7-12", "open-both").error(),
            "The Landing host's answer folder is not a folder.");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // The state folder itself must be there: it is never made.
  fs::remove_all(host.state);
  EXPECT_EQ(write_landing_answer(host.state, "{}").error(), "The Landing host on this computer has not started yet.");
}

struct Opener {
  std::mutex mu;
  std::vector<std::vector<std::string>> opened;
  Opener() {
    set_desktop_launcher({[this](const process::Command& c) -> Opened {
                            std::lock_guard lk(mu);
                            std::vector<std::string> line{c.program};
                            line.insert(line.end(), c.args.begin(), c.args.end());
                            opened.push_back(line);
                            return {};
                          },
                          [](const process::Command&) { return true; }});
  }
  ~Opener() { reset_desktop_launcher(); }
};

TEST(LandingOverlap, OpenBothOpensEachLinkThroughTheOpener) {
  HostFileService host_files;
  LocalHost host;
  Opener opener;
  host.status(web_app_status());
  for (uint64_t n : {12u, 7u})
    EXPECT_TRUE(landing_open_body(host_files, "landing-overlap-web-app-7-12", n, std::nullopt).has_value());
  EXPECT_EQ(opener.opened, (std::vector<std::vector<std::string>>{{"xdg-open", "https://forge.test/w/12"},
                                                                  {"xdg-open", "https://forge.test/w/7"}}));
  EXPECT_EQ(landing_open_body(host_files, "landing-overlap-web-app-7-12", 9, std::nullopt).error().sentence,
            "The Landing host gives no link for !9.");
  EXPECT_EQ(landing_open_body(host_files, "landing-overlap-web-app-3-trunk", 3, std::nullopt).error().sentence,
            "The Landing host gives no link for !3.");
  EXPECT_EQ(landing_open_body(host_files, "x", 1, std::string("-bad")).error().sentence, "invalid host");
  EXPECT_EQ(opener.opened.size(), 2u);
}

// A host that went away shows nothing from what was read before.
TEST(LandingOverlap, AnUnreachableHostShowsNoOldItems) {
  testing::TempHome home;
  home.write(".local/state/ondrel-host/status.json", json::dump(web_app_status()));
  testing::LocalTransport t(home.home());
  std::vector<OverlapItem> items;
  OrderedNames<std::string> reasons;
  host_overlap_items(t.files(), items, reasons, testing::kHost, "h");
  ASSERT_EQ(items.size(), 3u);

  int pid = testing::service_pid(t.files(), testing::kHost);
  t.fail_starts();
  testing::kill_service(t.files(), testing::kHost, pid);
  std::vector<OverlapItem> after;
  host_overlap_items(t.files(), after, reasons, testing::kHost, "h");
  EXPECT_TRUE(after.empty());
  EXPECT_TRUE(reasons.empty()) << json::dump(records::write_value(reasons));
}

TEST(LandingOverlap, HostStatusOverTheRig) {
  std::string why;
  auto* rig = testing::SshRig::get(&why);
  if (!rig) GTEST_SKIP() << why;
  rig->use();
  ondrel::HostFileService host_files;
  rig->host_bash("rm -rf ~/.local/state/ondrel-host");
  std::vector<OverlapItem> items;
  OrderedNames<std::string> reasons;
  host_overlap_items(host_files, items, reasons, testing::SshRig::kAlias, "rig ");
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(reasons.empty()) << json::dump(records::write_value(reasons));

  rig->host_bash("mkdir -p ~/.local/state/ondrel-host && cat > ~/.local/state/ondrel-host/status.json <<'EOF_S'\n" +
                 json::dump(web_app_status()) + "\nEOF_S");
  host_overlap_items(host_files, items, reasons, testing::SshRig::kAlias, "rig ");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].options, std::vector<std::string>{"open-both"});
  EXPECT_EQ(items[1].host, "rig ");

  rig->host_bash("printf '{\"v\":2}' > ~/.local/state/ondrel-host/status.json");
  std::vector<OverlapItem> none;
  OrderedNames<std::string> r2;
  host_overlap_items(host_files, none, r2, testing::SshRig::kAlias, "rig");
  EXPECT_EQ(records::write_value(r2)["rig landing"],
            "The Landing status has version 2, this app reads version 1: update Ondrel Code.");
  rig->host_bash("printf '\\377' > ~/.local/state/ondrel-host/status.json");
  host_overlap_items(host_files, none, r2, testing::SshRig::kAlias, "rig");
  EXPECT_EQ(records::write_value(r2)["rig landing"], "The Landing status is not text.");
  rig->host_bash("rm -rf ~/.local/state/ondrel-host");
}

}  // namespace
}  // namespace ondrel::landing

namespace ondrel::landing {
namespace {

TEST(LandingNote, NamesTheTasksThatChangeTheNamedCode) {
  LocalHost host;
  auto claim = [](uint64_t a, std::vector<std::string> units) {
    return Json{{"kind", "trunk_conflict"}, {"a", a}, {"units", units}};
  };
  host.status({{"v", 1},
               {"projects",
                {{{"name", "Web App"},
                  {"queue", {{{"number", 12}, {"state", "waiting"}, {"title", "Login flow"}}}},
                  {"hotspots", {{{"path", "src/router.rs"}, {"key", "fn:handle_login"}}}},
                  {"claims",
                   {claim(12, {"src/router.rs#fn:handle_login"}), claim(1, {"src/lib/util.rs"}),
                    claim(9, {"lib/util.rs", "src/router.rs#fn:other"}), claim(3, {"src/mylib/util.rs"}),
                    claim(7, {"x/lib/util.rs", "lib/util.rs#fn:x"})}}}}}});
  Json args = {{"prompt", "Fix src/router.rs handle_login and lib/util.rs"}, {"n", 3}};
  EXPECT_EQ(landing_overlap_note("cloud_overview", args), std::nullopt);
  EXPECT_EQ(landing_overlap_note("cloud_start_session", args).value(),
            "\n\nLanding: open tasks already change this code.\n"
            "- avoid a parallel edit with task !12 \u201CLogin flow\u201D in Web App: it changes src/router.rs "
            "(function handle_login)\n"
            "- avoid a parallel edit with task !7 in Web App: it changes lib/util.rs (function x), x/lib/util.rs\n"
            "- avoid a parallel edit with task !9 in Web App: it changes lib/util.rs, src/router.rs (function other)\n"
            "Let that task land first, or keep this work off those parts (add new code in new files).");
  EXPECT_EQ(landing_overlap_note("cloud_propose_task", Json{{"prompt", "no paths here"}}), std::nullopt);
}

}  // namespace
}  // namespace ondrel::landing

namespace ondrel::landing {
namespace {

TEST(LandingOverlap, TheNeedsYouListCarriesThem) {
  HostFileService host_files;
  LocalHost host;
  host.status(web_app_status());
  Json list = write_record(needs_you::needs_you_collect(host_files, {}));
  ASSERT_EQ(list["items"].size(), 3u);
  EXPECT_EQ(list["items"][1]["id"], "landing-overlap-web-app-7-12");
  testing::write_text(host.state / "status.json", R"({"v":9})");
  EXPECT_EQ(write_record(needs_you::needs_you_collect(host_files, {}))["reasons"]["landing"],
            "The Landing status has version 9, this app reads version 1: update Ondrel Code.");
}

TEST(LandingOverlap, TheNeedsYouAnswerIsWrittenInItsKeyOrder) {
  HostFileService host_files;
  LocalHost host;
  host.status(web_app_status());
  Json file = Json::array(
      {Json{{"id", "d1"},
            {"title", "Pick one"},
            {"kind", "decision-conflict"},
            {"options", {"a", 7, "b"}},
            {"url", "https://forge.test/d1"},
            {"change", {{"message", "m"}, {"line", 12}, {"path", "src/x.rs"}}},
            {"decision", {{"source_ref", "s"}, {"id", "D-4"}, {"statement", 5}}}},
       Json{{"id", "s1"}, {"title", "Old"}, {"resolved_at", "2026-01-01"}, {"superseded_by", "merge"}},
       Json{{"id", "x"}}});
  host.box.write(std::string(needs_you::kRelPath), json::dump(file));
  EXPECT_EQ(
      json::dump(write_record(needs_you::needs_you_collect(host_files, {}))),
      R"j({"ok":true,"items":[)j"
      R"j({"id":"d1","kind":"decision-conflict","repo":null,"ref":null,"title":"Pick one","why":null,)j"
      R"j("recommendation":null,"options":["a","b"],"since":null,"url":"https://forge.test/d1",)j"
      R"j("decision":{"id":"D-4","statement":"5","source_ref":"s"},"change":{"path":"src/x.rs","line":"12",)j"
      R"j("message":"m"},"resolved_at":null,"superseded":null,"host":null},)j"
      R"j({"id":"s1","kind":"decision","repo":null,"ref":null,"title":"Old","why":null,"recommendation":null,)j"
      R"j("options":[],"since":null,"url":null,"decision":null,"change":null,"resolved_at":"2026-01-01",)j"
      R"j("superseded":{"by":"merge","note":null},"host":null},)j"
      R"j({"id":"landing-overlap-web-app-3-trunk","kind":"landing-overlap","repo":"Web App","ref":"!3",)j"
      R"j("title":"A task and main change the same code","why":"!3 changes docs/guide.md, which changed on main )j"
      R"j(since the task started.","recommendation":"Open !3 and bring it up to date with main.",)j"
      R"j("options":["open-3"],"since":null,"units":["docs/guide.md (section Install)"],"links":[],"host":null},)j"
      R"j({"id":"landing-overlap-web-app-7-12","kind":"landing-overlap","repo":"Web App","ref":"!12",)j"
      R"j("title":"Two tasks change the same code","why":"!12 “Addlogin” and !7 both change b.rs and src/a.rs.",)j"
      R"j("recommendation":"Land !12 first: it is ahead in line, and !7 is then checked on top of it.",)j"
      R"j("options":["land-12-first","open-both"],"since":"2026-01-02",)j"
      R"j("units":["b.rs","src/a.rs (function run)","src/a.rs (function x)"],)j"
      R"j("links":[{"number":12,"url":"https://forge.test/w/12"},{"number":7,"url":"https://forge.test/w/7"}],)j"
      R"j("host":null},)j"
      R"j({"id":"landing-overlap-web-app-9-trunk","kind":"landing-overlap","repo":"Web App","ref":"!9",)j"
      R"j("title":"A task and main change the same code",)j"
      R"j("why":"!9 changes the same code, which changed on main since the task started.",)j"
      R"j("recommendation":"Open !9 and bring it up to date with main.","options":["open-9"],"since":null,)j"
      R"j("units":[],"links":[],"host":null})j"
      R"j(],"reasons":{"local":"1 item of an unknown shape skipped"}})j");
  // Reasons keep the order they were found in.
  testing::write_text(host.state / "status.json", R"({"v":9})");
  EXPECT_EQ(json::dump(write_record(needs_you::needs_you_collect(host_files, {}))["reasons"]),
            R"({"local":"1 item of an unknown shape skipped",)"
            R"("landing":"The Landing status has version 9, this app reads version 1: update Ondrel Code."})");
}

}  // namespace
}  // namespace ondrel::landing
