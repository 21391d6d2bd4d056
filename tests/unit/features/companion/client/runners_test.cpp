// Running the companion tool: label and output rules, the capped run, and
// runs of the stand-in `ondrel` on a test login PATH.
#include "features/companion/client/runners.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "features/companion/client/call_stats.hpp"
#include "support/companion_test_support.hpp"
#include "support/deep_json.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::StandinWorld;

TEST(CliLabels, CommandWordsOfALine) {
  const std::pair<const char*, const char*> cases[] = {
      {"ondrel cloud tasks show --json", "cli cloud tasks show"},
      {"cd '/p' && ondrel bus post 'Hello there'", "cli bus post"},
      {"ondrel Deploy now", "cli "},
      {"ondrel a b c d", "cli a b c"},
      {"git status", "cli other"},
  };
  for (auto [line, label] : cases) EXPECT_EQ(cli_stats_label(line), label) << line;
}

TEST(JsonPick, WholeTextThenFirstObjectLine) {
  EXPECT_EQ(pick_json_value(" {\"a\":1}\n"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(pick_json_value("[1,2]"), Json::parse("[1,2]"));
  EXPECT_EQ(pick_json_value("{\"a\":1}\nprogress 50%\r\n"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(pick_json_value("log\n[1,2]\n\"s\"\n{\"b\":2}\r\n"), Json::parse(R"({"b":2})"));
  EXPECT_EQ(pick_json_value("no json\n[1]\n"), std::nullopt);

  // The tool's output nested past the reading limit is passed over like any
  // other line that is not JSON.
  const std::string deep = testing::nested_objects(testing::kHostileDepth);
  EXPECT_EQ(pick_json_value(deep), std::nullopt);
  EXPECT_EQ(pick_json_value(deep + "\n{\"b\":2}\n"), Json::parse(R"({"b":2})"));
  EXPECT_EQ(pick_json_value(testing::nested_arrays(testing::kHostileDepth) + "\n"), std::nullopt);
}

TEST(MissingProgram, ErrorTextsThatMeanNotInstalled) {
  EXPECT_TRUE(is_cli_missing_error("sh: 1: ondrel: Command not found"));
  EXPECT_TRUE(is_cli_missing_error("No such file or directory (os error 2)"));
  EXPECT_FALSE(is_cli_missing_error("permission denied"));
}

TEST(CappedRun, CapStderrKeepAndTimeLimit) {
  auto sh = [](const std::string& script) { return process::Command::argv("/bin/sh", {"-c", script}); };
  auto exact = run_capped(sh("printf 12345"), 10s, 5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->stdout_text, "12345");
  EXPECT_TRUE(exact->ok);

  // One byte over: the child is killed although it would sleep on.
  auto start = std::chrono::steady_clock::now();
  auto over = run_capped(sh("printf 123456; sleep 30"), 20s, 5);
  ASSERT_TRUE(over);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(over->stdout_text, "");
  EXPECT_FALSE(over->ok);
  EXPECT_EQ(over->stderr_text, "ondrel output exceeds the 5-byte limit and was not read");

  auto err = run_capped(sh("head -c 200000 /dev/zero | tr '\\0' e >&2; echo done"), 10s, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->stderr_text.size(), kStderrKeep);
  EXPECT_EQ(err->stdout_text, "done\n");

  // A descendant that keeps the pipes open does not hold the run for long,
  // and what the child printed before it ended is handed over.
  auto held = run_capped(sh("printf out-bytes; printf 'pid 4242' >&2; sleep 4 & exit 0"), 20s, std::nullopt);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->stdout_text, "out-bytes");
  EXPECT_EQ(held->stderr_text, "pid 4242");
  EXPECT_TRUE(held->ok);

  auto failed = run_capped(sh("exit 3"), 10s, std::nullopt);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(run_capped(sh("sleep 5"), 200ms, std::nullopt), std::nullopt);
  EXPECT_EQ(run_capped(process::Command::argv("/nonexistent/ondrel"), 1s, std::nullopt), std::nullopt);
}

TEST(CompanionRunners, JsonRunEnvironmentAndStatistics) {
  StandinWorld w("export NO_COLOR=0\n");
  auto a = run_ondrel_json({"_emit", "--out", R"({"a":1})", "--out", "progress 10%", "--exit", "3"}, 10s, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, Json::parse(R"({"a":1})"));
  auto runs = w.runs({"_emit"});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["env"]["NO_COLOR"], "1");
  EXPECT_EQ(runs[0]["env"]["ONDREL_NO_UPDATE_CHECK"], "1");
  EXPECT_EQ(runs[0]["cwd"], w.home.string());
  auto stats = call_stats_snapshot().labels.at("cli _emit");
  EXPECT_EQ(stats.failures, 0u);  // a value was found, the exit status does not count

  EXPECT_FALSE(run_ondrel_json({"_emit", "--out", "[1]", "--out", "no object"}, 10s, std::nullopt));
  auto capped = run_ondrel_capped({"_emit", "--out-bytes", "100"}, std::nullopt, 10s, 99);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->stderr_text, "ondrel output exceeds the 99-byte limit and was not read");
}

TEST(CompanionRunners, CliAndShellLineRuns) {
  StandinWorld w;
  fs::path project = w.root / "project";
  fs::create_directories(project);
  auto out = run_ondrel_cli({"_emit", "--out", "hi", "--err", "note"}, project.string(), std::string("input"), 10s,
                            {{"EXTRA", "1"}});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_bytes, "hi\n");
  EXPECT_EQ(out->stderr_bytes, "note\n");
  auto run = w.runs({"_emit"}).back();
  EXPECT_EQ(run["cwd"], project.string());
  EXPECT_EQ(run["env"]["ONDREL_PROJECT_ROOT"], project.string());
  EXPECT_EQ(run["env"]["NO_COLOR"], "1");

  // Output past what a run keeps (16 MiB) is cut, and the run is then no
  // success, whatever the exit status; the shell line's run is the same.
  const std::string past_keep = std::to_string((16u << 20) + 1);
  auto cut = run_ondrel_cli({"_emit", "--out-bytes", past_keep}, project.string(), std::nullopt, 20s);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->success);
  EXPECT_EQ(cut->stdout_bytes.size(), 16u << 20);
  auto cut_line = run_ondrel_shell_line("ondrel _emit --out-bytes " + past_keep, project.string());
  ASSERT_TRUE(cut_line);
  EXPECT_FALSE(cut_line->success);
  // A run that ended while something it started still writes to its
  // output is not whole either.
  auto held = run_ondrel_shell_line("ondrel _emit --out hi; (sleep 4; echo late) &", project.string());
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->success);

  auto slow = run_ondrel_cli({"_emit", "--sleep-ms", "3000"}, project.string(), std::nullopt, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().sentence, "ondrel did not answer in time");
  EXPECT_EQ(slow.error().code, ErrorCode::timed_out);

  // Every line runs in the login shell, which finds the tool on its PATH.
  auto line = run_ondrel_shell_line("ondrel _emit --out 'a b'\\''c'", project.string());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->stdout_bytes, "a b'c\n");
  auto piped = run_ondrel_shell_line("ondrel _emit --out piped | tr a-z A-Z", project.string());
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->stdout_bytes, "PIPED\n");
  EXPECT_GE(call_stats_snapshot().labels.at("cli ").calls, 1u);  // "_emit" is no command word

  w.uninstall();
  forget_ondrel_location();
  auto missing = run_ondrel_cli({"x"}, project.string(), std::nullopt, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sentence, "ondrel was not found on this computer");
  EXPECT_EQ(missing.error().code, ErrorCode::not_installed);
  auto missing_line = run_ondrel_shell_line("ondrel x | cat; exit 127", project.string());
  ASSERT_TRUE(missing_line);
  EXPECT_FALSE(missing_line->success);
  EXPECT_NE(missing_line->stderr_bytes.find("ondrel"), std::string::npos);
  // A plain line is the shell's too: its own text tells that the tool is
  // missing, and the run counts as a failed call.
  auto says_missing = [](const std::string& err) {
    return err.find("ondrel") != std::string::npos && err.find("not found") != std::string::npos;
  };
  auto failures = [] {
    auto t = call_stats_snapshot().labels;
    return t.contains("cli call") ? t.at("cli call").failures : 0;
  };
  const auto before = failures();
  auto plain = run_ondrel_shell_line("ondrel call ctx_read --json '{}'", project.string());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->success);
  EXPECT_TRUE(says_missing(plain->stderr_bytes)) << plain->stderr_bytes;
  EXPECT_EQ(failures(), before + 1);

  // The shell's PATH decides, not the lookup: a copy only in ~/.local/bin
  // is found by the lookup but not run by a line.
  fs::create_directories(w.home / ".local/bin");
  fs::create_symlink(StandinWorld::standin_binary(), w.home / ".local/bin/ondrel");
  forget_ondrel_location();
  ASSERT_EQ(locate_ondrel_program(), (w.home / ".local/bin/ondrel").string());
  auto unlisted = run_ondrel_shell_line("ondrel _emit --out hi", project.string());
  ASSERT_TRUE(unlisted);
  EXPECT_FALSE(unlisted->success);
  EXPECT_TRUE(says_missing(unlisted->stderr_bytes)) << unlisted->stderr_bytes;
}

TEST(CompanionRunners, CapabilityProbesAreKept) {
  StandinWorld w;
  EXPECT_TRUE(supports_print_socket());
  auto program = *locate_ondrel_program();
  EXPECT_TRUE(cli_supports_client_calls(program));
  w.scenario({{"no_print_socket", true}, {"no_client", true}});
  EXPECT_TRUE(supports_print_socket());             // once per process
  EXPECT_TRUE(cli_supports_client_calls(program));  // once per copy
  EXPECT_EQ(w.runs({"serve", "--help"}).size(), 1u);
  reset_runner_probes_for_tests();
  EXPECT_FALSE(supports_print_socket());
  EXPECT_FALSE(cli_supports_client_calls(program));
  EXPECT_FALSE(cli_supports_client_calls(w.root / "missing"));
}

TEST(CompanionRunners, ClientCallsProbePastItsLimitIsAskedAgain) {
  StandinWorld w;
  // Two scripts of one size; the copy keeps the slow one's time, so only
  // a remembered answer could tell them apart.
  const fs::path tool = w.root / "slow-ondrel";
  auto put = [&](const char* seconds) {
    std::ofstream(tool) << "#!/bin/sh\nsleep " << seconds << "\n";
    fs::permissions(tool, fs::perms::owner_all);
  };
  put("9");
  const auto stamp = fs::last_write_time(tool);
  EXPECT_FALSE(cli_supports_client_calls(tool));
  put("0");
  fs::last_write_time(tool, stamp);
  EXPECT_TRUE(cli_supports_client_calls(tool));
}

}  // namespace
}  // namespace ondrel
