// Every reader of a file in the application's data folder, met with a pipe,
// a link to an endless device, a folder or a file over its limit under the
// file's name: each comes back at once, within bounded memory, reading the
// file as missing or damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/setup.hpp"
#include "features/attach/agent_endpoint.hpp"
#include "features/companion/client/data_dir.hpp"
#include "features/companion/client/own_daemon.hpp"
#include "features/orchestrator/orchestrator_store.hpp"
#include "features/remote/host_run.hpp"
#include "features/remote/registry.hpp"
#include "features/remote/state_files.hpp"
#include "features/remote_move/pending_backs.hpp"
#include "features/roles/avatar.hpp"
#include "features/roles/roles.hpp"
#include "features/stores/keys_file.hpp"
#include "features/stores/workspace_store.hpp"
#include "features/support/support.hpp"
#include "features/updates/update_guard.hpp"
#include "support/hostile_files.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;
namespace fs = std::filesystem;

namespace {

struct Store {
  const char* file;  // below the data folder
  size_t limit;      // the store's size limit
  // True when the store reads the entry as missing or damaged.
  std::function<bool(const fs::path& data)> reads_as_absent;
};

const Store kStores[] = {
    {"workspace.json", kWorkspaceFileMax,
     [](const fs::path& d) { return read_workspace_file(d / "workspace.json").empty(); }},
    {"keys.json", kKeysFileMax,
     [](const fs::path& d) {
       auto r = keys_file_load_at(d / "keys.json");
       return !r || r->text.empty();
     }},
    {"roles.json", 8u << 20,
     [](const fs::path& d) { return write_record(load_roles_registry(d)) == write_record(default_roles_registry()); }},
    {"remote-hosts.json", 16u << 20,
     [](const fs::path& d) { return registry_json(load_remote_hosts(d)) == registry_json(default_host_registry()); }},
    {"remote-hosted.txt", 16u << 20, [](const fs::path& d) { return read_remote_hosted(d).empty(); }},
    {"cloud-host-runs.json", 64u << 20, [](const fs::path& d) { return read_host_runs_file(d).empty(); }},
    {"cloud-moved-back.json", kPendingBacksFileMax,
     [](const fs::path& d) { return load_pending_backs(d / "cloud-moved-back.json").empty(); }},
    {"crash-reports.json", 1u << 20,
     [](const fs::path& d) {
       auto c = read_crash_config(d);
       return !c.enabled && !c.decided_at;
     }},
    {"orchestrator.json", kOrchestratorLogMax, [](const fs::path& d) { return load_orchestrator_log(d).empty(); }},
    {"update/guard.json", 1u << 20, [](const fs::path& d) { return !read_guard(d); }},
    {"ondrel-own-daemon.json", 16384,
     [](const fs::path& d) {
       stop_own_daemon(d / "ondrel-own-daemon.json");
       return true;
     }},
    {"avatar.png", kAvatarMax, [](const fs::path& d) { return !load_avatar_base64(d); }},
    // A token that does not read is replaced by a fresh one where it can be.
    {"agent-token", 4096,
     [](const fs::path& d) {
       auto token = agent_token(d);
       return !token || token->size() == 32;
     }},
};

}  // namespace

TEST(DataFolderStores, HostileEntriesReadAsMissingOrDamagedAtOnce) {
  // The own daemon's record names folders of the login environment: probed
  // once here, which can take seconds, rather than in every child.
  (void)ondrel_data_dir_lookup();
  for (const auto& store : kStores) {
    for (Hostile h : kHostileEntries) {
      SCOPED_TRACE(std::string(store.file) + " as " + hostile_name(h));
      Sandbox sb;
      plant_hostile(h, sb.root / store.file, store.limit);
      auto run = run_bounded([&] { return store.reads_as_absent(sb.root); });
      EXPECT_EQ(run, BoundedRun::answered_true) << bounded_run_name(run);
    }
  }
}

// A lock file that is not a file does not hold the start: a pipe or a link
// at the name is replaced by a file of its own; a folder is an error.
TEST(DataFolderStores, LockFilesMeetingHostileEntries) {
  for (Hostile h : kHostileEntries) {
    SCOPED_TRACE(hostile_name(h));
    Sandbox sb;
    plant_hostile(h, sb.root / "instance.lock", 0);
    auto run = run_bounded([&] {
      int fd = -1;
      std::string error;
      auto outcome = take_instance_lock(sb.root / "instance.lock", fd, error, 1, 0);
      return h == Hostile::folder ? outcome == LockOutcome::Error : outcome == LockOutcome::Held;
    });
    EXPECT_EQ(run, BoundedRun::answered_true) << bounded_run_name(run);

    // The update guard's lock, taken once a guard record is there.
    Sandbox guarded;
    Guard g;
    g.from = "1.0.0";
    g.to = "1.0.1";
    g.target = guarded.root / "bin" / "ondrel-workspace";
    g.kept = update_kept_path(guarded.root) / "ondrel-workspace";
    ASSERT_TRUE(write_guard(guarded.root, g));
    plant_hostile(h, guarded.root / "update" / "guard.lock", 0);
    run = run_bounded([&] {
      guard_on_start(guarded.root, "1.0.1", 42);
      return true;
    });
    EXPECT_EQ(run, BoundedRun::answered_true) << bounded_run_name(run);
  }
}

namespace {

struct Writer {
  const char* file;
  const char* temp;  // the temporary name of its saves
  std::function<bool(const fs::path& data)> save;
};

const Writer kWriters[] = {
    {"workspace.json", "workspace.json.tmp",
     [](const fs::path& d) { return write_workspace_file(d / "workspace.json", "{}").has_value(); }},
    {"crash-reports.json", "crash-reports.json.tmp",
     [](const fs::path& d) { return set_crash_reports(d, false).has_value(); }},
    {"keys.json", "keys.json.tmp",
     [](const fs::path& d) { return keys_file_save_at(d / "keys.json", R"({"keys":{}})").has_value(); }},
    {"roles.json", ".roles.json.tmp",
     [](const fs::path& d) { return save_roles_registry(d, default_roles_registry()).has_value(); }},
    {"remote-hosts.json", "remote-hosts.json.tmp",
     [](const fs::path& d) { return save_remote_hosts(d, default_host_registry()).has_value(); }},
    {"agent-token", "agent-token.tmp", [](const fs::path& d) { return agent_token(d).has_value(); }},
};

}  // namespace

// A save replaces links planted at the store's name and at its temporary
// name without writing through them, and leaves a file only this account
// can read.
TEST(DataFolderStores, SavesFollowNoLinkAndArePrivate) {
  const mode_t old_mask = ::umask(022);
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.file);
    Sandbox sb;
    const fs::path path = sb.root / w.file;
    sb.write("outside", "keep");
    fs::create_symlink(sb.root / "outside", path);
    fs::create_symlink(sb.root / "outside", sb.root / w.temp);
    ASSERT_TRUE(w.save(sb.root));
    EXPECT_EQ(sb.read("outside"), "keep");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(mode_of(path), 0600u);
  }
  ::umask(old_mask);
}
