// The keeper process and the application's side of it, against real keeper
// processes: this test program starts copies of itself in the keeper mode,
// and holds the instance lock of a data folder as the application would.
#include "features/terminals/keeper/keeper_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "app_api/modes.hpp"
#include "base/files.hpp"
#include "features/terminals/keeper/keeper_client.hpp"
#include "features/terminals/keeper/keeper_program.hpp"
#include "features/terminals/keeper/probes.hpp"
#include "features/terminals/keeper/protocol.hpp"
#include "features/terminals/keeper_upgrade/handover.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::keeper;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Started as "<this program> keeper ...", the program is a keeper and
// nothing else: no test runs in that process.
struct KeeperModeHook {
  KeeperModeHook() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    if (args.size() >= 2 && args[1] == "keeper") ::_exit(keeper_main({args.begin() + 2, args.end()}));
    // The application's keeper mode itself, which hands over to the keeper
    // program beside the executable.
    if (args.size() >= 2 && args[1] == "keeper-mode") ::_exit(ondrel::mode_keeper({args.begin() + 2, args.end()}));
  }
} keeper_mode_hook;

std::string self_exe() { return *exe_path_of(::getpid()); }

// A data folder whose instance lock this process holds, and its keepers.
struct Rig {
  ondrel::testing::Sandbox sb;
  fs::path data;
  fs::path kept;
  UniqueFd lock;
  std::vector<std::pair<pid_t, int64_t>> keepers;  // keeper, child

  explicit Rig(const std::string& folder = "d") : data(sb.mkdir(folder)), kept(data / "kept") {
    lock.reset(::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  }
  ~Rig() {
    for (auto [k, child] : keepers) {
      if (process_alive(child)) ::kill(-static_cast<pid_t>(child), SIGKILL);
      if (process_alive(k)) ::kill(k, SIGKILL);
    }
  }
  Spec spec(const std::string& id, std::vector<std::string> argv, uint64_t idle = 0) {
    return Spec{id, std::move(argv), sb.root.string(), {{"PS1", "$ "}, {"TERM", "dumb"}}, 80, 24, idle};
  }
  StartedKeeper start(const Spec& s, const CommandBuilder& builder = keeper_command) {
    auto k = start_keeper(kept, s, self_exe(), builder);
    EXPECT_TRUE(k.has_value()) << (k ? "" : k.error());
    if (!k) throw std::runtime_error("no keeper");
    keepers.emplace_back(k->keeper, k->meta.child);
    return std::move(*k);
  }
};

// Reads until `needle` has arrived (or the stream ends, or 30 s pass).
std::string read_until(int fd, std::string_view needle, std::string got = {}) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  set_socket_timeout(fd, SO_RCVTIMEO, 500ms);
  char buf[65536];
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Reads everything until the end of the stream (within 30 s); false on time-out.
bool read_to_end(int fd, std::string* out = nullptr) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  set_socket_timeout(fd, SO_RCVTIMEO, 500ms);
  char buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n > 0 && out) out->append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
  return false;
}

// Connected once the keeper listens (within 10 s), else nothing.
UniqueFd connect_when_listening(const fs::path& sock) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (auto c = connect_keeper_socket(sock)) return std::move(*c);
    std::this_thread::sleep_for(10ms);
  }
  return UniqueFd();
}

// A process of this program without the data folder's instance lock
// connects to the socket (once it listens): true when the keeper
// closed that connection without writing a byte.
bool stranger_closed_unwritten(const Rig& rig, const fs::path& sock) {
  int verdict[2];
  if (::pipe(verdict) != 0) return false;
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::close(verdict[0]);
    ::close(rig.lock.get());  // the lock stays with the application
    UniqueFd c = connect_when_listening(sock);
    char buf[16];
    const char answer = c && ::recv(c.get(), buf, sizeof buf, 0) == 0 ? 'E' : 'B';
    [[maybe_unused]] auto w = ::write(verdict[1], &answer, 1);
    ::_exit(0);
  }
  ::close(verdict[1]);
  char answer = 0;
  const bool got = ::read(verdict[0], &answer, 1) == 1;
  ::close(verdict[0]);
  ::waitpid(stranger, nullptr, 0);
  return got && answer == 'E';
}

void type(int fd, std::string_view text) { ASSERT_TRUE(write_input_frames(fd, text).has_value()); }

// A connected pair whose second end reads its peer's credentials.
std::pair<UniqueFd, UniqueFd> credential_pair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  int on = 1;
  ::setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

}  // namespace

TEST(KeeperProtocol, FramesRecordsAndIdleLimit) {
  auto [a, b] = credential_pair();
  ASSERT_TRUE(a && b);
  std::thread writer([&] {
    (void)send_all(a.get(), encode_keeper_frame(kInput, std::string(kFrameMax, 'x')));
    std::string too_long("\x00\x00\x10\x00\x01", 5);  // 1 MiB + 1
    (void)send_all(a.get(), too_long);
  });
  auto ok = read_keeper_frame(b.get(), ::getpid());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body.size(), kFrameMax);
  auto bad = read_keeper_frame(b.get(), ::getpid());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "frame too long");
  writer.join();

  // Bytes from another process than the one expected are refused.
  (void)send_all(a.get(), "x");
  char c;
  auto foreign = read_from_peer(b.get(), ::getpid() + 1, &c, 1);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text, "sent by another process");

  // 2,500,000 bytes of input go out as frames of at most 1 MiB.
  std::string big(2'500'000, 'y');
  std::vector<size_t> sizes;
  std::thread typist([&] {
    for (std::string_view rest = big; !rest.empty();) {
      auto took = write_input_frames(a.get(), rest);
      if (!took) return;
      sizes.push_back(*took);
      rest.remove_prefix(*took);
    }
  });
  size_t received = 0;
  while (received < big.size()) {
    auto f = read_keeper_frame(b.get(), ::getpid());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, kInput);
    received += f->body.size();
  }
  typist.join();
  EXPECT_EQ(sizes, (std::vector<size_t>{1048576, 1048576, 402848}));

  struct IdleCase {
    std::optional<std::string> hours;
    uint64_t secs;
  };
  for (const auto& [hours, secs] : std::vector<IdleCase>{{" 2 ", 7200},
                                                         {"+3", 10800},
                                                         {"-1", 86400},
                                                         {"0", 86400},
                                                         {"abc", 86400},
                                                         {"", 86400},
                                                         {std::nullopt, 86400},
                                                         {"99999999999999999", UINT64_MAX}})
    EXPECT_EQ(keeper_idle_secs(hours), secs) << hours.value_or("(unset)");

  auto spec = parse_spec(R"({"id":"s","argv":["sh"],"cwd":"/","env":[["A","b"]],"cols":80,"rows":24})");
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->idle_secs, 0u);
  EXPECT_EQ(spec->env.at(0).second, "b");
  EXPECT_FALSE(parse_spec(R"({"id":"s","argv":["sh"],"cwd":"/","env":[],"cols":80})").has_value());
  EXPECT_FALSE(parse_spec(R"({"id":"s","id":"t","argv":[],"cwd":"/","env":[],"cols":1,"rows":1})").has_value());
  EXPECT_EQ(parse_spec(spec_json(*spec))->argv, spec->argv);

  EXPECT_EQ(hex_decode("0aFf"), std::string("\x0a\xff", 2));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

// The idle watch of a keeper let go of: limits up to the largest the
// hours can give are kept whole, never turned into "at once".
TEST(Keeper, IdleLimitsOfAnySizeAreKeptWhole) {
  struct Case {
    uint64_t limit;
    std::chrono::steady_clock::duration detached_for;
    bool reached;
  };
  constexpr uint64_t kHugeHours = 2'562'048ull * 3600;  // past what signed nanoseconds hold
  for (const auto& [limit, detached_for, reached] :
       std::vector<Case>{{1, 999ms, false},
                         {1, 1s, true},
                         {86400, 86399s, false},
                         {86400, 86400s, true},
                         {kHugeHours, 60s, false},
                         {uint64_t{1} << 40, 60s, false},
                         {UINT64_MAX, 60s, false},
                         {UINT64_MAX, std::chrono::steady_clock::duration::max(), false}})
    EXPECT_EQ(idle_limit_reached(detached_for, limit), reached) << limit << " after " << detached_for.count();

  for (const auto& [limit, period] : std::vector<std::pair<uint64_t, std::chrono::milliseconds>>{
           {1, 250ms}, {0, 100ms}, {239, 59750ms}, {86400, 60s}, {kHugeHours, 60s}, {UINT64_MAX, 60s}})
    EXPECT_EQ(idle_check_period(limit), period) << limit;
}

// The meta file is written whole or not at all: a write the system cuts
// short (here by a file size limit) leaves the old file, and the temporary
// one as far as it got; a write that succeeds leaves no temporary file.
TEST(KeeperProtocol, APrivateFileIsWrittenWholeOrLeftAsItWas) {
  ondrel::testing::Sandbox sb;
  const fs::path meta = sb.root / "0123456789abcdef.json", tmp = sb.root / "0123456789abcdef.tmp";
  ASSERT_TRUE(write_private_file(meta, "old"));
  EXPECT_EQ(ondrel::testing::mode_of(meta), 0600);
  EXPECT_FALSE(fs::exists(tmp));
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit one{1, 1};
    ::setrlimit(RLIMIT_FSIZE, &one);
    ::_exit(write_private_file(meta, "a longer meta") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cut-short write fails";
  EXPECT_EQ(ondrel::testing::read_text(meta), "old");
  EXPECT_TRUE(fs::exists(tmp)) << "the temporary file is left";
  ASSERT_TRUE(write_private_file(meta, "new"));
  EXPECT_EQ(ondrel::testing::read_text(meta), "new");
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(KeeperProtocol, ProcessProbes) {
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(1));
  EXPECT_TRUE(process_alive(::getpid()));
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Unreaped, it is a zombie with its one thread gone: ended.
  EXPECT_TRUE(wait_process_gone(zombie, 10s));
  ::waitpid(zombie, nullptr, 0);
  EXPECT_EQ(parent_pid(::getpid()), ::getppid());
  EXPECT_TRUE(runs_same_exe(::getpid()));
  EXPECT_FALSE(runs_other_build(::getpid()));
  EXPECT_FALSE(path_missing(std::string("/tmp")));
  EXPECT_TRUE(path_missing(std::nullopt));
  EXPECT_TRUE(is_hex_key("0123456789abcDEF"));
  for (const char* bad : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg"}) {
    EXPECT_FALSE(is_hex_key(bad));
    ondrel::testing::Sandbox sb;
    EXPECT_EQ(keeper_main({(sb.root / "kept").string(), bad}), 2);
    EXPECT_TRUE(fs::is_empty(sb.root)) << bad;
  }
  EXPECT_EQ(keeper_main({}), 2);
}

// Builds are told apart by the paths of their executables, component by
// component; a keeper program counts as the application file it holds open,
// wherever that file is by now. Here a keeper program (a copy of sleep by
// that name) holds files at several paths; this test program is the
// application.
TEST(KeeperProtocol, BuildsAreToldApartByTheirExecutablesPaths) {
  ondrel::testing::Sandbox sb;
  const std::string own = self_exe();
  const fs::path name = fs::path(own).filename();
  const fs::path program = sb.mkdir("bin") / kKeeperProgram;
  fs::copy_file("/bin/sleep", program);
  ::chmod(program.c_str(), 0755);
  const fs::path linked = sb.mkdir("linked") / name;
  fs::create_symlink(own, linked);
  const fs::path other = sb.mkdir("other") / name;
  ondrel::testing::write_text(other, "another build");
  const fs::path renamed = sb.root / "renamed";
  ondrel::testing::write_text(renamed, "another program");
  // The same file by a second name at another path is another build's path.
  const fs::path hard = sb.mkdir("hard") / name;
  std::error_code ec;
  fs::create_hard_link(own, hard, ec);
  struct Case {
    std::optional<fs::path> held;
    bool same;
    bool other_build;
  };
  std::vector<Case> cases = {{fs::path(own), true, false},
                             {linked, true, false},
                             {other, false, true},
                             {renamed, false, false},
                             {std::nullopt, false, false}};
  if (!ec) cases.push_back({hard, false, true});
  for (const auto& [held, same, other_build] : cases) {
    const std::string what = held ? held->string() : "nothing";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (held) ::dup2(::open(held->c_str(), O_PATH), kServedAppFd);
      ::execl(program.c_str(), program.c_str(), "600", nullptr);
      ::_exit(127);
    }
    for (auto until = std::chrono::steady_clock::now() + 10s;
         fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != program &&
         std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(exe_path_of(pid), held ? fs::canonical(*held).string() : program.string()) << what;
    EXPECT_EQ(runs_same_exe(pid), same) << what;
    EXPECT_EQ(runs_other_build(pid), other_build) << what;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(KeeperClient, FindsNothingOrAStaleKeeper) {
  Rig rig;
  fs::create_directories(rig.kept);
  const std::string key = keeper_key("s-stale");
  EXPECT_TRUE(std::holds_alternative<NoKeeper>(connect_keeper(rig.kept, key, "s-stale", kVersion, false, false)));
  EXPECT_TRUE(fs::is_empty(rig.kept));

  // A socket that refuses connections, and a meta file naming a dead keeper
  // or this process: stale, both files go.
  auto stale_socket = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (rig.kept / (key + ".sock")).string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
  };
  auto meta = [&](int64_t keeper, int64_t child) {
    ondrel::testing::write_text(rig.kept / (key + ".json"), meta_json(KeeperMeta{3, "s-stale", keeper, child, 1}));
  };
  for (int64_t keeper : {int64_t{999999}, static_cast<int64_t>(::getpid())}) {
    stale_socket();
    meta(keeper, 999998);
    EXPECT_TRUE(std::holds_alternative<NoKeeper>(connect_keeper(rig.kept, key, "s-stale", kVersion, false, false)));
    EXPECT_TRUE(fs::is_empty(rig.kept));
  }
  // A live process of this program that does not answer: both files stay.
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  stale_socket();
  meta(sleeper, sleeper);
  auto out = connect_keeper(rig.kept, key, "s-stale", kVersion, false, false);
  ASSERT_TRUE(std::holds_alternative<Refused>(out));
  EXPECT_EQ(std::get<Refused>(out).text, "its keeper (pid " + std::to_string(sleeper) + ") runs but does not answer");
  EXPECT_TRUE(fs::exists(rig.kept / (key + ".json")));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// The keeper answers our proof with our bytes in hexadecimal and, after a
// space, the length of the replay that follows; a length that is not a
// plain number of at most 256 KiB gives none, and the keeper still counts.
TEST(KeeperClient, TheAnswerToTheProofGivesTheReplayLength) {
  const std::string mine(16, '\x5a');
  const std::string hex = hex_encode(mine);
  using Length = std::optional<size_t>;
  struct Case {
    std::string line;
    std::optional<Length> reply;  // none: not proven
  };
  std::string upper = hex;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  for (const auto& [line, reply] : {
           Case{hex + " 4096", Length(4096)},
           Case{hex + " 262144", Length(262144)},
           Case{hex + " +4096", Length(4096)},
           Case{hex + " 0000000000000000004096", Length(4096)},
           Case{hex + " 262145", Length()},
           Case{hex + " 99999999999999999999999", Length()},
           Case{hex + " 12a", Length()},
           Case{hex + " -5", Length()},
           Case{hex, Length()},
           Case{upper + " 4096", std::nullopt},
           Case{hex_encode(std::string(16, 'a')) + " 4096", std::nullopt},
           Case{hex + " \xff", std::nullopt},
       }) {
    EXPECT_EQ(check_attach_reply(line, mine), reply) << line;
  }
}

// "<key>.sock" must fit a socket's address: at 100 bytes the session's
// keeper starts; at 101 the start is refused before a file of the session
// is touched or a keeper runs, and the session runs in the application.
TEST(Keeper, TheSocketPathIsAtMost100Bytes) {
  const size_t root = ondrel::testing::Sandbox().root.string().size();
  for (const size_t length : {size_t{100}, size_t{101}}) {
    SCOPED_TRACE(length);
    // <root>/<data>/kept/<key>.sock
    Rig rig(std::string(length - root - std::string_view("//kept/0123456789abcdef.sock").size(), 'p'));
    const std::string key = keeper_key("s-path");
    const fs::path meta = rig.kept / (key + ".json");
    ASSERT_EQ((rig.kept / (key + ".sock")).string().size(), length);
    const Spec spec = rig.spec("s-path", {"/bin/sh", "-c", "sleep 600"});
    if (length == 100) {
      auto k = rig.start(spec);
      EXPECT_TRUE(fs::exists(meta));
      EXPECT_TRUE(stop_keeper_session(rig.kept, "s-path"));
      continue;
    }
    fs::create_directories(rig.kept);
    ondrel::testing::write_text(meta, "left as it was");
    auto k = start_keeper(rig.kept, spec, self_exe(), keeper_command);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().sentence, "the keeper's socket path is too long");
    EXPECT_EQ(ondrel::testing::read_text(meta), "left as it was");
  }
}

// The launch goes to the keeper in one frame: at 1 MiB the session's keeper
// starts; a byte more and the start is refused before a keeper runs (its
// meta file never appears), and the session runs in the application.
TEST(Keeper, TheLaunchFitsOneFrame) {
  Rig rig;
  for (const size_t body : {kFrameMax, kFrameMax + 1}) {
    SCOPED_TRACE(body);
    const std::string id = "s-big-" + std::to_string(body);
    // Arguments the program is given and ignores, each below the system's
    // limit for one string, padded to the body's size.
    Spec spec = rig.spec(id, {"/bin/sh", "-c", "sleep 600", "sh"});
    while (spec_json(spec).size() + 100000 < body) spec.argv.emplace_back(99990, 'a');
    spec.argv.emplace_back(body - spec_json(spec).size() - 3, 'a');
    ASSERT_EQ(spec_json(spec).size(), body);
    if (body == kFrameMax) {
      auto k = rig.start(spec);
      EXPECT_TRUE(stop_keeper_session(rig.kept, id));
      continue;
    }
    auto k = start_keeper(rig.kept, spec, self_exe(), keeper_command);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().sentence, "keeper: the session's command and environment are over 1048576 bytes");
    EXPECT_FALSE(fs::exists(rig.kept / (keeper_key(id) + ".json")));
  }
}

// A keeper folder the system refuses keeps the system's sentence, with its
// code: for the folder a keeper starts in and for the file a handover
// writes. Neither gets as far as starting a program.
TEST(Keeper, AFolderTheSystemRefusesCarriesItsCode) {
  ondrel::testing::Sandbox sb;
  record_own_build();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), master(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(listener && master);
  const std::atomic<bool> stopping{false};
  auto hand_over = [&](const fs::path& folder) {
    return hand_over_to_new_build(folder, "k", HandoverValues{"s", 1, 2, 0, std::nullopt}, "ring", listener.get(),
                                  master.get(), FileId{}, stopping);
  };
  struct Case {
    fs::path folder;
    ErrorCode code;
    const char* text;
  };
  std::vector<Case> cases = {
      {ondrel::testing::folder_never_there() / "kept", ErrorCode::missing, "No such file or directory"}};
  if (auto shut = ondrel::testing::folder_not_writable(sb))
    cases.push_back({*shut / "kept", ErrorCode::permission_denied, "Permission denied"});
  for (const auto& c : cases) {
    EXPECT_EQ(prepare_keeper_folder(c.folder).error(), Failure(c.code, std::string("keeper dir: ") + c.text))
        << c.folder;
    EXPECT_EQ(hand_over(c.folder), Failure(c.code, c.text)) << c.folder;
  }
}

// The keeper folder is private also when it is a link to a folder.
TEST(Keeper, TheKeeperFolderIsMadePrivateBehindALink) {
  ondrel::testing::Sandbox sb;
  const fs::path target = sb.mkdir("elsewhere");
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, sb.mkdir("d") / "kept");
  ASSERT_TRUE(prepare_keeper_folder(sb.root / "d" / "kept"));
  EXPECT_EQ(ondrel::testing::mode_of(target), 0700);
}

TEST(Keeper, SessionOutlivesItsConnectionAndIsAttachedAgain) {
  Rig rig;
  auto k = rig.start(rig.spec("s-live", {"/bin/bash", "--norc", "--noprofile", "-i"}));
  EXPECT_EQ(ondrel::testing::mode_of(rig.kept), 0700);
  EXPECT_EQ(ondrel::testing::mode_of(rig.kept / (keeper_key("s-live") + ".json")), 0600);
  EXPECT_EQ(parent_pid(k.meta.child), k.keeper);
  type(k.socket.get(), "echo one-$((40+2))\n");
  EXPECT_NE(read_until(k.socket.get(), "one-42").find("one-42"), std::string::npos);

  // The application goes away; the session goes on.
  k.socket.reset();
  EXPECT_TRUE(keeper_alive_for_session(rig.kept, "s-live"));
  EXPECT_FALSE(keeper_alive_for_session(rig.kept, "s-other"));

  // 300 KB of output later, an attachment replays the last 256 KiB.
  auto first = attach_keeper(rig.kept, "s-live");
  ASSERT_TRUE(std::holds_alternative<Attached>(first));
  auto& a = std::get<Attached>(first);
  EXPECT_EQ(a.hello.keeper, k.keeper);
  type(a.socket.get(), "head -c 300000 /dev/zero | tr '\\0' x; echo; echo done-$((1+1))\n");
  read_until(a.socket.get(), "done-2");

  auto second = attach_keeper(rig.kept, "s-live");
  ASSERT_TRUE(std::holds_alternative<Attached>(second));
  auto& b = std::get<Attached>(second);
  EXPECT_EQ(b.replay_length, kRingMax);
  std::string replay = read_until(b.socket.get(), "done-2");
  EXPECT_NE(replay.find("done-2"), std::string::npos);
  EXPECT_GE(replay.size(), kRingMax);
  // The second attachment let the first go.
  EXPECT_TRUE(read_to_end(a.socket.get()));

  // A resize below the minimum gives 10 x 2; typing reaches the program.
  (void)send_all(b.socket.get(), encode_resize_frame(5, 1));
  type(b.socket.get(), "stty size\n");
  EXPECT_NE(read_until(b.socket.get(), "2 10").find("2 10"), std::string::npos);

  // Ending it removes its files and ends its program.
  ASSERT_TRUE(stop_keeper_session(rig.kept, "s-live"));
  EXPECT_TRUE(wait_process_gone(k.meta.child, 30s));
  EXPECT_TRUE(wait_process_gone(k.keeper, 30s));
  EXPECT_FALSE(fs::exists(rig.kept / (keeper_key("s-live") + ".sock")));
  EXPECT_FALSE(fs::exists(rig.kept / (keeper_key("s-live") + ".json")));
}

// A keeper started for a key listens on <key>.sock and gives the
// application 10 seconds to connect; another process that connects
// meanwhile is closed unwritten. The application's first frame must be the
// start record of the key's session: another session's, another frame, a
// record that does not read, or none ends the keeper with status 1, and it
// leaves no file behind.
TEST(Keeper, AKeeperStartedForAKeyTakesItsSessionFromTheApplication) {
  Rig rig;
  fs::create_directories(rig.kept);
  const std::string key = keeper_key("s-key");
  const fs::path sock = rig.kept / (key + ".sock");
  auto spawn = [&] {
    const std::string exe = self_exe();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "keeper", rig.kept.c_str(), key.c_str(), nullptr);
      ::_exit(127);
    }
    return pid;
  };
  auto exit_status = [](pid_t pid) {
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -2;
  };
  const Spec other = rig.spec("s-other", {"/bin/sh", "-c", "sleep 600"});
  struct Case {
    const char* what;
    std::optional<std::string> frame;
  };
  for (const auto& [what, frame] :
       {Case{"another session's record", encode_keeper_frame(kSpec, spec_json(other))},
        Case{"another frame", encode_keeper_frame(kInput, "ls\n")},
        Case{"a record that does not read", encode_keeper_frame(kSpec, "{}")}, Case{"no frame", std::nullopt}}) {
    SCOPED_TRACE(what);
    const pid_t keeper = spawn();
    UniqueFd c = connect_when_listening(sock);
    ASSERT_TRUE(c);
    if (frame) (void)send_all(c.get(), *frame);
    else ::shutdown(c.get(), SHUT_WR);
    std::string got;
    EXPECT_TRUE(read_to_end(c.get(), &got));
    EXPECT_EQ(got, "");
    EXPECT_EQ(exit_status(keeper), 1);
    EXPECT_TRUE(fs::is_empty(rig.kept));
  }

  // Without the application: another process is turned away, the keeper
  // waits on, and it ends once the 10 seconds are over.
  const pid_t keeper = spawn();
  EXPECT_TRUE(stranger_closed_unwritten(rig, sock));
  EXPECT_EQ(::waitpid(keeper, nullptr, WNOHANG), 0) << "still waiting for the application";
  EXPECT_EQ(exit_status(keeper), 1);
  EXPECT_TRUE(fs::is_empty(rig.kept));
}

// A keeper that ends before it listens is reported with the last
// connection error as soon as it has ended, not after the 30 s wait.
TEST(Keeper, AKeeperThatEndsAtOnceDidNotStart) {
  Rig rig;
  const auto ends = [](const std::string&, const fs::path&, std::string_view) { return KeeperCommand({"/bin/false"}); };
  const auto start = std::chrono::steady_clock::now();
  auto k = start_keeper(rig.kept, rig.spec("s-false", {"/bin/sh"}), self_exe(), ends);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().sentence, "keeper did not start: No such file or directory");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A keeper started ahead of need holds nothing and makes no file until a
// session's start takes it; the next one is then started. Let go unused
// (the application's end of its connection closes, as when the
// application ends), it ends; one that died meanwhile is not used.
TEST(Keeper, ASpareKeeperWaitsForTheNextSession) {
  Rig rig;
  auto next_spare = [](std::optional<pid_t> not_this) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto pid = spare_keeper_pid(); pid && pid != not_this) return *pid;
      std::this_thread::sleep_for(10ms);
    }
    return pid_t{0};
  };
  keep_spare_keeper(rig.kept, self_exe(), keeper_command);
  struct EndSpare {
    ~EndSpare() { end_spare_keeper(); }
  } end_spare;
  const pid_t spare = next_spare(std::nullopt);
  ASSERT_GT(spare, 0);
  EXPECT_TRUE(fs::is_empty(rig.kept));

  auto k = rig.start(rig.spec("s-spare", {"/bin/bash", "--norc", "--noprofile", "-i"}));
  EXPECT_EQ(k.keeper, spare);
  EXPECT_EQ(parent_pid(k.meta.child), spare);
  type(k.socket.get(), "echo spare-$((40+2))\n");
  EXPECT_NE(read_until(k.socket.get(), "spare-42").find("spare-42"), std::string::npos);
  EXPECT_TRUE(fs::exists(rig.kept / (keeper_key("s-spare") + ".sock")));
  k.socket.reset();
  EXPECT_TRUE(keeper_alive_for_session(rig.kept, "s-spare"));

  const pid_t second = next_spare(spare);
  ASSERT_GT(second, 0);
  ::kill(second, SIGKILL);
  EXPECT_TRUE(wait_process_gone(second, 30s));
  auto other = rig.start(rig.spec("s-after", {"/bin/sh", "-c", "sleep 600"}));
  EXPECT_NE(other.keeper, second);

  const pid_t third = next_spare(second);
  ASSERT_GT(third, 0);
  end_spare_keeper();
  EXPECT_TRUE(wait_process_gone(third, 30s));
  EXPECT_FALSE(spare_keeper_pid().has_value());
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(rig.kept)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{keeper_key("s-spare") + ".sock", keeper_key("s-spare") + ".json",
                                          keeper_key("s-after") + ".sock", keeper_key("s-after") + ".json"}));
  EXPECT_TRUE(stop_keeper_session(rig.kept, "s-spare"));
  EXPECT_TRUE(stop_keeper_session(rig.kept, "s-after"));
}

// An interactive shell runs each command in a group of its own: ending the
// session ends the program in the foreground and the jobs in the background
// too, killing what outlasts the hang-up while it holds the terminal, also
// when the shell is gone by then; a program that ignores the hang-up (as
// nohup starts one) runs on, and its keeper leaves 5 seconds after the
// signals. Once the terminal has closed, the keeper leaves at once.
TEST(Keeper, EndingASessionEndsItsJobsButNotWhatIgnoresTheHangup) {
  const std::string outlasting =
      "bash --norc --noprofile -c 'trap \"echo hup\" HUP; echo job-$$-$((6*7));"
      " while :; do sleep 1; done'\n";
  struct Case {
    const char* name;
    std::string line;  // prints job-<pid>-42
    bool shell_hung_up_first;
    bool ends;
    std::chrono::seconds keeper_within;  // after the stop
  };
  const Case cases[] = {
      {"outlasting foreground program", outlasting, false, true, 30s},
      {"outlasting foreground program, shell hung up first", outlasting, true, true, 30s},
      {"background job", "sleep 600 & echo job-$!-$((6*7))\n", false, true, 30s},
      {"program ignoring the hang-up",
       "bash --norc --noprofile -c 'trap \"\" HUP; echo job-$$-$((6*7)); exec sleep 600'\n", false, false, 7s},
      {"outlasting job without the terminal",
       "bash --norc --noprofile -c 'trap : HUP; echo job-$$-$((6*7)); exec </dev/null >/dev/null 2>&1;"
       " while :; do sleep 1; done' &\n",
       false, false, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto k = rig.start(rig.spec("s-job", {"/bin/bash", "--norc", "--noprofile", "-i"}));
    type(k.socket.get(), c.line);
    const std::string got = read_until(k.socket.get(), "-42");
    const auto at = got.rfind("job-");
    ASSERT_NE(at, std::string::npos) << got;
    const pid_t job = static_cast<pid_t>(std::atoll(got.c_str() + at + 4));
    ASSERT_GT(job, 1) << got;
    EXPECT_NE(::getpgid(job), static_cast<pid_t>(k.meta.child));

    if (c.shell_hung_up_first) {
      ::kill(-static_cast<pid_t>(k.meta.child), SIGHUP);
      EXPECT_TRUE(wait_process_gone(k.meta.child, 30s));
    }
    ASSERT_TRUE(stop_keeper_session(rig.kept, "s-job"));
    // The keeper leaves once the session's end is over.
    EXPECT_TRUE(wait_process_gone(k.keeper, c.keeper_within));
    EXPECT_EQ(!process_alive(job), c.ends);
    if (process_alive(job)) ::kill(job, SIGKILL);
  }
}

// The application starts its keepers from the keeper program beside it
// (here beside this test program in the build folder), and its keeper mode
// hands over to that program; without the program the mode keeps the
// session itself.
TEST(Keeper, TheKeeperProgramBesideTheApplicationHoldsTheSession) {
  Rig rig;
  const std::string program = (fs::path(self_exe()).parent_path() / "ondrel-keeper").string();
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << "the ondrel-keeper target is built with the tests";
  const std::string key = keeper_key("s");
  EXPECT_EQ(keeper_program_command(self_exe(), rig.kept, key).argv,
            (std::vector<std::string>{program, "--app", self_exe(), rig.kept.string(), key}));
  EXPECT_EQ(keeper_program_command(self_exe(), rig.kept).argv,
            (std::vector<std::string>{program, "--app", self_exe(), "--spare", rig.kept.string()}));
  EXPECT_GE(keeper_program_command(self_exe(), rig.kept).program_fd, 0) << "run from the file checked";
  const std::string lone = (rig.sb.mkdir("lone") / "app").string();
  EXPECT_EQ(keeper_program_command(lone, rig.kept, key).argv,
            (std::vector<std::string>{lone, "keeper", rig.kept.string(), key}));
  EXPECT_EQ(keeper_program_command(lone, rig.kept).argv, keeper_command(lone, rig.kept).argv);
  // The program is a keeper only when told which application it serves,
  // and then only for a key of 16 hexadecimal digits (2); a folder without
  // a parent has no application's folder (1).
  struct Args {
    std::vector<std::string> args;
    int status;
  };
  for (auto [bad, status] : {Args{{}, 2}, Args{{"--spare", rig.kept.string()}, 2}, Args{{rig.kept.string(), key}, 2},
                             Args{{"--app", "relative/app", "--spare", rig.kept.string()}, 2},
                             Args{{"--app", self_exe(), rig.kept.string(), "0123456789abcdeg"}, 2},
                             Args{{"--app", self_exe(), "", key}, 1}}) {
    bad.insert(bad.begin(), program);
    std::vector<char*> argv;
    for (auto& a : bad) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    int ended = 0;
    ::waitpid(pid, &ended, 0);
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == status) << bad.size();
  }

  auto via_mode = [](const std::string& exe, const fs::path& folder, std::string_view key) {
    auto argv = keeper_command(exe, folder, key).argv;
    argv[1] = "keeper-mode";
    return argv;
  };
  for (const CommandBuilder& builder : {CommandBuilder(keeper_program_command), CommandBuilder(via_mode)}) {
    const std::string id = "s-small-" + std::to_string(rig.keepers.size());
    auto k = rig.start(rig.spec(id, {"/bin/bash", "--norc", "--noprofile", "-i"}), builder);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(k.keeper) + "/exe"), program);
    EXPECT_EQ(exe_path_of(k.keeper), self_exe()) << "the application it serves";
    EXPECT_EQ(parent_pid(k.meta.child), k.keeper);
    type(k.socket.get(), "echo small-$((40+2))\n");
    EXPECT_NE(read_until(k.socket.get(), "small-42").find("small-42"), std::string::npos);
    // Let go and attached again, it replays what the session printed.
    k.socket.reset();
    EXPECT_TRUE(keeper_alive_for_session(rig.kept, id));
    auto again = attach_keeper(rig.kept, id);
    ASSERT_TRUE(std::holds_alternative<Attached>(again));
    auto& a = std::get<Attached>(again);
    EXPECT_EQ(a.hello.keeper, k.keeper);
    EXPECT_NE(read_until(a.socket.get(), "small-42").find("small-42"), std::string::npos);
    type(a.socket.get(), "echo again-$((50+8))\n");
    EXPECT_NE(read_until(a.socket.get(), "again-58").find("again-58"), std::string::npos);
    ASSERT_TRUE(stop_keeper_session(rig.kept, id));
    EXPECT_TRUE(wait_process_gone(k.meta.child, 30s));
    EXPECT_TRUE(wait_process_gone(k.keeper, 30s));
  }
}

// The keeper program the application carries replaces one of another build
// beside it (an update brings the application's file alone); a missing one
// is not made, and without a carried copy the file there serves as it is.
TEST(KeeperProgram, TheCarriedProgramReplacesAnotherBuildsBesideTheApplication) {
  ondrel::testing::Sandbox sb;
  const std::string program = (sb.root / "ondrel-keeper").string();
  const std::string carried = "#!/bin/sh\n# this build's keeper\n";
  EXPECT_EQ(keeper_program_ready(program, carried).error().code, ErrorCode::not_installed);
  EXPECT_FALSE(fs::exists(program)) << "a missing program is not made";

  ondrel::testing::write_text(program, "#!/bin/sh\n# another build's keeper\n");
  ::chmod(program.c_str(), 0755);
  EXPECT_TRUE(keeper_program_ready(program, std::nullopt));
  EXPECT_EQ(ondrel::testing::read_text(program), "#!/bin/sh\n# another build's keeper\n");
  EXPECT_TRUE(keeper_program_ready(program, carried));
  EXPECT_EQ(ondrel::testing::read_text(program), carried);
  EXPECT_NE(ondrel::testing::mode_of(program) & 0100, 0u) << "executable";
  struct stat before{};
  ::stat(program.c_str(), &before);
  EXPECT_TRUE(keeper_program_ready(program, carried));
  struct stat after{};
  ::stat(program.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the same program is left as it is";
  EXPECT_EQ(std::distance(fs::directory_iterator(sb.root), fs::directory_iterator()), 1) << "no temporary file stays";
  // This test program carries none.
  EXPECT_FALSE(carried_keeper_program().has_value());
}

// A flood moves in large batches: every byte still arrives, in order, the
// end of a flood comes without more output behind it, and what is typed
// meanwhile reaches the program.
TEST(Keeper, AFloodArrivesWholeAndTypingGoesOnMeanwhile) {
  Rig rig;
  // No line editing and no echo: the output is what the programs print.
  auto k = rig.start(rig.spec("s-pour", {"/bin/sh", "-i"}));
  type(k.socket.get(), "stty -echo -opost; echo rea''dy\n");
  read_until(k.socket.get(), "ready");
  type(k.socket.get(), "head -c 6000000 /dev/zero | tr '\\0' Q; echo; seq 1 200000 | tail -n 1; echo po''ured\n");
  std::this_thread::sleep_for(20ms);
  type(k.socket.get(), "echo typed-$((6*7))\n");
  std::string got = read_until(k.socket.get(), "typed-42");
  const auto poured = got.find("poured");
  ASSERT_NE(poured, std::string::npos);
  EXPECT_EQ(std::count(got.begin(), got.end(), 'Q'), 6'000'000);
  EXPECT_NE(got.find(std::string(6'000'000, 'Q') + "\n200000\n"), std::string::npos);
  EXPECT_NE(got.find("typed-42", poured), std::string::npos);
}

TEST(Keeper, StalledClientIsDroppedAndIdleKeeperEnds) {
  Rig rig;
  // An idle limit of one second once nobody is attached.
  auto k = rig.start(rig.spec("s-flood", {"/bin/sh", "-c", "yes flood | head -c 30000000; sleep 600"}, 1));
  // Not reading: the program waits while the connection's writes still go
  // through; once they stall for 10 seconds the keeper lets it go. (The
  // stall starts once the flood fills the socket, which a loaded machine
  // may take a few seconds to reach.) The end shows without reading.
  pollfd hangup{k.socket.get(), POLLRDHUP, 0};
  EXPECT_EQ(::poll(&hangup, 1, 60'000), 1) << "the keeper lets the connection go";
  std::string got;
  EXPECT_TRUE(read_to_end(k.socket.get(), &got)) << "a stalled connection is let go";
  EXPECT_LT(got.size(), 30'000'000u);
  // Then the idle limit ends the session and its files go.
  EXPECT_TRUE(wait_process_gone(k.keeper, 60s));
  EXPECT_FALSE(fs::exists(rig.kept / (keeper_key("s-flood") + ".sock")));
  EXPECT_FALSE(keeper_alive_for_session(rig.kept, "s-flood"));
}

TEST(Keeper, OnlyTheApplicationIsServed) {
  Rig rig;
  auto k = rig.start(rig.spec("s-peer", {"/bin/sh", "-c", "sleep 600"}));
  const fs::path sock = rig.kept / (keeper_key("s-peer") + ".sock");
  // A process of this program without the instance lock: closed without a byte.
  EXPECT_TRUE(stranger_closed_unwritten(rig, sock));
  // The attached connection was not disturbed, and a wrong proof gets no answer.
  auto c = connect_keeper_socket(sock);
  ASSERT_TRUE(c.has_value());
  auto hello = read_keeper_line(c->get(), 10s, k.keeper);
  ASSERT_TRUE(hello.has_value());
  auto parsed = parse_hello(*hello);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->nonce.size(), 32u);
  std::string proof("\0\0\0\2", 4);
  proof += *hex_decode(parsed->nonce) + std::string(16, 'a');
  (void)send_all(c->get(), encode_keeper_frame(kProof, proof));
  std::string after;
  EXPECT_TRUE(read_to_end(c->get(), &after));
  EXPECT_EQ(after, "");
  EXPECT_TRUE(keeper_alive_for_session(rig.kept, "s-peer"));
  // `stop` on the attached connection ends the session; a start right
  // behind it waits for that keeper to end before it starts the next one.
  (void)send_all(k.socket.get(), encode_keeper_frame(kStop, {}));
  auto next = rig.start(rig.spec("s-peer", {"/bin/sh", "-c", "sleep 600"}));
  EXPECT_FALSE(process_alive(k.keeper));
  EXPECT_NE(next.keeper, k.keeper);
  // After a right proof, no frame within the 250 ms is an attachment
  // without the replay's length; a frame only begun within them is not.
  struct Case {
    const char* what;
    bool split;
    std::string answer;
  };
  for (const auto& [what, split, answer] :
       {Case{"nothing more", false, std::string(32, 'b') + "\n"}, Case{"a split want_length", true, ""}}) {
    SCOPED_TRACE(what);
    auto p = connect_keeper_socket(sock);
    ASSERT_TRUE(p.has_value());
    auto h = parse_hello(read_keeper_line(p->get(), 10s, next.keeper).value_or(""));
    ASSERT_TRUE(h.has_value());
    (void)send_all(p->get(), encode_keeper_frame(kProof, std::string("\0\0\0\3", 4) + *hex_decode(h->nonce) +
                                                             std::string(16, '\xbb')));
    const std::string want = encode_keeper_frame(kWantLength, {});
    std::string got;
    if (split) {
      (void)send_all(p->get(), want.substr(0, 2));
      std::this_thread::sleep_for(600ms);
      (void)send_all(p->get(), want.substr(2));
      EXPECT_TRUE(read_to_end(p->get(), &got)) << "closed";
    } else {
      got = read_until(p->get(), "\n").substr(0, answer.size());
    }
    EXPECT_EQ(got, answer);
  }
  EXPECT_TRUE(keeper_alive_for_session(rig.kept, "s-peer"));
  EXPECT_TRUE(stop_keeper_session(rig.kept, "s-peer"));
}

// The keep-running answer to a keeper of the build before is the hand-over
// frame of value 0, which that keeper takes as "asks for nothing"; the
// answer waits until the keeper has closed its end.
TEST(KeeperClient, KeepRunningIsAHandoverOfZero) {
  auto [app, keeper] = credential_pair();
  ASSERT_TRUE(app && keeper);
  std::thread peer([&] {
    auto frame = read_keeper_frame(keeper.get(), ::getpid());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->kind, kHandover);
    EXPECT_EQ(frame->body, std::string("\0\0\0\0", 4));
    keeper.reset();
  });
  EXPECT_TRUE(send_keep_running(std::move(app)));
  peer.join();

  // A connection the keeper already closed takes no answer.
  auto [late, gone] = credential_pair();
  gone.reset();
  EXPECT_FALSE(send_keep_running(std::move(late)));
}

TEST(KeeperHandover, ResumeRefusesWhatItCannotTakeOver) {
  ondrel::testing::Sandbox sb;
  const auto kept = sb.mkdir("d/kept");
  const std::string key = keeper_key("s-resume");
  for (const char* fd : {"2", "-5", "abc", "999"})
    EXPECT_EQ(keeper_main({"--resume", kept.string(), key, fd}), 2) << fd;
  EXPECT_EQ(keeper_main({"--resume", kept.string(), key}), 2);

  // A state whose ring is shorter than it says, or that names another
  // keeper process: nothing is taken over.
  auto state_fd = [&](const std::string& content) {
    auto path = sb.write("state", content);
    return std::to_string(::open(path.c_str(), O_RDONLY));
  };
  auto state = [&](int64_t keeper, uint64_t ring) {
    return R"({"v":1,"id":"s-resume","keeper":)" + std::to_string(keeper) +
           R"(,"child":2,"idle_secs":0,"ino":null,"listener":5,"master":6,"ring":)" + std::to_string(ring) + "}\n";
  };
  EXPECT_EQ(keeper_main({"--resume", kept.string(), key, state_fd(state(::getpid(), 10) + "123456789")}), 2);
  EXPECT_EQ(keeper_main({"--resume", kept.string(), key, state_fd(state(::getpid() + 1, 0))}), 2);
  EXPECT_EQ(keeper_main({"--resume", kept.string(), keeper_key("other"), state_fd(state(::getpid(), 0))}), 2);
  EXPECT_TRUE(fs::is_empty(kept));

  // This process runs from where it started: it is nobody's new build.
  record_own_build();
  EXPECT_FALSE(check_new_build_peer(::getpid(), sb.root / "d").has_value());
  auto exe = sb.write("app", "x");
  ::chmod(exe.c_str(), 0755);
  EXPECT_TRUE(regular_file_id(exe).has_value());
  ::chmod(exe.c_str(), 0775);
  EXPECT_FALSE(regular_file_id(exe).has_value()) << "writable by the group";
}
