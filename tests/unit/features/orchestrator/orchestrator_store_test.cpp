// The orchestrator log and the schedule the interface keeps across
// restarts: their outlines, the text stored exactly as given, and the empty
// answer when a file is absent or damaged.
#include "features/orchestrator/orchestrator_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_api/app_state.hpp"
#include "features/orchestrator/schedule_store.hpp"
#include "support/command_call.hpp"
#include "support/deep_json.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace ondrel;
using ondrel::testing::mode_of;
using ondrel::testing::read_text;
using ondrel::testing::Sandbox;

namespace {

// A member of the interface's nested far deeper than any reader builds.
std::string deep_member() { return R"("deep":)" + ondrel::testing::nested_arrays(ondrel::testing::kHostileDepth); }

}  // namespace

// An unknown member such as `mine` is allowed, and the nested event shows that content below the
// outline may be of any depth. The version has to be the integer 1: both 1.0 and "1" are refused.
// When several things are wrong the version is named first, so an array gets the version's
// sentence too.
TEST(OrchestratorStore, ChecksTheLogOutline) {
  struct Case {
    std::string text;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"events":[],"outbox":[],"receipts":{},"mine":5})", ""},
      {R"({"v":1,"events":[{)" + deep_member() + R"(}],"outbox":[],"receipts":{}})", ""},
      {R"({"v":1.0,"events":[],"outbox":[],"receipts":{}})", "Unknown orchestrator log version."},
      {R"({"v":"1","events":[],"outbox":[],"receipts":{}})", "Unknown orchestrator log version."},
      {R"([1])", "Unknown orchestrator log version."},
      {R"({"v":1,"outbox":[],"receipts":{}})", "The orchestrator log has no event or outbox list."},
      {R"({"v":1,"events":[],"outbox":{},"receipts":{}})", "The orchestrator log has no event or outbox list."},
      {R"({"v":1,"events":[],"outbox":[],"receipts":[]})", "The orchestrator log has no receipts."},
  };
  for (const auto& c : cases) {
    auto r = check_orchestrator_log(c.text);
    // The message shows at most 120 characters, because the nested case is far too long to print.
    if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.text.substr(0, 120) << " " << (r ? "" : r.error());
    else EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The wording isn't compared here, just that broken JSON is refused.
  EXPECT_FALSE(check_orchestrator_log("{nope").has_value());
  std::string edge = R"({"v":1,"events":[],"outbox":[],"receipts":{}})";
  // Blanks after the closing brace are still valid JSON, so padding reaches the limit exactly
  // without changing the content, and one more blank is refused for its size alone.
  edge.resize(kOrchestratorLogMax, ' ');
  EXPECT_TRUE(check_orchestrator_log(edge).has_value());
  EXPECT_EQ(check_orchestrator_log(edge + " ").error(), "The orchestrator log is too large.");
}

// Both stores have to follow the same rules, so one body runs for each in a sandbox of its own.
// The steps build on each other: each expects the name to be in the state that the step before
// left it in.
TEST(OrchestratorStore, LoadAnswersTheTextOrNothingAndSetsADamagedFileAside) {
  struct Store {
    std::string name;
    // A plain function pointer; the schedule's loader is wrapped in a lambda without captures
    // because it also needs to be told which store to read.
    std::string (*load)(const fs::path&);
    // Both texts have a space after a comma, which would be lost if a load parsed the text and
    // wrote it out again compactly.
    std::string good;
    std::string deep;  // passes too, however deep its content nests
  };
  for (const Store& store :
       {Store{"orchestrator.json", load_orchestrator_log, "{\"v\":1, \"events\":[], \"outbox\":[], \"receipts\":{}}",
              R"({"v":1,"events":[],"outbox":[],"receipts":{},)" + deep_member() + "}"},
        Store{"schedule.json", [](const fs::path& p) { return load_stored_text(schedule_store(), p); },
              "{\"triggers\":[], \"v\":1}",
              R"({"v":1,"triggers":[{"id":"r","text":"","owner":"me","on":{)" + deep_member() + "}}]}"}}) {
    Sandbox d;
    // No file yet, which is answered like an empty one and is no error.
    EXPECT_EQ(store.load(d.root), "");
    d.write(store.name, store.good);
    EXPECT_EQ(store.load(d.root), store.good);  // the text exactly as stored
    d.write(store.name, store.deep);
    // Compared inside EXPECT_TRUE so that a failure prints the store's name and not the huge
    // nested text.
    EXPECT_TRUE(store.load(d.root) == store.deep) << store.name;
    EXPECT_FALSE(fs::exists(d.root / (store.name + ".damaged"))) << store.name;
    // An empty file holds nothing worth keeping, so it is answered with nothing and left in its
    // place.
    d.write(store.name, "");
    EXPECT_EQ(store.load(d.root), "");
    EXPECT_TRUE(fs::exists(d.root / store.name));
    // White space is no empty file: it fails the check and is set aside.
    d.write(store.name, " \n");
    EXPECT_EQ(store.load(d.root), "");
    EXPECT_EQ(read_text(d.root / (store.name + ".damaged")), " \n") << store.name;
    // Cleared away so that the next check can't pass on the copy set aside just before.
    fs::remove(d.root / (store.name + ".damaged"));
    d.write(store.name, "{");
    EXPECT_EQ(store.load(d.root), "");
    EXPECT_FALSE(fs::exists(d.root / store.name));
    EXPECT_EQ(read_text(d.root / (store.name + ".damaged")), "{");
    // A second load finds no file at all and leaves the damaged copy as it is.
    EXPECT_EQ(store.load(d.root), "");
    // A later damaged file takes the place of the earlier one.
    d.write(store.name, R"({"v":2})");
    EXPECT_EQ(store.load(d.root), "") << store.name;
    EXPECT_FALSE(fs::exists(d.root / store.name));
    EXPECT_EQ(read_text(d.root / (store.name + ".damaged")), R"({"v":2})") << store.name;
    // There is one place for damaged files and no numbering, so the earlier text "{" is gone by
    // now.
    EXPECT_FALSE(fs::exists(d.root / (store.name + ".damaged.1"))) << store.name;
    // A link at the name is read through to its file.
    d.write("kept-elsewhere.json", store.good);
    // The name is free at this point because the damaged file was moved away; creating a link over
    // an existing file would fail.
    fs::create_symlink(d.root / "kept-elsewhere.json", d.root / store.name);
    EXPECT_EQ(store.load(d.root), store.good) << store.name;
    // A damaged file behind the link: the link is set aside, so the name no
    // longer leads to it.
    d.write("kept-elsewhere.json", "{");
    EXPECT_EQ(store.load(d.root), "") << store.name;
    // symlink_status looks at the link itself and doesn't follow it, so a link left behind is
    // noticed whether or not its target exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.root / store.name))) << store.name;
    // What moved is the link, so reading the damaged name leads through it to the text in
    // kept-elsewhere.json.
    EXPECT_EQ(read_text(d.root / (store.name + ".damaged")), "{") << store.name;
  }
}

namespace {

// A dispatcher with the orchestrator's commands over `dir`, as one run of
// the application would have.
struct AppRun {
  Dispatcher d;
  // The state made from `dir` is handed to the dispatcher, so each run has its own and two runs
  // have just the folder in common.
  explicit AppRun(const fs::path& dir) {
    EXPECT_TRUE(register_feature(d, "orchestrator"));
    d.manage(std::make_shared<AppState>(AppState::create(dir, "h", "a", 1)));
  }
  // `body` is moved on, and commands without arguments get an empty object.
  ondrel::testing::CommandAnswer call(const std::string& name, Json body = Json::object()) {
    return ondrel::testing::call_command(d, name, std::move(body));
  }
};

}  // namespace

TEST(OrchestratorStore, SavedTextsComeBackByteForByteAfterARestart) {
  Sandbox d;
  // The odd blanks, the line break and `receipts` before `v` are there to be lost if the text were
  // parsed and written again.
  const std::string log = "{ \"receipts\" : {\"a\":1},\n\"v\":1,\"outbox\":[ ],\"events\":[{\"k\":\"x\"}] }";
  const std::string schedule = R"({"v":1,"cancelled":["k"],"triggers":[{"id":"r1","text":"","owner":"me","when":5}]})";
  {
    // The inner block ends the first run before the second starts, so the loads below can't be
    // answered from the first run's memory.
    AppRun run(d.root);
    auto saved = run.call("orchestrator_save", {{"json", log}});
    ASSERT_TRUE(saved.ok) << saved.text;
    // A save has no value to give back, so its answer is the JSON null.
    EXPECT_EQ(saved.text, "null");
    ASSERT_TRUE(run.call("schedule_save", {{"json", schedule}}).ok);
  }
  AppRun again(d.root);
  EXPECT_EQ(again.call("orchestrator_load").value(), log);
  EXPECT_EQ(again.call("schedule_load").value(), schedule);
  EXPECT_EQ(mode_of(d.root / "orchestrator.json"), 0600u);
  EXPECT_EQ(mode_of(d.root / "schedule.json"), 0600u);
  // The new text is written beside the file and then renamed over it, so after a good save no
  // temporary file is left.
  EXPECT_FALSE(fs::exists(d.root / "orchestrator.json.tmp"));
  EXPECT_FALSE(fs::exists(d.root / "schedule.json.tmp"));
}

TEST(OrchestratorStore, RefusedSavesKeepTheStoredFiles) {
  Sandbox d;
  AppRun run(d.root);
  const std::string log = R"({"v":1,"events":[],"outbox":[],"receipts":{}})";
  const std::string schedule = R"({"v":1,"triggers":[]})";
  // Good texts are stored first so that there is something to lose when the later saves are
  // refused.
  ASSERT_TRUE(run.call("orchestrator_save", {{"json", log}}).ok);
  ASSERT_TRUE(run.call("schedule_save", {{"json", schedule}}).ok);
  auto bad_log = run.call("orchestrator_save", {{"json", R"({"v":2})"}});
  EXPECT_FALSE(bad_log.ok);
  EXPECT_EQ(bad_log.text, "Unknown orchestrator log version.");
  auto bad_schedule = run.call("schedule_save", {{"json", R"({"v":1})"}});
  EXPECT_FALSE(bad_schedule.ok);
  EXPECT_EQ(bad_schedule.text, "The schedule has no trigger list.");
  // The files are read directly and not through the load commands, which shows that a refused text
  // never reached the disk.
  EXPECT_EQ(read_text(d.root / "orchestrator.json"), log);
  EXPECT_EQ(read_text(d.root / "schedule.json"), schedule);
}

// Goes through three cases for each store: a save that works, one that fails at the rename, and
// one that fails at opening the temporary file. Each has its own sandbox, so no leftovers of one
// can influence the next.
TEST(OrchestratorStore, SavesWriteMode0600AndAFailedOneLeavesItsTemporaryFile) {
  struct Store {
    std::string name;
    std::expected<void, std::string> (*save)(const fs::path&, std::string_view);
    std::string text;
  };
  for (const Store& store :
       {Store{"orchestrator.json", save_orchestrator_log, R"({"v":1,"events":[],"outbox":[],"receipts":{}})"},
        Store{"schedule.json",
              [](const fs::path& p, std::string_view t) { return save_stored_text(schedule_store(), p, t); },
              R"({"v":1,"triggers":[]})"}}) {
    Sandbox d;
    // The mask would turn 0600 into 0400 at creation, so finding 0600 below means that the mode is
    // set whatever the mask says. It is put back before any assertion can leave the test.
    const mode_t umask_before = ::umask(0277);
    auto saved = store.save(d.root, store.text);
    ::umask(umask_before);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(mode_of(d.root / store.name), 0600u) << store.name;

    // A folder in the file's place: the rename fails, and the new text stays
    // in the temporary file.
    Sandbox other;
    // A file can't be renamed over a folder, and the system's text for that is passed on as the
    // error.
    fs::create_directories(other.root / store.name / "inside");
    auto refused = store.save(other.root, store.text);
    ASSERT_FALSE(refused) << store.name;
    EXPECT_EQ(refused.error(), "Is a directory");
    EXPECT_EQ(read_text(other.root / (store.name + ".tmp")), store.text) << store.name;

    // A folder in the temporary file's place.
    Sandbox third;
    fs::create_directories(third.root / (store.name + ".tmp"));
    // The sentence is the same as before, but it comes from an earlier step: a folder can't be
    // opened for writing, so nothing is written.
    auto blocked = store.save(third.root, store.text);
    ASSERT_FALSE(blocked) << store.name;
    EXPECT_EQ(blocked.error(), "Is a directory") << store.name;
  }
}

TEST(OrchestratorStore, SaveIntoAMissingFolderAnswersTheSystemsText) {
  Sandbox d;
  // The save doesn't create the missing folder. The text comes from the system, so the test asks
  // just that there is one.
  auto saved = save_orchestrator_log(d.root / "gone", R"({"v":1,"events":[],"outbox":[],"receipts":{}})");
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_FALSE(save_stored_text(schedule_store(), d.root / "gone", R"({"v":1,"triggers":[]})"));
}

namespace {

// Joins the texts with commas and doesn't look at them, so a caller can put in something that is
// no reminder, such as "7".
std::string schedule_of(const std::vector<std::string>& reminders) {
  std::string out = R"({"v":1,"triggers":[)";
  for (size_t i = 0; i < reminders.size(); ++i) out += (i ? "," : "") + reminders[i];
  return out + "]}";
}

// The smallest reminder that passes: an id, a text, an owner, and an event but no time.
std::string reminder(const std::string& id) { return R"({"id":")" + id + R"(","text":"t","owner":"me","on":"start"})"; }

}  // namespace

TEST(ScheduleStore, ChecksTheOutlineAndEveryReminder) {
  // The longest id allowed; one more letter is refused in the cases below.
  const std::string id64(64, 'i');
  // 4000 characters of two bytes each.
  std::string long_text;
  // These 8000 bytes pass as 4000 characters, and the case with an "a" in front makes 4001 and is
  // refused, so the limit counts characters.
  for (int i = 0; i < 4000; ++i) long_text += "\xC3\xBC";
  struct Case {
    std::string text;
    std::string error;  // empty: passes
  };
  // Whether a reminder has a time or an event goes by the member being there, not by its value:
  // `when` set to null passes alone and is one too many beside `on`. A reminder without a usable
  // id is refused before its id could be quoted. In the last case both reminders are wrong; the
  // first one is named, by its missing owner and not by its missing time or event.
  const std::vector<Case> cases = {
      {R"({"v":1,"triggers":[]})", ""},
      {R"({"v":1.0,"triggers":[]})", "Unknown schedule version."},
      {R"({"v":"1","triggers":[]})", "Unknown schedule version."},
      {R"([])", "Unknown schedule version."},
      {R"({"v":1,"triggers":{}})", "The schedule has no trigger list."},
      {schedule_of({reminder(id64)}), ""},
      {schedule_of({R"({"id":"r","text":"","owner":"me","when":{)" + deep_member() + R"(}})"}), ""},
      {schedule_of({reminder(id64 + "i")}), "A reminder has no valid id."},
      {schedule_of({reminder("")}), "A reminder has no valid id."},
      {schedule_of({"7"}), "A reminder has no valid id."},
      {schedule_of({R"({"id":"r","owner":"me","on":1})"}), "A reminder has no text."},
      {schedule_of({R"({"id":"r","text":")" + long_text + R"(","owner":"me","on":1})"}), ""},
      {schedule_of({R"({"id":"r","text":"a)" + long_text + R"(","owner":"me","on":1})"}),
       "Reminder r: the text is too long."},
      {schedule_of({R"({"id":"r","text":"","owner":"","on":1})"}), "Reminder r has no owner."},
      {schedule_of({R"({"id":"r","text":"","owner":"me","when":null,"on":1})"}),
       "Reminder r needs exactly one of a time or an event."},
      {schedule_of({R"({"id":"r","text":"","owner":"me"})"}), "Reminder r needs exactly one of a time or an event."},
      {schedule_of({R"({"id":"r","text":"","owner":"me","when":null})"}), ""},
      {schedule_of({R"({"id":"a","text":"","owner":""})", R"({"id":"b","owner":"me"})"}), "Reminder a has no owner."},
  };
  for (const auto& c : cases) {
    auto r = check_stored_text(schedule_store(), c.text);
    if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.text.substr(0, 120) << " " << (r ? "" : r.error());
    else EXPECT_EQ(r ? "" : r.error(), c.error) << c.text;
  }
  EXPECT_FALSE(check_stored_text(schedule_store(), "{").has_value());

  // All of them carry the same id, so this also shows that repeated ids are accepted.
  std::vector<std::string> many(kMaxReminders, reminder("r"));
  EXPECT_TRUE(check_stored_text(schedule_store(), schedule_of(many)).has_value());
  many.push_back("7");  // the count is refused before any reminder is read
  // The last entry is no reminder, so an answer about an invalid id would mean that the list had
  // been read before it was counted.
  EXPECT_EQ(check_stored_text(schedule_store(), schedule_of(many)).error(), "At most 500 reminders.");

  std::string edge = R"({"v":1,"triggers":[]})";
  // Trailing blanks fill the text up to the limit without changing what it says, so the extra one
  // is refused for size alone.
  edge.resize(kScheduleMax, ' ');
  EXPECT_TRUE(check_stored_text(schedule_store(), edge).has_value());
  EXPECT_EQ(check_stored_text(schedule_store(), edge + " ").error(), "The schedule is too large.");
}
