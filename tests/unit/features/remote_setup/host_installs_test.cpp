// Installs and clones on the rig's host as set-up jobs, against a loopback
// download server: the companion tool's archive for the host's C library,
// a checksum that does not match, an unsupported processor, fake Node and
// Claude Code installers; clones with progress, the folder guard, and a
// failed clone that leaves nothing behind.
#include "features/remote_setup/host_installs.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "support/companion_test_support.hpp"
#include "support/eventually.hpp"
#include "support/prepare_host.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;
using namespace std::chrono_literals;

std::string sha256_hex(const std::string& bytes) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
  return hex;
}

constexpr const char* kFakeNvmInstaller = R"SH(mkdir -p "$HOME/.nvm"
cat > "$HOME/.nvm/nvm.sh" <<'NVM'
nvm() {
  case "$1" in
    install) mkdir -p "$NVM_DIR/bin" && printf '#!/bin/sh\necho v22.11.0\n' > "$NVM_DIR/bin/node" && chmod 755 "$NVM_DIR/bin/node" && export PATH="$NVM_DIR/bin:$PATH" ;;
  esac
}
[ -x "$NVM_DIR/bin/node" ] && export PATH="$NVM_DIR/bin:$PATH"
NVM
)SH";

constexpr const char* kFakeClaudeInstaller =
    "mkdir -p \"$HOME/.local/bin\" && printf '#!/bin/sh\\necho \"2.1.349 (Claude Code)\"\\n' > "
    "\"$HOME/.local/bin/claude\" && chmod 755 \"$HOME/.local/bin/claude\"\n";

// A download folder with a gnu and a musl archive of the companion stand-in
// (they differ by a trailer line), a fake nvm installer and a fake Claude
// Code installer, and the pins that name them.
struct Downloads {
  Downloads() {
    fs::permissions(box.root, fs::perms::all);
    for (const char* libc : {"gnu", "musl"}) {
      fs::path pkg = box.mkdir(std::string("pkg-") + libc);
      std::string bytes = testing::read_text(testing::StandinWorld::standin_binary()) + "\n#" + libc + "\n";
      testing::write_text(pkg / "ondrel", bytes);
      fs::permissions(pkg / "ondrel", fs::perms(0755));
      std::string name = std::string("x86_64-unknown-linux-") + libc;
      fs::path arc = box.mkdir("www/rel/v3.12.17") / ("ondrel-" + name + ".tar.gz");
      auto r = process::run(process::Command::argv("tar", {"-czf", arc.string(), "-C", pkg.string(), "ondrel"}));
      EXPECT_TRUE(r && r->success());
      sums[name] = sha256_hex(testing::read_text(arc));
    }
    box.write("www/nvm/install.sh", kFakeNvmInstaller);
    box.write("www/claude/install.sh", kFakeClaudeInstaller);
    server.emplace(box.path("www"));
  }
  HostInstallPins pins() {
    HostInstallPins p;
    p.release.version = "3.12.17";
    p.release.download_base = server->base() + "/rel";
    for (const char* target : kReleaseTargets) p.release.checksums.emplace_back(target, sums[target]);
    p.nvm_url = server->base() + "/nvm/install.sh";
    p.nvm_sha256 = sha256_hex(kFakeNvmInstaller);
    p.claude_url = server->base() + "/claude/install.sh";
    return p;
  }
  testing::Sandbox box;
  std::map<std::string, std::string> sums;
  std::optional<testing::DownloadServer> server;
};

// A program on the host's PATH (~/.local/bin comes first) that prints `text`.
void host_fake(SshRig& rig, const std::string& name, const std::string& text) {
  rig.host_bash("mkdir -p ~/.local/bin && printf '#!/bin/sh\\necho %s\\n' " +
                process::shell_quote(process::shell_quote(text)) + " > ~/.local/bin/" + name +
                " && chmod 755 ~/.local/bin/" + name);
}

SetupJobResult install(const std::string& what, const HostInstallPins& pins,
                       testing::CollectedEvents* events = nullptr) {
  testing::CollectedEvents own;
  auto r = host_install((events ? events : &own)->emitter(), SshRig::kAlias, what, what, pins);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : SetupJobResult{};
}

TEST(HostInstall, TheCompanionArchiveFollowsTheHostsCLibrary) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Downloads d;
  struct Case {
    const char* ldd;
    const char* target;
  } cases[] = {{"ldd (GNU libc) 2.34", "x86_64-unknown-linux-musl"},
               {"ldd (GNU libc) 2.35", "x86_64-unknown-linux-gnu"},
               {"ldd (GNU libc) 3.0", "x86_64-unknown-linux-gnu"},
               {"musl libc (x86_64)", "x86_64-unknown-linux-musl"}};
  for (const auto& c : cases) {
    rig->host_bash("rm -f ~/.local/bin/ondrel");
    host_fake(*rig, "ldd", c.ldd);
    testing::CollectedEvents events;
    auto r = install("ondrel", d.pins(), &events);
    EXPECT_TRUE(r.ok) << c.ldd << ": " << r.say << "\n" << r.detail;
    EXPECT_EQ(r.say, "Ondrel is installed.");
    EXPECT_NE(r.detail.find(std::string("Downloading Ondrel 3.12.17 for ") + c.target), std::string::npos) << r.detail;
    std::string target = c.target;
    std::string libc = target.substr(target.rfind('-') + 1);
    EXPECT_TRUE(testing::read_text(rig->home() + "/.local/bin/ondrel").ends_with("\n#" + libc + "\n")) << c.ldd;
    EXPECT_TRUE(r.version.has_value());
    EXPECT_FALSE(events.of("step").empty());
  }
  rig->host_bash("rm -f ~/.local/bin/ldd ~/.local/bin/ondrel");
}

TEST(HostInstall, AMismatchInstallsNothingAndAnOddProcessorDownloadsNothing) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Downloads d;
  auto pins = d.pins();
  for (auto& [target, sum] : pins.release.checksums) sum = std::string(64, 'a');
  rig->host_bash("rm -f ~/.local/bin/ondrel");
  auto bad = install("ondrel", pins);
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.say.starts_with("The checksum does not match (expected aaaa")) << bad.say;
  EXPECT_FALSE(fs::exists(rig->home() + "/.local/bin/ondrel"));
  EXPECT_EQ(rig->host_bash("ls -A ~/.local/bin | grep -c '^\\.ondrel' || true"), "0\n");

  rig->host_bash(
      "mkdir -p ~/.local/bin && printf '#!/bin/sh\\ncase \"$1\" in -m) echo armv7l;; *) exec /bin/uname \"$@\";; "
      "esac\\n' > "
      "~/.local/bin/uname && chmod 755 ~/.local/bin/uname");
  std::string before = d.server->requests();
  auto odd = install("ondrel", d.pins());
  rig->host_bash("rm -f ~/.local/bin/uname");
  EXPECT_FALSE(odd.ok);
  EXPECT_EQ(odd.say, "Ondrel has no build for armv7l.");
  EXPECT_EQ(d.server->requests(), before);

  testing::CollectedEvents none;
  auto unknown = host_install(none.emitter(), SshRig::kAlias, "x", "x", d.pins());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().sentence, "unknown step");
}

// A failed download, unpack or install keeps the tool's own words in the
// job's lines, after which the script's sentence follows.
TEST(HostInstall, AFailedStepKeepsTheToolsOwnError) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Downloads d;
  const std::string junk = "not an archive\n";
  for (const char* target : kReleaseTargets)
    d.box.write(std::string("www/junk/v3.12.17/ondrel-") + target + ".tar.gz", junk);
  auto missing = d.pins();
  missing.release.download_base = d.server->base() + "/nowhere";
  auto not_gzip = d.pins();
  not_gzip.release.download_base = d.server->base() + "/junk";
  for (auto& [target, sum] : not_gzip.release.checksums) sum = sha256_hex(junk);
  // The program one folder down instead of at the archive's top.
  auto nested = d.pins();
  nested.release.download_base = d.server->base() + "/nested";
  {
    fs::path pkg = d.box.mkdir("pkg-nested/bin");
    testing::write_text(pkg / "ondrel", testing::read_text(testing::StandinWorld::standin_binary()));
    fs::permissions(pkg / "ondrel", fs::perms(0755));
    fs::path dir = d.box.mkdir("www/nested/v3.12.17");
    for (auto& [target, sum] : nested.release.checksums) {
      fs::path arc = dir / ("ondrel-" + target + ".tar.gz");
      auto r = process::run(
          process::Command::argv("tar", {"-czf", arc.string(), "-C", d.box.path("pkg-nested").string(), "bin"}));
      EXPECT_TRUE(r && r->success());
      sum = sha256_hex(testing::read_text(arc));
    }
  }
  struct Case {
    const char* name;
    HostInstallPins pins;
    const char* host_setup;
    const char* say_start;
    const char* tools_words;
  } cases[] = {
      {"download", missing, "", "The download failed: ", "curl: (22)"},
      {"unpack", not_gzip, "", "The archive could not be unpacked.", "gzip: "},
      {"install", d.pins(), "mkdir -p ~/.local/bin && chmod 500 ~/.local/bin",
       "~/.local/bin is not writable on this host; nothing was installed.", "install: "},
      {"no program at the top", nested, "", "~/.local/bin is not writable on this host; nothing was installed.",
       "install: "},
  };
  for (const auto& c : cases) {
    rig->host_bash("rm -f ~/.local/bin/ondrel");
    if (*c.host_setup) rig->host_bash(c.host_setup);
    auto r = install("ondrel", c.pins);
    rig->host_bash("chmod 700 ~/.local/bin 2>/dev/null || true");
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_TRUE(r.say.starts_with(c.say_start)) << c.name << ": " << r.say;
    EXPECT_NE(r.detail.find(c.tools_words), std::string::npos) << c.name << ":\n" << r.detail;
    EXPECT_FALSE(fs::exists(rig->home() + "/.local/bin/ondrel")) << c.name;
  }
}

TEST(HostInstall, NodeThroughNvmAndClaudeCode) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  Downloads d;
  rig->host_bash("rm -rf ~/.nvm ~/.local/bin/claude");
  testing::CollectedEvents events;
  auto node = install("node", d.pins(), &events);
  EXPECT_TRUE(node.ok) << node.say << "\n" << node.detail;
  EXPECT_EQ(node.say, "Node is installed.");
  EXPECT_EQ(node.version, "v22.11.0");
  EXPECT_NE(d.server->requests().find("GET /nvm/install.sh"), std::string::npos);

  // nvm present: straight to Node.
  auto again = install("node", d.pins());
  EXPECT_TRUE(again.ok) << again.say;
  EXPECT_EQ(again.detail.find("Downloading nvm"), std::string::npos) << again.detail;

  // A checksum that does not match runs nothing.
  rig->host_bash("rm -rf ~/.nvm");
  auto pins = d.pins();
  pins.nvm_sha256 = "";
  auto refused = install("node", pins);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.say, "The nvm installer's checksum does not match. Nothing was installed.");
  EXPECT_FALSE(fs::exists(rig->home() + "/.nvm"));

  auto claude = install("claude", d.pins());
  EXPECT_TRUE(claude.ok) << claude.say << "\n" << claude.detail;
  EXPECT_EQ(claude.version, "2.1.349 (Claude Code)");
  pins.claude_url = d.server->base() + "/claude/missing.sh";
  auto missing = install("claude", pins);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.say, "127.0.0.1 is not reachable from this host.");
}

// The shipped pins name nvm's v0.40.3 installer with a checksum, so the
// Node step can run at all: an empty pin refuses every download.
TEST(HostInstall, TheShippedNvmPinHasAChecksum) {
  auto pins = host_install_pins();
  EXPECT_TRUE(pins.nvm_url.ends_with("/nvm-sh/nvm/v0.40.3/install.sh")) << pins.nvm_url;
  ASSERT_EQ(pins.nvm_sha256.size(), 64u);
  EXPECT_EQ(pins.nvm_sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << pins.nvm_sha256;
}

// The onboarding on a host stays cancellable while `ondrel onboard` runs
// (only the local install has a point of no return), and the cancel ends
// the program on the host.
TEST(HostInstall, TheOnboardingCanBeCancelledWhileItRuns) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  // The stand-in's onboarding notes its process id, then waits.
  rig->host_bash(
      "rm -f ~/onboard.pid; mkdir -p ~/.local/bin && printf '#!/bin/sh\\n[ \"$1\" = onboard ] && "
      "{ echo $$ > ~/onboard.pid; exec sleep 300; }\\necho ok\\n' > ~/.local/bin/ondrel && "
      "chmod 755 ~/.local/bin/ondrel");
  testing::CollectedEvents events;
  auto job = std::async(std::launch::async,
                        [&] { return host_install(events.emitter(), SshRig::kAlias, "onboard", "onboard", {}); });
  auto running = [&] {
    return rig->host_bash("p=$(cat ~/onboard.pid 2>/dev/null) && kill -0 \"$p\" 2>/dev/null && echo up || true");
  };
  ondrel::testing::eventually([&] { return running().find("up") != std::string::npos; }, 20s, 100ms);
  ASSERT_NE(running().find("up"), std::string::npos);
  EXPECT_TRUE(events.of("firm").empty());
  cancel_setup_job("onboard");
  auto out = job.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), Failure(ErrorCode::cancelled, "Cancelled. Nothing half-done was left in place."));
  ondrel::testing::eventually([&] { return running().find("up") == std::string::npos; }, 10s, 100ms);
  EXPECT_EQ(running().find("up"), std::string::npos);
  rig->host_bash("rm -f ~/.local/bin/ondrel ~/onboard.pid");
}

TEST(HostInstall, ProgressWithAndWithoutContentLength) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  for (bool no_length : {false, true}) {
    Downloads d;
    d.server.reset();
    d.server.emplace(d.box.path("www"), no_length);
    rig->host_bash("rm -rf ~/.nvm");
    testing::CollectedEvents events;
    auto node = install("node", d.pins(), &events);
    EXPECT_TRUE(node.ok) << node.say;
    auto progress = events.of("progress");
    ASSERT_FALSE(progress.empty());
    uint64_t size = std::string_view(kFakeNvmInstaller).size();
    for (const auto& p : progress) EXPECT_EQ(p.total, no_length ? 0u : size);
  }
}

SetupJobResult clone(const std::string& url, const std::string& dest, testing::CollectedEvents* events = nullptr) {
  testing::CollectedEvents own;
  auto r = host_clone((events ? events : &own)->emitter(), SshRig::kAlias, "clone:x", url, dest);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : SetupJobResult{};
}

TEST(HostClone, ClonesWithProgressAndTakesAnExistingClone) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->host_bash(
      "rm -rf ~/origin ~/src/app && git init -q ~/origin && cd ~/origin && head -c 3000000 /dev/urandom > blob && "
      "git add blob && git -c user.email=a@b -c user.name=a commit -qm one");
  std::string url = "file://" + rig->home() + "/origin";
  testing::CollectedEvents events;
  auto r = clone(url, "~/src/app", &events);
  EXPECT_TRUE(r.ok) << r.say << "\n" << r.detail;
  EXPECT_EQ(r.say, "Cloned.");
  EXPECT_EQ(r.marks["path"], rig->home() + "/src/app");
  EXPECT_TRUE(fs::exists(rig->home() + "/src/app/blob"));
  auto progress = events.of("progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_LE(p.done, 100u);

  auto again = clone(url, "~/src/app");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.marks["existed"], "yes");
  EXPECT_EQ(again.marks["path"], rig->home() + "/src/app");
}

TEST(HostClone, FoldersThatAreRefusedOrBusyAndAFailedClone) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  for (const char* dest : {"~/src/../etc", "~/projects/app", "/tmp/x"}) {
    testing::CollectedEvents events;
    auto r = host_clone(events.emitter(), SshRig::kAlias, "clone:x", "/nowhere", dest);
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error().sentence,
              std::string(dest) + " is outside ~/src and ~/ondrel-orchestrator on rig; the app only works there.");
    EXPECT_TRUE(events.of("line").empty());
  }
  testing::CollectedEvents e;
  EXPECT_EQ(host_clone(e.emitter(), SshRig::kAlias, "clone:x", "a b", "~/src/a").error().sentence,
            "invalid repository URL");
  EXPECT_EQ(host_clone(e.emitter(), SshRig::kAlias, "clone:x", "-ux", "~/src/a").error().sentence,
            "invalid repository URL");
  auto jail = host_clone(e.emitter(), SshRig::kAlias, "clone:x", "/nowhere", "/data/src/app");
  ASSERT_FALSE(jail);
  EXPECT_EQ(jail.error().sentence,
            "/data/src/app is outside ~/src and ~/ondrel-orchestrator on rig; the app only works there.");

  rig->host_bash("rm -rf ~/src/busy ~/src/empty && mkdir -p ~/src/busy ~/src/empty && touch ~/src/busy/.hidden");
  auto busy = clone("/nowhere", "~/src/busy");
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.say, rig->home() + "/src/busy exists and is not empty.");

  // An empty folder is cloned into; the failed clone removes it.
  auto failed = clone("https://ana:s3cret@127.0.0.1:1/it's.git", "~/src/empty");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.say, "The clone stopped; nothing was left behind.");
  EXPECT_FALSE(fs::exists(rig->home() + "/src/empty"));
  EXPECT_EQ(failed.detail.find("s3cret"), std::string::npos) << failed.detail;
}

TEST(HostClone, ALinkedSrcOutsideTheHomeIsRefusedOnTheHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  testing::Sandbox outside;
  fs::permissions(outside.root, fs::perms::all);
  rig->host_bash("mv ~/src ~/src.real && ln -s " + outside.root.string() + " ~/src");
  testing::CollectedEvents e;
  auto r = host_clone(e.emitter(), SshRig::kAlias, "clone:x", "/nowhere", "~/src/app");
  rig->host_bash("rm ~/src && mv ~/src.real ~/src");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence,
            "~/src/app is outside ~/src and ~/ondrel-orchestrator on rig; the app only works there.");
}

}  // namespace
}  // namespace ondrel
