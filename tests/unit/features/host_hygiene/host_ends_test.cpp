#include "features/host_hygiene/host_ends.hpp"

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "features/remote/host_session.hpp"
#include "features/remote/ssh.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::host_hygiene {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Sandbox;
using testing::SshRig;
using testing::write_text;

TEST(HostEndScript, EndsTmuxAndRemovesFilesOnlyForFileIds) {
  EXPECT_EQ(host_end_script("a1"),
            "tmux -L cloud kill-session -t =cloud-a1 2>/dev/null; rm -f "
            "\"$HOME\"/'.local/share/reror-oradod'/cloud-mcp-a1-*.json "
            "\"$HOME\"/'.local/share/reror-oradod'/settings-a1.json "
            "\"$HOME\"/'.local/share/reror-oradod'/launch-a1.sh; true\n");
  EXPECT_EQ(host_end_script("a.b"), "tmux -L cloud kill-session -t =cloud-ab 2>/dev/null; true\n");
  EXPECT_EQ(host_end_script(std::string(65, 'x')),
            "tmux -L cloud kill-session -t =cloud-" + std::string(65, 'x') + " 2>/dev/null; true\n");
  // A quote in an id never reaches the line.
  EXPECT_EQ(host_end_script("a';rm -rf ~;'"), "tmux -L cloud kill-session -t =cloud-arm-rf 2>/dev/null; true\n");
}

// The owed ends kept in the data folder given to the remote code.
struct OwedEnds : Sandbox {
  std::string before = remote_data_dir();
  OwedEnds() {
    set_remote_data_dir(root);
    reset_host_ends_for_tests();
  }
  ~OwedEnds() {
    reset_host_ends_for_tests();
    set_remote_data_dir(before);
  }
  fs::path file() const { return root / kHostEndsFileName; }
  // Reads the file again, as the next start of the application would.
  std::vector<PendingEnd> after_restart() {
    reset_host_ends_for_tests();
    return pending_host_ends();
  }
};

HostRun run_of(const std::string& alias) { return {alias, "$3", 1700000000, 4242, "/usr/bin/tmux", "/tmp/t/cloud"}; }

TEST(OwedEnds, LoadKeepsValidEntriesAndAtMost64) {
  OwedEnds o;
  Json arr = Json::array();
  arr.push_back(Json{{"host", "h"}, {"id", "ten"}, {"tries", 10}});
  arr.push_back(Json{{"host", "h"}, {"id", "under_score"}, {"tries", 0}});
  arr.push_back(Json{{"host", "-x"}, {"id", "dash"}, {"tries", 0}});
  arr.push_back(Json{{"host", "h"}, {"id", "other-run"}, {"tries", 0}, {"run", host_run_to_json(run_of("g"))}});
  arr.push_back(Json{{"host", "h"}, {"id", "with-run"}, {"tries", 9}, {"run", host_run_to_json(run_of("h"))}});
  for (int i = 0; i < 70; ++i) arr.push_back(Json{{"host", "h"}, {"id", "s" + std::to_string(i)}, {"tries", 0}});
  write_text(o.file(), json::dump(arr));
  auto list = o.after_restart();
  ASSERT_EQ(list.size(), kMaxPendingEnds);
  EXPECT_EQ(list[0], (PendingEnd{"h", "with-run", 9}));
  EXPECT_EQ(list[1].id, "s0");
  EXPECT_EQ(list[63].id, "s62");
  EXPECT_EQ(pending_end_run("h", "with-run"), run_of("h"));
}

// A file that does not read as a list of saved ends gives none, and stays
// as it is until the next save; nothing is logged.
TEST(OwedEnds, UnreadableFileGivesNoneAndIsLeftInPlace) {
  const std::string good = R"({"host":"h","id":"a","tries":0})";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "x"},
      {"an object", "{}"},
      {"an element without tries", "[" + good + R"(,{"host":"h","id":"b"}])"},
      {"tries past 255", "[" + good + R"(,{"host":"h","id":"b","tries":300}])"},
      {"a run that does not read", "[" + good + R"(,{"host":"h","id":"b","tries":0,"run":{"alias":"h"}}])"},
      {"an element that is no object", "[" + good + ",7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwedEnds o;
    write_text(o.file(), c.text);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(o.after_restart().empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_text(o.file()), c.text);
    EXPECT_FALSE(fs::exists(o.root / (std::string(kHostEndsFileName) + ".damaged")));
  }
}

TEST(OwedEnds, AddDropAndTheFileFollow) {
  OwedEnds o;
  add_pending_end("h", "a", run_of("h"));
  const std::string text = read_text(o.file());
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"host\": \"h\",\n    \"id\": \"a\",\n    \"tries\": 0,\n    \"run\": {\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n  }\n]")) << text;
  write_text(o.file(), "[]");  // a second add of the same end saves nothing
  add_pending_end("h", "a", std::nullopt);
  EXPECT_EQ(read_text(o.file()), "[]");
  add_pending_end("h", "b", run_of("other"));  // a run of another host is not kept
  auto list = o.after_restart();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (PendingEnd{"h", "a", 0}));
  EXPECT_EQ(pending_end_run("h", "a"), run_of("h"));
  EXPECT_FALSE(pending_end_run("h", "b"));

  for (int i = 0; i < 63; ++i) add_pending_end("h", "n" + std::to_string(i), std::nullopt);
  list = pending_host_ends();
  ASSERT_EQ(list.size(), kMaxPendingEnds);
  EXPECT_EQ(list[0].id, "b");  // the oldest went
  EXPECT_FALSE(pending_end_run("h", "a"));

  drop_pending_end_on_start("h", "b");
  for (int i = 0; i < 63; ++i) drop_pending_end_on_start("h", "n" + std::to_string(i));
  EXPECT_TRUE(pending_host_ends().empty());
  EXPECT_FALSE(fs::exists(o.file()));  // the last one removed the file
}

TEST(OwedEnds, RetriesOnVisitedHostsFourAtATimeAndGivesUpAtTheTenth) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  OwedEnds o;
  const std::string refused = SshRig::kRefused;
  Json arr = Json::array();
  arr.push_back(Json{{"host", refused}, {"id", "ninth"}, {"tries", 8}});
  arr.push_back(Json{{"host", refused}, {"id", "tenth"}, {"tries", 9}});
  for (const char* id : {"c", "d", "e"}) arr.push_back(Json{{"host", refused}, {"id", id}, {"tries", 0}});
  arr.push_back(Json{{"host", "elsewhere"}, {"id", "live-again"}, {"tries", 0}});
  write_text(o.file(), json::dump(arr));
  o.after_restart();

  EXPECT_EQ(retry_pending_ends({"live-again"}, {}), 0u);  // no visited host: nothing tried
  EXPECT_EQ(pending_host_ends().size(), 5u);              // the live session's end is dropped

  EXPECT_EQ(retry_pending_ends({}, {refused}), 0u);
  auto list = o.after_restart();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (PendingEnd{refused, "e", 0}));  // the fifth waits for a later pass
  EXPECT_EQ(list[1], (PendingEnd{refused, "ninth", 9}));
  EXPECT_EQ(list[2], (PendingEnd{refused, "c", 1}));
  EXPECT_EQ(list[3], (PendingEnd{refused, "d", 1}));
  rig->use();
}

struct RigHost {
  SshRig* rig;
  std::string tmux(const std::string& args) const { return rig->host_bash("tmux -L cloud " + args); }
  void start(const std::string& id) const { tmux("new-session -d -s cloud-" + id + " sleep 600"); }
  bool running(const std::string& id) const {
    return rig->host_bash("tmux -L cloud has-session -t =cloud-" + id + " 2>/dev/null && echo yes || true") == "yes\n";
  }
  HostRun run(const std::string& id) const {
    std::string out = tmux("display -p -t =cloud-" + id +
                           ": '#{session_id} #{session_created} #{pane_pid} "
                           "#{socket_path}'");
    std::istringstream in(out);
    HostRun r;
    r.alias = SshRig::kAlias;
    in >> r.tmux_id >> r.created >> r.pane >> r.tmux_sock;
    r.tmux_bin = rig->host_bash("command -v tmux | tr -d '\\n'");
    return r;
  }
  void files(const std::string& id) const {
    rig->host_bash("d=~/.local/share/reror-oradod; mkdir -p $d; touch $d/settings-" + id + ".json $d/cloud-mcp-" + id +
                   "-x.json $d/launch-" + id + ".sh");
  }
  std::string listing() const { return rig->host_bash("ls ~/.local/share/reror-oradod | sort | tr '\\n' ' '"); }
};

TEST(HostSessionEnd, EndsThereOrOwesTheEndAcrossARestart) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  OwedEnds o;
  RigHost h{rig};
  h.start("k1");
  h.files("k1");
  end_host_session_or_defer(SshRig::kAlias, "k1", h.run("k1"));
  EXPECT_FALSE(h.running("k1"));
  EXPECT_EQ(h.listing().find("k1"), std::string::npos) << h.listing();
  EXPECT_TRUE(pending_host_ends().empty());

  // The host refuses: the end is owed, with its run, and survives a restart.
  HostRun run = run_of(SshRig::kRefused);
  end_host_session_or_defer(SshRig::kRefused, "k2", run);
  end_host_session_or_defer(SshRig::kRefused, "k2", run);
  end_host_session_or_defer("-x", "k3", std::nullopt);
  auto list = o.after_restart();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (PendingEnd{SshRig::kRefused, "k2", 0}));
  EXPECT_EQ(pending_end_run(SshRig::kRefused, "k2"), run);
  rig->use();
}

// An owed end names the run it was owed for: a newer session under the
// same name is not ended by it.
TEST(HostSessionEnd, OwedEndSparesANewerSessionOfTheSameName) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  OwedEnds o;
  RigHost h{rig};
  // A second session keeps the tmux server up, so the newer run gets a new
  // session id (a fresh server started within the same second would give
  // it the old run's id and time).
  h.start("keep");
  h.start("n1");
  HostRun old = h.run("n1");
  h.tmux("kill-session -t =cloud-n1");
  h.start("n1");
  add_pending_end(SshRig::kAlias, "n1", old);
  EXPECT_EQ(retry_pending_ends({}, {SshRig::kAlias}), 1u);
  EXPECT_TRUE(h.running("n1"));
  EXPECT_TRUE(pending_host_ends().empty());

  // Owed for the run that still runs: it is ended, through the pinned tmux
  // even when its stored path holds an apostrophe.
  HostRun current = h.run("n1");
  rig->host_bash("mkdir -p \"$HOME/it's\" && ln -sf \"$(command -v tmux)\" \"$HOME/it's/tmux\"");
  current.tmux_bin = rig->home() + "/it's/tmux";
  add_pending_end(SshRig::kAlias, "n1", current);
  ASSERT_EQ(pending_end_run(SshRig::kAlias, "n1"), current);
  EXPECT_EQ(retry_pending_ends({}, {SshRig::kAlias}), 1u);
  EXPECT_FALSE(h.running("n1"));
  h.tmux("kill-server");
  rig->use();
}

TEST(HostSweep, RemovesOldFilesOfGoneSessionsOncePerHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  OwedEnds o;
  RigHost h{rig};
  rig->host_bash("rm -rf ~/.local/share/reror-oradod");
  EXPECT_TRUE(sweep_host_session_files(SshRig::kAltAlias, {}).ran);  // no folder: nothing to do
  reset_host_ends_for_tests();

  h.start("live1");
  for (const char* id : {"live1", "kept1", "gone1", "young1"}) h.files(id);
  rig->host_bash(
      "cd ~/.local/share/reror-oradod && mkdir -p att/gone1 att/kept1 && "
      "touch -d '2 hours ago' *live1* *kept1* *gone1* att/gone1 att/kept1");
  auto swept = sweep_host_session_files(SshRig::kAlias, {"kept1", "bad id!"});
  EXPECT_TRUE(swept.ran);
  EXPECT_EQ(swept.removed, 4u);  // three files and one attachment folder of gone1
  std::string left = h.listing();
  EXPECT_EQ(left.find("gone1"), std::string::npos) << left;
  for (const char* id : {"settings-live1", "settings-kept1", "settings-young1"})
    EXPECT_NE(left.find(id), std::string::npos) << id << " in " << left;
  EXPECT_EQ(rig->host_bash("ls ~/.local/share/reror-oradod/att"), "kept1\n");
  EXPECT_FALSE(sweep_host_session_files(SshRig::kAlias, {}).ran);  // once per host and run
  h.tmux("kill-server");
  rig->use();
}

}  // namespace
}  // namespace ondrel::host_hygiene
