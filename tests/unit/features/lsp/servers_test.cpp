// Language servers started for real: clangd for diagnostics, hover and
// definitions, and the scripted server (standins/rust-analyzer) for the
// launch, admission and stopping rules. The companion tool is the stand-in,
// whose client exec really runs the server's "--version".
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <stdexcept>

#include "features/companion/client/service.hpp"
#include "features/hostfs/service.hpp"
#include "features/lsp/documents.hpp"
#include "features/lsp/manager.hpp"
#include "support/companion_test_support.hpp"
#include "support/eventually.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::lsp {
namespace {

using namespace ondrel::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kScripted = fs::path(ONDREL_TEST_SOURCE_DIR) / "standins" / "rust-analyzer" / "rust-analyzer";

class Events {
 public:
  EventSink sink() {
    return [this](std::string_view name, const Json& payload) {
      std::lock_guard lk(mu_);
      if (name == "lsp-diagnostics") list_.push_back(payload);
      cv_.notify_all();
    };
  }
  // The latest event for the path once `pred` holds for it.
  Json wait(const std::string& path, const std::function<bool(const Json&)>& pred) {
    std::unique_lock lk(mu_);
    Json found;
    bool ok = cv_.wait_for(lk, std::chrono::seconds(90), [&] {
      for (auto it = list_.rbegin(); it != list_.rend(); ++it)
        if ((*it)["path"] == path) {
          if (pred(*it)) found = *it;
          return pred(*it);
        }
      return false;
    });
    EXPECT_TRUE(ok) << "no diagnostics for " << path;
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> list_;
};

class LspServers : public ::testing::Test {
 protected:
  void SetUp() override {
    set_service_data_folder(w.app);
    w.scenario({{"daemon_no_start", true}});
    forget_service_handle();
    reset_client_caches();
    root = fs::canonical(w.mkdir("proj")).string();
    fs::create_symlink(kScripted, w.bin / "rust-analyzer");
    reset_manager_for_tests();
  }
  void TearDown() override {
    stop_all_language_servers();
    set_servers_for_tests(std::nullopt);
  }
  Json open(const std::string& path, const std::string& text, const std::string& cwd = "") {
    return open_document(files, std::nullopt, cwd.empty() ? root : cwd, path, text, events.sink());
  }
  size_t admission_probes() {
    size_t n = 0;
    for (const auto& e : standin_log(w.data))
      if (e.contains("client_call") && e["client_call"].dump().find("--version") != std::string::npos) ++n;
    return n;
  }
  // The messages the scripted server received, in order.
  std::vector<Json> received() {
    std::vector<Json> out;
    std::istringstream in(read_text(w.root / "lsp.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(*json::parse(line));
    return out;
  }
  StandinWorld w;
  std::string root;
  Events events;
  std::shared_ptr<HostFileService> files = std::make_shared<HostFileService>();
};

TEST_F(LspServers, ClangdGivesDiagnosticsHoverAndDefinitions) {
  set_servers_for_tests(std::vector<ServerSpec>{{"clangd", "clangd", {"--log=error"}, {{"c", "c", "C"}}}});
  std::string broken =
      "#include <stdio.h>\n"
      "int add(int a, int b) { return a + b; }\n"
      "int main(void) {\n"
      "  printf(\"%d\", add(1, 2));\n"
      "  return missing;\n"
      "}\n";
  w.write("proj/src/a.c", broken);
  EXPECT_EQ(open("src/a.c", broken), (Json{{"state", "ready"}, {"lang", "C"}}));

  Json ev = events.wait("src/a.c", [](const Json& e) { return !e["diagnostics"].empty(); });
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["cwd"], root);
  EXPECT_EQ(ev["host"], "");
  const Json& d = ev["diagnostics"][0];
  EXPECT_EQ(d["severity"], 1);
  EXPECT_EQ(d["line"], 4);
  EXPECT_EQ(d["character"], 9);
  EXPECT_NE(d["message"].get<std::string>().find("missing"), std::string::npos) << d.dump();

  std::string fixed = broken;
  fixed.replace(fixed.find("missing"), 7, "0");
  change_document(std::nullopt, root, "src/a.c", fixed);
  events.wait("src/a.c", [](const Json& e) { return e["diagnostics"].empty(); });

  auto hover = hover_at(std::nullopt, root, "src/a.c", 3, 17);  // on "add" in main
  ASSERT_TRUE(hover) << hover.error();
  ASSERT_TRUE(hover->is_string()) << hover->dump();
  EXPECT_NE(hover->get<std::string>().find("int add(int a, int b)"), std::string::npos) << hover->dump();

  auto inside = definition_at(*files, std::nullopt, root, "src/a.c", 3, 17);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, (Json{{"path", "src/a.c"}, {"line", 1}, {"character", 4}}));
  auto outside = definition_at(*files, std::nullopt, root, "src/a.c", 3, 3);  // printf, in the system's headers
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(*outside, (Json{{"outside", true}}));
  EXPECT_EQ(hover_at(std::nullopt, root, "README", 0, 0).value(), Json(nullptr));

  stop_project(std::nullopt, root);
  EXPECT_FALSE(server_for_file(std::nullopt, root, "src/a.c"));
  EXPECT_EQ(definition_at(*files, std::nullopt, root, "src/a.c", 3, 17).value(), Json(nullptr));
}

TEST_F(LspServers, AdmissionDecidesAndAFailureIsRememberedUntilTheProjectStops) {
  // The tool offers no client calls.
  w.scenario({{"daemon_no_start", true}, {"no_client", true}});
  reset_client_caches();
  EXPECT_EQ(open("x.js", ""),
            (Json{{"state", "off"},
                  {"lang", "JavaScript"},
                  {"note", "No language server for JavaScript: Ondrel on this host has no client calls"}}));
  stop_project(std::nullopt, root);

  // The tool refuses in its own words; the person sees the first line.
  w.scenario({{"daemon_no_start", true}, {"client_calls", {{"refuse", "servers are off here\nask your admin"}}}});
  reset_client_caches();
  EXPECT_EQ(
      open("main.rs", ""),
      (Json{{"state", "refused"}, {"lang", "Rust"}, {"note", "No language server for Rust: servers are off here"}}));
  stop_project(std::nullopt, root);
  // A refusal whose first line is empty shows it empty.
  w.scenario({{"daemon_no_start", true}, {"client_calls", {{"refuse", "\nnot in this project"}}}});
  reset_client_caches();
  EXPECT_EQ(open("main.rs", ""),
            (Json{{"state", "refused"}, {"lang", "Rust"}, {"note", "No language server for Rust: "}}));
  stop_project(std::nullopt, root);

  // Not installed: the probe's program exits 127. Tried once a minute only.
  w.scenario({{"daemon_no_start", true}});
  auto table = servers();
  table[0].program = "ondrel-absent-language-server";
  set_servers_for_tests(table);
  Json none = {{"state", "none"}, {"lang", "TypeScript"}, {"note", "No language server for TypeScript"}};
  const auto probed = admission_probes();
  EXPECT_EQ(open("src/a.ts", ""), none);
  EXPECT_EQ(open("src/b.tsx", ""), none);
  EXPECT_EQ(admission_probes(), probed + 1);
  stop_project(std::nullopt, root);
  EXPECT_EQ(open("src/a.ts", ""), none);
  EXPECT_EQ(admission_probes(), probed + 2);

  EXPECT_EQ(open("README.md", ""), (Json{{"state", "none"}, {"lang", nullptr}}));
  EXPECT_EQ(admission_probes(), probed + 2);
}

TEST_F(LspServers, OneServerPerKeyAndDocumentsKeepTheirVersions) {
  w.set_env("FAKE_LSP_LOG", (w.root / "lsp.log").string());
  auto a = std::async(std::launch::async, [&] { return open("src/main.rs", "fn a"); });
  auto b = std::async(std::launch::async, [&] { return open("src/lib.rs", "fn b"); });
  Json ready = {{"state", "ready"}, {"lang", "Rust"}};
  EXPECT_EQ(a.get(), ready);
  EXPECT_EQ(b.get(), ready);
  EXPECT_EQ(open("src/main.rs", "fn a2"), ready);               // open again: a change, version 2
  change_document(std::nullopt, root, "src/main.rs", "fn a3");  // version 3
  close_document(std::nullopt, root, "src/main.rs");
  close_document(std::nullopt, root, "src/main.rs");              // not open: nothing sent
  change_document(std::nullopt, root, "src/main.rs", "fn lost");  // not open: nothing sent
  EXPECT_EQ(open("./src/../../x.rs", ""), (Json{{"state", "none"}, {"lang", "Rust"}}));
  EXPECT_EQ(open("src/main.rs", "fn a", root + "/"), ready);  // another key: a second server
  stop_all_language_servers();

  std::vector<std::string> seen;
  for (const auto& m : received()) {
    std::string method = m.value("method", "");
    if (method == "textDocument/didOpen" || method == "textDocument/didChange" || method == "textDocument/didClose") {
      std::string uri = m["params"]["textDocument"]["uri"];
      auto v = m["params"]["textDocument"].value("version", 0);
      seen.push_back(method.substr(13) + " " + uri.substr(uri.rfind('/') + 1) + " " + std::to_string(v));
    } else if (method == "initialize") {
      seen.push_back("initialize");
    }
  }
  // Two servers started; main.rs went 1, 2, 3, closed once; lib.rs opened once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "initialize"), 2);
  std::vector<std::string> main_rs;
  for (auto& s : seen)
    if (s.find("main.rs") != std::string::npos) main_rs.push_back(s);
  EXPECT_EQ(main_rs, (std::vector<std::string>{"didOpen main.rs 1", "didChange main.rs 2", "didChange main.rs 3",
                                               "didClose main.rs 0", "didOpen main.rs 1"}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "didOpen lib.rs 1"), 1);
}

TEST_F(LspServers, ServersThatFailOrHangAreEndedWithTheirGroup) {
  // A crash during the handshake is a refusal, remembered for the key.
  w.set_env("FAKE_LSP", "crash_on_init");
  Json crashed = open("main.rs", "");
  EXPECT_EQ(crashed["state"], "refused");
  EXPECT_TRUE(crashed["note"].get<std::string>().starts_with(
      "No language server for Rust: The language server did not start: The language server "))
      << crashed.dump();
  stop_project(std::nullopt, root);

  // A server that ignores TERM, with a child of its group that does too.
  fs::path child_file = w.root / "child.pid";
  w.set_env("FAKE_LSP", "ignore_term,spawn_child");
  w.set_env("FAKE_LSP_CHILD", child_file.string());
  ASSERT_EQ(open("main.rs", "")["state"], "ready");
  pid_t child = std::stoi(read_text(child_file));
  ASSERT_EQ(::kill(child, 0), 0);
  auto t0 = Clock::now();
  stop_project(std::nullopt, root);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1900));  // TERM, then KILL after 2 s
  // The group's child was killed; its parent (already reaped) no longer
  // waits for it, so it may linger as a zombie of init for a moment.
  auto gone = [&] {
    std::string stat = read_text("/proc/" + std::to_string(child) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(ondrel::testing::eventually(gone, std::chrono::seconds(30), std::chrono::milliseconds(50)));
  EXPECT_FALSE(server_for_file(std::nullopt, root, "main.rs"));
}

// A link to a host that does not answer until the test lets it go, or whose
// stop fails outright.
class HeldLink : public LspLink {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int stops = 0, ends = 0;
  };
  enum class Kind { Quick, Held, Throws };
  HeldLink(std::shared_ptr<Gate> gate, Kind kind) : gate_(std::move(gate)), kind_(kind) {}
  std::expected<void, std::string> send(std::string_view) override {
    std::unique_lock lk(gate_->mu);
    gate_->cv.wait(lk, [&] { return gate_->open || kind_ != Kind::Held; });
    return std::unexpected(std::string("dropped"));
  }
  void stop() override {
    {
      std::lock_guard lk(gate_->mu);
      ++gate_->stops;
      gate_->cv.notify_all();
    }
    if (kind_ == Kind::Throws) throw std::runtime_error("stop failed");
  }
  void ended() override {
    std::lock_guard lk(gate_->mu);
    ++gate_->ends;
  }

 private:
  std::shared_ptr<Gate> gate_;
  Kind kind_;
};

// All stops run at once; the caller waits for the slowest, and a stop that
// fails on its thread changes nothing for the others.
TEST(LspStopping, StopsRunSideBySideUntilTheLastHasEnded) {
  using Kind = HeldLink::Kind;
  std::vector<std::shared_ptr<HeldLink::Gate>> gates;
  std::vector<ServerPtr> servers;
  for (Kind kind : {Kind::Held, Kind::Throws, Kind::Quick}) {
    gates.push_back(std::make_shared<HeldLink::Gate>());
    auto s = std::make_shared<LspServer>();
    s->link = std::make_unique<HeldLink>(gates.back(), kind);
    servers.push_back(std::move(s));
  }
  auto stopping = std::async(std::launch::async, [&] { return stop_servers(std::move(servers)); });
  auto stopped = [](const std::shared_ptr<HeldLink::Gate>& g) {
    std::lock_guard lk(g->mu);
    return g->stops == 1;
  };
  EXPECT_TRUE(eventually([&] { return stopped(gates[1]) && stopped(gates[2]); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(10)));
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    std::lock_guard lk(gates[0]->mu);
    EXPECT_EQ(gates[0]->stops, 0);
    gates[0]->open = true;
    gates[0]->cv.notify_all();
  }
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(stopping.get());
  for (const auto& g : gates) {
    std::lock_guard lk(g->mu);
    EXPECT_EQ(g->stops, 1);
    EXPECT_EQ(g->ends, 0);  // nothing is cut short
  }
  EXPECT_EQ(stop_servers({}), true);
}

// At quit the stops are bounded as a whole: one that does not answer is left
// to its thread, and what runs here is ended at the limit.
TEST(LspStopping, ABoundedStopLeavesAServerThatDoesNotAnswer) {
  using Kind = HeldLink::Kind;
  auto held = std::make_shared<HeldLink::Gate>();
  auto quick = std::make_shared<HeldLink::Gate>();
  auto server = [](std::shared_ptr<HeldLink::Gate> gate, Kind kind) {
    auto s = std::make_shared<LspServer>();
    s->link = std::make_unique<HeldLink>(std::move(gate), kind);
    return s;
  };
  ServerPtr stuck = server(held, Kind::Held);
  EXPECT_EQ(stop_servers({stuck, server(quick, Kind::Quick)}, std::chrono::milliseconds(200)), false);
  {
    std::lock_guard lk(quick->mu);
    EXPECT_EQ(quick->stops, 1);
    EXPECT_EQ(quick->ends, 0);
  }
  {
    std::lock_guard lk(held->mu);
    EXPECT_EQ(held->stops, 0);
    EXPECT_EQ(held->ends, 1);
    held->open = true;
    held->cv.notify_all();
  }
  // Let go, the held one finishes its stop on its own thread.
  std::unique_lock lk(held->mu);
  EXPECT_TRUE(held->cv.wait_for(lk, std::chrono::seconds(30), [&] { return held->stops == 1; }));
}

}  // namespace
}  // namespace ondrel::lsp
