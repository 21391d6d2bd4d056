// The cloud sign-in: the watched connect run (JSON lines as events, the
// answer limit, the cancel, the capped standard error and lines), the
// address check, the device label, the connect arguments and the key steps
// that bind the device keys in the same connect.
#include "features/signin/sign_in.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "features/companion/client/cli_tools.hpp"
#include "features/signin/cloud_signin.hpp"
#include "support/sandbox.hpp"

namespace ondrel::signin {
namespace {

using Clock = std::chrono::steady_clock;
using device_keys::DeviceKey;
using device_keys::KeyKind;

// A run counts as cancelled once the process-wide mark reaches its number. The mark does not fall
// again, so each test needs a number above whatever earlier tests left behind.
uint64_t fresh_run() { return cancelled_run_mark() + 1000; }

process::Command sh(const std::string& script) { return process::Command::shell(script); }

// Limits short enough for a test to run into them. The deadline keeps its default unless a test
// sets it.
StreamLimits quick(int answer_ms = 400) {
  StreamLimits l;
  l.answer_limit = std::chrono::milliseconds(answer_ms);
  l.drain = std::chrono::milliseconds(500);
  return l;
}

struct Run {
  SignInOutcome out;
  std::vector<std::string> lines;
};
Run stream(const std::string& script, StreamLimits limits = quick(), std::optional<std::string> input = {}) {
  Run r;
  // The callback appends to r by reference while the call runs; the outcome is stored in the same
  // object once it returns.
  r.out = stream_cli_lines(sh(script), std::move(input), limits, fresh_run(), {},
                           [&](const std::string& l) { r.lines.push_back(l); });
  return r;
}

TEST(SignInStream, JsonLinesBecomeEventsAndLateLinesStillCount) {
  // The tool exits straight after printing, so the lines may still be in the pipe when it ends and
  // must be counted all the same. The third has spaces and a carriage return around it, which are
  // stripped before it is handed on.
  auto r = stream("printf '{}\\n{}\\n  {\"event\":\"code\"} \\r\\n'; exit 0");
  EXPECT_EQ(r.out.events, 3u);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"{}", "{}", R"({"event":"code"})"}));
  EXPECT_FALSE(r.out.problem);
  EXPECT_EQ(r.out.status, 0);
  EXPECT_EQ(r.out.to_json().dump(), R"({"status":0,"events":3,"stderr":"","problem":null})");
}

TEST(SignInStream, AnswerLimitTellsSilenceFromOtherOutput) {
  // A blank line counts as silence, while the text in the next case shows a tool that talks but
  // not in JSON lines, hence "outdated".
  EXPECT_EQ(stream("echo; sleep 5").out.problem, "no_answer");
  auto other = stream("echo 'Signing in...'; sleep 5");
  EXPECT_EQ(other.out.problem, "outdated");
  // The tool was ended at the limit and did not exit by itself, so there is no status.
  EXPECT_EQ(other.out.status, std::nullopt);
  // A JSON line keeps the run going past the answer limit.
  auto late = stream("sleep 0.1; echo '{}'; sleep 0.6; exit 3");
  // The run lasts about 0.7 s against an answer limit of 0.4 s. The line at 0.1 s lifts that
  // limit, and the exit code 3 is reported without being called a problem.
  EXPECT_FALSE(late.out.problem);
  EXPECT_EQ(late.out.status, 3);
  // The deadline still applies.
  StreamLimits l = quick();
  // Shorter than the 400 ms answer limit, which the first JSON line has already lifted, so only
  // the deadline can end this run.
  l.deadline = std::chrono::milliseconds(300);
  EXPECT_EQ(stream("echo '{}'; sleep 5", l).out.problem, "deadline");
}

TEST(SignInStream, UnknownCommandInAnyCaseReadsAsOutdated) {
  auto r = stream("echo 'error: UNKNOWN COMMAND connect' >&2; exit 2");
  // The phrase on standard error decides this, not the exit code, and both the code and the text
  // are kept for the caller. The final line feed is trimmed.
  EXPECT_EQ(r.out.problem, "outdated");
  EXPECT_EQ(r.out.status, 2);
  EXPECT_EQ(r.out.stderr_text, "error: UNKNOWN COMMAND connect");
}

TEST(SignInStream, StandardErrorAndLinesAreCapped) {
  // Writes 20480 bytes, of which the first 8192 are kept. The JSON line after them is what makes
  // this an ordinary run.
  auto err = stream("head -c 20480 /dev/zero | tr '\\0' x >&2; echo '{}'");
  EXPECT_EQ(err.out.stderr_text, std::string(8192, 'x'));
  // A JSON line longer than 16 KiB is cut, does not parse and is other output.
  auto longline = stream("printf '{\"a\":\"'; head -c 20000 /dev/zero | tr '\\0' y; printf '\"}\\n'; sleep 5");
  // The whole line has 20008 bytes, so the cut at 16384 loses the closing quote and brace.
  EXPECT_EQ(longline.out.events, 0u);
  EXPECT_EQ(longline.out.problem, "outdated");
}

TEST(SignInStream, ALineThatIsNotUtf8EndsTheOutput) {
  struct Case {
    const char* name;
    std::string script;
    uint64_t events;
    std::optional<std::string> problem;
  };
  // The first four lines are a byte that UTF-8 does not use, a lead byte without its second byte,
  // an encoded surrogate and a two-byte form of a one-byte character. Each ends the reading, so
  // the good JSON after it is not counted, and the bad line itself reads as silence and not as
  // other output. In the cut case, 16383 letters and a two-byte character put the 16384-byte limit
  // between its two bytes.
  const Case cases[] = {
      {"a foreign byte", R"(printf '\377\n{"event":"connected"}\n'; sleep 5)", 0, "no_answer"},
      {"a sequence cut by the line end", R"(printf '\303\n{}\n'; sleep 5)", 0, "no_answer"},
      {"a surrogate", R"(printf '\355\240\200\n{}\n'; sleep 5)", 0, "no_answer"},
      {"an overlong form", R"(printf '\300\257\n{}\n'; sleep 5)", 0, "no_answer"},
      {"after a good line", R"(printf '{}\n\377\n{}\n'; exit 0)", 1, std::nullopt},
      {"a last line without its line feed", R"(printf '{}\n\377'; exit 0)", 1, std::nullopt},
      {"letters outside ASCII", R"(printf '{"a":"caf\303\251 \360\237\231\202"}\n'; exit 0)", 1, std::nullopt},
      // Kept to its first 16 KiB, a line is still judged whole: a character
      // cut there is no fault.
      {"a long line cut inside a character", R"(head -c 16383 /dev/zero | tr '\0' y; printf '\303\251\n{}\n'; exit 0)",
       1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = stream(c.script);
    EXPECT_EQ(r.out.events, c.events);
    // The callback gets exactly the lines that are counted, so nothing after a bad line reaches
    // it.
    EXPECT_EQ(r.lines.size(), c.events);
    EXPECT_EQ(r.out.problem, c.problem);
  }
}

TEST(SignInStream, CancelStopsTheToolAtOnceAndTheInputArrives) {
  const uint64_t run = fresh_run();
  // Cancelled from another thread once the tool's first line is in.
  std::mutex mu;
  std::condition_variable seen;
  bool first_line = false;
  Clock::time_point cancelled_at;
  // The run number is copied and the rest is shared. Joining the thread before cancelled_at is
  // read keeps that read free of a race.
  std::thread cancel([&, run] {
    std::unique_lock lk(mu);
    // The predicate covers a line that arrives before this thread starts to wait: the flag is
    // already set, so the missed notification does no harm.
    seen.wait(lk, [&] { return first_line; });
    cancelled_at = Clock::now();
    raise_cancelled_run_mark(run);
  });
  std::vector<std::string> lines;
  // The script puts the line it read into its answer, so one line proves both that the input
  // arrived and that the tool was running when it was cancelled.
  auto out = stream_cli_lines(sh("read line; echo \"{\\\"got\\\":\\\"$line\\\"}\"; sleep 30"), std::string("hello\n"),
                              quick(5000), run, {}, [&](const std::string& l) {
                                lines.push_back(l);
                                std::lock_guard lk(mu);
                                first_line = true;
                                seen.notify_all();
                              });
  {
    // Without this, a tool that printed nothing would leave the thread waiting and the join below
    // would hang.
    std::lock_guard lk(mu);  // a run that ended without a line lets the thread go too
    first_line = true;
  }
  seen.notify_all();
  cancel.join();
  // Left alone, the tool would go on until its 5 s answer limit.
  EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(3));
  EXPECT_EQ(out.problem, "cancelled");
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"got":"hello"})"}));
}

TEST(SignInStream, AToolThatCannotStart) {
  // Started directly and not through the shell: a shell would start fine and report the unknown
  // program with an exit code instead.
  auto out = stream_cli_lines(process::Command::argv("/nonexistent/ondrel"), std::nullopt, quick(), fresh_run(), {},
                              {});
  ASSERT_TRUE(out.problem);
  EXPECT_TRUE(out.problem->starts_with("ondrel did not start: ")) << *out.problem;
  EXPECT_EQ(out.events, 0u);
}

TEST(SignInStream, CancelMarkOnlyRises) {
  const uint64_t base = fresh_run();
  raise_cancelled_run_mark(base + 10);
  // A lower number after a higher one is ignored, so a late cancel of an older run cannot revive a
  // newer run that was already cancelled.
  raise_cancelled_run_mark(base + 3);
  EXPECT_EQ(cancelled_run_mark(), base + 10);
}

TEST(SignInChecks, CloudAddresses) {
  struct Case {
    std::optional<std::string> in;
    // An empty value here has two meanings, which the flag below tells apart: an absent or blank
    // address is accepted as no address, while a refused one gives an error.
    std::optional<std::string> out;  // none: refused
    bool refused;
  };
  // A good address is put in lower case and loses its final slash. Plain http passes for localhost
  // but not for another host, and a path is refused. Ports 0 and 65536 lie just outside the valid
  // range. Host labels may not be empty or begin or end with a hyphen.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"   ", std::nullopt, false},
      {"https://Cloud.Example.ORG/", "https://cloud.example.org", false},
      {"http://localhost:8080", "http://localhost:8080", false},
      {"http://example.org", std::nullopt, true},
      {"https://example.org/path", std::nullopt, true},
      {"https://example.org:0", std::nullopt, true},
      {"https://example.org:65536", std::nullopt, true},
      {"https://-example.org", std::nullopt, true},
      {"https://example-", std::nullopt, true},
      {"https://a..b", std::nullopt, true},
      {"ftp://example.org", std::nullopt, true},
      {"example.org", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto r = cloud_address_check(c.in);
    SCOPED_TRACE(c.in.value_or("(none)"));
    // Stops the test on a mismatch, because the branches below read the value or the error.
    ASSERT_EQ(!r.has_value(), c.refused);
    if (r) EXPECT_EQ(*r, c.out);
    else EXPECT_EQ(r.error(), "Enter an https address with a host name only, such as https://cloud.ondrel.dev.");
  }
}

TEST(SignInChecks, LabelsArgumentsAndTheRuntimeFlag) {
  EXPECT_EQ(label_from_hostname_output("Build-Box.example.org\n"), "Build-Box");
  // A label becomes an argument of its own after --label, where a leading hyphen could be read as
  // another option.
  EXPECT_EQ(label_from_hostname_output("-evil\n"), std::nullopt);
  EXPECT_EQ(label_from_hostname_output("\n"), std::nullopt);
  // The literal is split because a hex escape takes every hex digit that follows it, so the b
  // would otherwise become part of the escape. The control characters and the trailing spaces are
  // dropped, which leaves "ab".
  EXPECT_EQ(device_label(std::string("a\x01\x7f") + "b  "), "ab");
  EXPECT_EQ(device_label(std::string(80, 'z'))->size(), 64u);

  // An address or a label that is absent leaves out its option as well as its value, as the next
  // check shows.
  EXPECT_EQ(cloud_connect_args("box", "https://c.example.org"),
            (std::vector<std::string>{"cloud", "connect", "--json", "--no-browser", "--url", "https://c.example.org",
                                      "--label", "box"}));
  EXPECT_EQ(cloud_connect_args(std::nullopt, std::nullopt),
            (std::vector<std::string>{"cloud", "connect", "--json", "--no-browser"}));

  const std::vector<std::string> accept{"--accept-runtime"};
  // The flag starts with 3.12.17. A leading v, a date and a beta suffix do not matter, so
  // 3.12.17-beta.1 counts as 3.12.17. An unknown version gets no flag.
  EXPECT_TRUE(accept_args_for_version_line("ondrel 3.12.16").empty());
  EXPECT_EQ(accept_args_for_version_line("ondrel 3.12.17 (2026-01-02)"), accept);
  EXPECT_EQ(accept_args_for_version_line("ondrel v3.12.17-beta.1"), accept);
  EXPECT_EQ(accept_args_for_version_line("ondrel 4.0.0"), accept);
  EXPECT_TRUE(accept_args_for_version_line(std::nullopt).empty());
}

TEST(SignInChecks, CapabilityTests) {
  // An entry in a command's list can be a plain string or an object that names it under "verb";
  // print_instance_key must be found in both forms.
  Json chat_only = {{"commands", {{"cloud.connect", {"chat_key", {{"verb", "print_instance_key"}}}}}}};
  EXPECT_TRUE(cli_offers_instance_key(chat_only));
  EXPECT_FALSE(cli_offers_app_keys(chat_only));
  Json all = {{"commands", {{"cloud.connect", {"chat_key", "print_instance_key", "app_keys", "optin_key"}}}}};
  EXPECT_TRUE(cli_offers_optin_key(all));
  // Without a capability document nothing is offered, so the caller does not pass options the tool
  // may not know.
  EXPECT_FALSE(cli_offers_instance_key(std::nullopt));
}

// ---- key steps

DeviceKey key_of(uint8_t fill) {
  // The key is 32 equal bytes, so the same fill gives the same key and key id each time. Tests use
  // that to work out the id of a key that the steps will load.
  return *device_keys::parse_stored_key(device_keys::b64url_encode(std::string(32, static_cast<char>(fill))));
}
// The fake tool prints this text and binding_holds() puts the same text in the signed statement,
// so a signature over another instance key fails.
const std::string kInstanceKey = device_keys::b64url_encode(std::string(32, '\x11'));

// Stands in for the key store and the tool, and records what the steps ask of them: which keys
// were loaded, in which order, and how the instance key was requested.
struct FakeKeys {
  std::vector<KeyKind> loaded;
  std::map<KeyKind, std::string> bound;  // key ids recorded as bound
  std::optional<std::string> printed = R"({"kind":"cloud.instance_key","instance_public_key":")" + kInstanceKey +
                                       "\"}\n";
  int instance_runs = 0;
  std::optional<process::Command> asked;
  // A different fill for each kind, so that a mix-up of two keys shows in the ids and signatures.
  std::map<KeyKind, uint8_t> fills{{KeyKind::chat, 1}, {KeyKind::task_proposal, 2}, {KeyKind::task_pickup, 3}};

  // The callbacks point back to this object, so it must outlive the returned steps, and later
  // changes to bound or printed also reach steps that were handed out earlier.
  KeySteps steps(bool with_launch_key = true) {
    KeySteps s;
    if (with_launch_key) s.launch_key = "launch-key-1";
    s.load_key = [this](KeyKind k) -> std::expected<DeviceKey, std::string> {
      loaded.push_back(k);
      return key_of(fills[k]);
    };
    // contains() comes first because operator[] would add an empty id for a kind that was not
    // recorded.
    s.is_bound = [this](KeyKind k, std::string_view id) { return bound.contains(k) && bound[k] == id; };
    s.run_instance_key = [this](const process::Command& cmd, const std::string&) {
      ++instance_runs;
      asked = cmd;
      // No value means that the tool did not finish in time.
      return printed;
    };
    return s;
  }
};

std::optional<std::string> env_of(const process::Command& c, const std::string& name) {
  // Looks only at the variables the command sets itself, so an empty result means the connect code
  // did not add that name.
  for (const auto& [k, v] : c.set_env)
    if (k == name) return v;
  return std::nullopt;
}

bool binding_holds(const std::string& domain, const std::string& scope, const Json& offer) {
  // Rebuilds the signed bytes: the domain with its line feed, then compact JSON with its members
  // in alphabetical order. The signature covers exact bytes, so one space or a swapped member
  // makes the check fail.
  std::string st = domain + R"({"alg":"ed25519","instance_public_key":")" + kInstanceKey + R"(","key_id":")" +
                   offer["key_id"].get<std::string>() + R"(","public_key":")" + offer["public_key"].get<std::string>() +
                   R"(","scope":")" + scope + "\"}";
  auto sig = device_keys::b64url_decode(offer["bind_signature"].get<std::string>());
  auto pk = device_keys::b64url_decode(offer["public_key"].get<std::string>());
  // Both texts must decode before their bytes are used. The signature is checked against the
  // public key in the offer itself, and libsodium returns 0 for a match.
  return sig && pk &&
         crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(st.data()), st.size(),
                                     reinterpret_cast<const unsigned char*>(pk->data())) == 0;
}

const std::vector<std::string> kArgs{"cloud", "connect", "--json", "--no-browser"};

TEST(ConnectKeys, AllKeysGoOnOneInputLineInTheirOrder) {
  FakeKeys f;
  // The last flag says that the tool offers the opt-in key. With nothing recorded as bound, all
  // three keys have to go out.
  auto plan = connect_with_app_keys(f.steps(), "/bin/ondrel", kArgs, "/home/x", {{"PATH", "/bin"}}, false, true);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->input);
  EXPECT_TRUE(plan->input->ends_with("}\n"));
  // The first line feed is also the last character, so the document is a single line, which is how
  // the tool is to read it.
  EXPECT_EQ(plan->input->find('\n'), plan->input->size() - 1);
  Json doc = Json::parse(*plan->input);
  std::vector<std::string> names;
  // The order is worth checking because Json keeps members as they were inserted; a type that
  // sorts its names would put optin_key before task_key.
  for (auto& [k, v] : doc.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"chat_key", "task_key", "optin_key"}));
  std::vector<std::string> members;
  for (auto& [k, v] : doc["chat_key"].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"alg", "public_key", "key_id", "bind_signature"}));
  // Each key signs under its own domain and scope, so an offer made for one purpose does not
  // verify for another.
  EXPECT_TRUE(binding_holds("ondrel.cloud.chat_key_bind.v1\n", "person_publish.v1", doc["chat_key"]));
  EXPECT_TRUE(binding_holds("ondrel.cloud.task_propose_key_bind.v1\n", "task_propose_person.v1", doc["task_key"]));
  EXPECT_TRUE(binding_holds("ondrel.cloud.optin_key_bind.v1\n", "optin.v1", doc["optin_key"]));
  // The dash follows --app-keys in place of the keys, which go through standard input and stay out
  // of the argument list.
  EXPECT_EQ(plan->command.args.back(), "-");
  EXPECT_EQ(plan->command.args[plan->command.args.size() - 2], "--app-keys");
  // The launch key travels in the environment and not among the arguments.
  EXPECT_EQ(env_of(plan->command, "ONDREL_APP_KEY"), "launch-key-1");
  EXPECT_EQ(env_of(plan->command, "ONDREL_NO_BROWSER"), "1");
  EXPECT_EQ(plan->command.cwd, "/home/x");
  // The plan lists the keys it sends, so that they can be recorded as bound. The pickup key comes
  // last and is the one sent as optin_key.
  ASSERT_EQ(plan->bound.size(), 3u);
  EXPECT_EQ(plan->bound[2].kind, KeyKind::task_pickup);
  ASSERT_TRUE(f.asked);
  // The instance key comes from a separate run before the connect, since each signature covers it.
  // That run needs the launch key too.
  EXPECT_EQ(f.asked->args, (std::vector<std::string>{"cloud", "connect", "--json", "--print-instance-key"}));
  EXPECT_EQ(env_of(*f.asked, "ONDREL_APP_KEY"), "launch-key-1");
}

TEST(ConnectKeys, WhatIsAlreadyBoundIsNotSentAgain) {
  FakeKeys f;
  // Records the ids of the very keys that the steps will load, so both count as bound.
  f.bound = {{KeyKind::chat, key_of(1).key_id()}, {KeyKind::task_proposal, key_of(2).key_id()}};
  auto plain = connect_with_app_keys(f.steps(), "/bin/ondrel", kArgs, "/h", {}, true, false);
  ASSERT_TRUE(plain);
  // With nothing to send, the connect stays as it was given: no added option, no input, no launch
  // key and no extra run for the instance key.
  EXPECT_EQ(plain->command.args, kArgs);
  EXPECT_FALSE(plain->input);
  EXPECT_FALSE(env_of(plain->command, "ONDREL_APP_KEY"));
  EXPECT_EQ(f.instance_runs, 0);
  // The task pickup key is neither made nor sent when the tool does not offer it.
  EXPECT_EQ(f.loaded, (std::vector<KeyKind>{KeyKind::chat, KeyKind::task_proposal}));

  // A recorded id that differs from the loaded key's id makes that key go out again, while the
  // task key still matches and stays behind.
  f.bound[KeyKind::chat] = "0000000000000000";  // replaced since its binding
  auto chat = connect_with_app_keys(f.steps(), "/bin/ondrel", kArgs, "/h", {}, true, false);
  ASSERT_TRUE(chat);
  Json doc = Json::parse(*chat->input);
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_TRUE(doc.contains("chat_key"));
}

TEST(ConnectKeys, Refusals) {
  FakeKeys f;
  EXPECT_EQ(connect_with_app_keys(f.steps(false), "/t", kArgs, "/h", {}, false, true).error(), "app_only");
  EXPECT_EQ(connect_with_chat_key(f.steps(false), "/t", kArgs, "/h", {}).error(), "app_only");
  // The launch key is checked before anything else, so a refusal here does not touch the key
  // store.
  EXPECT_TRUE(f.loaded.empty());

  // The tool's own refusal is found after a line of other output and is passed on under the same
  // name.
  f.printed = "progress\n{\"code\":\"app_only\"}\n";
  EXPECT_EQ(connect_with_app_keys(f.steps(), "/t", kArgs, "/h", {}, false, true).error(), "app_only");
  // An empty key cannot be signed for, so it counts as no key. The error name tells which form
  // failed: app_keys for the combined one and chat_key for the single one.
  f.printed = "nothing useful\n{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"\"}\n";
  EXPECT_EQ(connect_with_app_keys(f.steps(), "/t", kArgs, "/h", {}, false, true).error(), "app_keys");
  EXPECT_EQ(connect_with_chat_key(f.steps(), "/t", kArgs, "/h", {}).error(), "chat_key");
  f.printed = std::nullopt;  // did not finish in time
  EXPECT_EQ(connect_with_app_keys(f.steps(), "/t", kArgs, "/h", {}, false, true).error(), "app_keys");
  EXPECT_EQ(connect_with_chat_key(f.steps(), "/t", kArgs, "/h", {}).error(), "chat_key");

  KeySteps broken = f.steps();
  broken.load_key = [](KeyKind k) -> std::expected<DeviceKey, std::string> {
    if (k == KeyKind::task_proposal) return std::unexpected(std::string("no keyring"));
    return key_of(1);
  };
  // The instance key run would still fail here, as printed has no value. Getting task_key instead
  // of app_keys shows that the keys are loaded before the tool is asked.
  EXPECT_EQ(connect_with_app_keys(broken, "/t", kArgs, "/h", {}, false, true).error(), "task_key");
}

TEST(ConnectKeys, TheChatKeyFormSendsOneOffer) {
  FakeKeys f;
  auto plan = connect_with_chat_key(f.steps(), "/t", kArgs, "/h", {});
  ASSERT_TRUE(plan);
  Json offer = Json::parse(*plan->input);
  // The offer is the document itself here, not a member under chat_key as in the combined form.
  EXPECT_TRUE(binding_holds("ondrel.cloud.chat_key_bind.v1\n", "person_publish.v1", offer));
  EXPECT_EQ(plan->command.args[plan->command.args.size() - 2], "--chat-key");
  // This form reports no keys to record, unlike the combined one.
  EXPECT_TRUE(plan->bound.empty());
}

TEST(ConnectKeys, InstanceKeyLines) {
  // Other lines are skipped and the carriage return does not disturb the parse.
  EXPECT_EQ(read_instance_key("x\r\n{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"abc\"}\r\n"), "abc");
  // A refusal wins even when a usable key line follows it, and it has an error code of its own so
  // that callers can tell it from a key that was not found.
  EXPECT_EQ(
      read_instance_key("{\"code\":\"app_only\"}\n{\"kind\":\"cloud.instance_key\",\"instance_public_key\":\"abc\"}"),
      std::unexpected(Failure(ErrorCode::unsupported, "app_only")));
  EXPECT_EQ(read_instance_key(""), std::unexpected(Failure("chat_key")));
}

TEST(SignInRun, AnEarlyEndLeavesNoLockBehind) {
  // Raises the mark and then uses that same number for the run, so the run is cancelled before it
  // begins.
  raise_cancelled_run_mark(fresh_run());
  // The second pass matters: a sign-in still marked as active by the first would show up here as
  // an error.
  for (int i = 0; i < 2; ++i) {
    auto r = cloud_connect_run(cancelled_run_mark(), std::nullopt, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->problem, "cancelled");
    EXPECT_FALSE(signin_active());
  }
}

}  // namespace
}  // namespace ondrel::signin
