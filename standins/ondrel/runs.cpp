// Cloud runs, CI runners and the exchange audit of the stand-in, kept in
// the switch state:
//   run --cloud - --json --detach --model-access A --agent G [--computer C] [--yes]
//       the task on standard input; with "run_price" (US dollars per hour)
//       a start without --yes is refused with "confirmation_required";
//       "run_error" ({code, message}) refuses every start
//   run list --json | run status|stop|fetch <id> --json
//   run events <id> --json [--since n] --limit n
//       every status read moves a running run on by one step: tool calls,
//       a commit, then (with "run_finishes") its end
//   cloud computer runner list --json
//   cloud computer runner add ... --token-stdin --yes --json   (token on stdin)
//   cloud computer runner remove <id> [--request-id r] --yes --json
//       "runner_error" ({code, message}) refuses add and remove; a message
//       holding "{token}" repeats the token there
//   cloud exchange audit --json
//       "exchange_audit" is printed as it stands, else the entries of
//       "exchange_entries"; "exchange_exit" is the exit status
// Each verb logs its words, what came on standard input and whether the
// enrolment variable reached it; a runner verb also whether the tool's update
// check was turned off.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string_view>

#include "standin.hpp"

namespace standin_runs {

using standin::Json;
using standin::sc;

// Compares whole words at any position, so "--yes" is found but "--yes=1" is not.
bool has(const std::vector<std::string>& args, const char* word) {
  for (const auto& a : args)
    if (a == word) return true;
  return false;
}

// Reads until end of input, so it blocks until the writer closes its side; line feeds are kept.
// Call it just for verbs that are given something on standard input.
std::string read_stdin() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

// A variable that is set but empty counts as set.
bool enrol_var_set() { return std::getenv("ONDREL_CLOUD_ENROLLMENT_TOKEN") != nullptr; }
// The value has to be exactly "1"; unset, empty, "0" or "true" all give false.
bool update_check_off() {
  const char* v = std::getenv("ONDREL_NO_UPDATE_CHECK");
  return v && std::string_view(v) == "1";
}

// Prints the error document and hands back the exit status, so that a caller can write `return
// refuse(...)`. A null details value, which is the default, leaves the member out instead of
// printing it as null.
int refuse(const std::string& code, const std::string& message, const Json& details = Json(), int exit = 1) {
  Json e{{"code", code}, {"message", message}};
  if (!details.is_null()) e["details"] = details;
  standin::print_json(Json{{"contract", "local-read/1"}, {"kind", "error"}, {"error", e}});
  return exit;
}

// Pads to 16 hex digits: start passes 0x1000 + n, so the first run becomes "run_0000000000001001".
// With the prefix and the terminator that takes 21 of the 32 bytes.
std::string run_id(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "run_%016x", n);
  return buf;
}

// The pointer leads into the caller's state, so a change made through it is stored by a later
// save_state of that same object. It holds until the runs array is resized or replaced. A state
// without a runs array gives nullptr, as an unknown id does.
Json* find_run(Json& state, const std::string& id) {
  if (!state.contains("runs") || !state["runs"].is_array()) return nullptr;
  for (auto& r : state["runs"])
    if (r.value("id", "") == id) return &r;
  return nullptr;
}

// Works on a copy: the event list and the step counter are bookkeeping that answers leave out,
// while the stored run must keep both for later calls.
Json public_run(const Json& r) {
  Json out = r;
  out.erase("events");
  out.erase("ticks");
  return out;
}

// Numbers are one more than the events already there, so they start at 1 without gaps as long as
// events are appended here and none is removed. The --since reading of `run events` depends on
// that.
void add_event(Json& r, Json e) {
  e["seq"] = static_cast<int>(r["events"].size()) + 1;
  r["events"].push_back(e);
}

// The new state doubles as the type of the closing event. "stopped" gives exit code 130, any other
// state 0. The run's commits must already be an array, because their count goes into the event.
void end_run(Json& r, const std::string& state, const Json& reason) {
  r["state"] = state;
  r["stop_reason"] = reason;
  add_event(r, Json{{"type", state},
                    {"stop_reason", reason},
                    {"commits", r["commits"].size()},
                    {"exit_code", state == "stopped" ? 130 : 0}});
}

// The stored tick count picks the step: the first status read adds the tool calls, the second the
// commit, and the third or a later one ends the run if finish is set. Without finish the run stays
// running and just the count grows. A run that has ended returns at once, so it gets no second
// closing event.
void step(Json& r, bool finish) {
  if (r.value("state", "") != "running") return;
  // A new run has no "ticks" member yet; the default 0 makes its first read tick 1.
  int ticks = r.value("ticks", 0) + 1;
  r["ticks"] = ticks;
  if (ticks == 1) {
    r["tool_calls"] = 3;
    add_event(r, Json{{"type", "tool_calls"}, {"tool_calls", 3}});
  } else if (ticks == 2) {
    std::string sha = "abcdef0123456789abcdef0123456789abcdef01";
    r["commits"].push_back(sha);
    add_event(r, Json{{"type", "commit"}, {"sha", sha}});
  } else if (finish) {
    end_run(r, "finished", nullptr);
  }
}

// The task is read and logged ahead of the refusals, so a refused start still leaves its log line.
// The state is loaded after them, so a refused start adds no run.
int start(const std::vector<std::string>& args, const Json& s) {
  std::string task = read_stdin();
  const char* root = std::getenv("ONDREL_PROJECT_ROOT");
  standin::log_line(
      {{"run_start", args}, {"stdin", task}, {"enrol_var", enrol_var_set()}, {"project_root", root ? root : ""}});
  // Checked before the price, so --yes does not get past it. A value that is not an object is
  // ignored.
  if (auto err = s.find("run_error"); err != s.end() && err->is_object())
    return refuse(err->value("code", "forbidden"), err->value("message", "No."));
  // The presence of the price counts, not its amount: a price of 0 also asks for --yes.
  if (s.contains("run_price") && !has(args, "--yes"))
    return refuse(
        "confirmation_required", "This run is billed.",
        Json{{"billing", "billed"}, {"usd_per_hour", s["run_price"]}, {"balance_usd", s.value("run_balance", 5.0)}});
  Json state = standin::load_state();
  if (!state.contains("runs") || !state["runs"].is_array()) state["runs"] = Json::array();
  // Runs are appended here and not removed by the verbs below, so the count plus one is a fresh
  // number. With one run stored, n is 2, which gives an id ending in 1002 and the branch
  // "ondrel/run-2".
  int n = static_cast<int>(state["runs"].size()) + 1;
  std::string computer = standin::arg_after(args, "--computer");
  // The commits and events arrays have to exist from the start, since step and add_event append to
  // them and end_run counts the commits.
  Json r{{"id", run_id(0x1000 + n)},
         {"state", "running"},
         {"stop_reason", nullptr},
         {"place", "computer"},
         {"computer", computer.empty() ? sc<std::string>(s, "run_computer", "devbox") : computer},
         {"agent", standin::arg_after(args, "--agent")},
         {"model_access", standin::arg_after(args, "--model-access")},
         {"branch", "ondrel/run-" + std::to_string(n)},
         {"project_root", root ? root : ""},
         {"commits", Json::array()},
         {"tool_calls", 0},
         {"events", Json::array()}};
  // Must come before the push_back below, which stores a copy; an event added to r afterwards
  // would not reach the state. It takes seq 1.
  add_event(r, Json{{"type", "started"}, {"agent", r["agent"]}});
  state["runs"].push_back(r);
  standin::save_state(state);
  standin::print_json(Json{{"contract", "local-read/1"}, {"kind", "run.ack"}, {"run", public_run(r)}});
  return 0;
}

// runs_verbs lets just five words through to here. `list` needs no id; the other four take it from
// args[2], hence the size check after the list branch.
int run_verb(const std::vector<std::string>& args, const Json& s) {
  const std::string& verb = args[1];
  standin::log_line({{"run", args}, {"enrol_var", enrol_var_set()}});
  Json state = standin::load_state();
  if (verb == "list") {
    Json runs = Json::array();
    if (state.contains("runs") && state["runs"].is_array())
      for (const auto& r : state["runs"]) runs.push_back(public_run(r));
    standin::print_json(Json{{"contract", "local-read/1"}, {"kind", "run.list"}, {"runs", runs}});
    return 0;
  }
  if (args.size() < 3) return standin::unknown("run " + verb);
  // Points into the local state, so the changes below are stored when that state is saved.
  Json* r = find_run(state, args[2]);
  if (!r) return refuse("not_found", "No run " + args[2] + ".");
  if (verb == "events") {
    // Reading events neither moves the run on nor saves the state. The --since number is
    // exclusive, and next_since is the last number handed out, or the given one if nothing is
    // newer. With events 1 to 3, --since 1 returns 2 and 3 with next_since 3; asking again with 3
    // returns an empty list and 3.
    std::string since_text = standin::arg_after(args, "--since");
    int since = since_text.empty() ? 0 : std::atoi(since_text.c_str());
    Json events = Json::array();
    int next = since;
    for (const auto& e : (*r)["events"])
      if (e.value("seq", 0) > since) {
        events.push_back(e);
        next = e.value("seq", 0);
      }
    standin::print_json(
        Json{{"contract", "local-read/1"}, {"kind", "run.events"}, {"events", events}, {"next_since", next}});
    return 0;
  }
  // A stop of a run that has already ended falls through to the last test, which lets "stop" pass:
  // the run is shown as it is, with its first end event and reason unchanged.
  if (verb == "status") step(*r, sc<bool>(s, "run_finishes", false));
  else if (verb == "stop" && (r->value("state", "") == "running" || r->value("state", "") == "starting"))
    end_run(*r, "stopped", "user");
  else if (verb == "fetch") (*r)["fetched"] = true;
  else if (verb != "stop") return standin::unknown("run " + verb);
  // Copied after the change, so a status answer shows the step it has just caused.
  Json shown = public_run(*r);
  standin::save_state(state);
  standin::print_json(Json{{"contract", "local-read/1"}, {"kind", "run.status"}, {"run", shown}});
  return 0;
}

// The scenario's list is a starting value. Once the state holds an array it wins, even an empty
// one, so removing the last runner does not bring the scenario's runners back.
Json runners(const Json& state, const Json& s) {
  if (state.contains("runners") && state["runners"].is_array()) return state["runners"];
  return s.contains("runners") && s["runners"].is_array() ? s["runners"] : Json::array();
}

int runner_verb(const std::vector<std::string>& args, const Json& s) {
  const std::string& verb = args[3];
  // Standard input is read just for an add with --token-stdin; list and remove would otherwise
  // hang on an open input. The loop below strips line ends, so "abc\r\n" is logged with length 3.
  std::string token = verb == "add" && has(args, "--token-stdin") ? read_stdin() : "";
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  standin::log_line({{"runner", args},
                     {"token_length", token.size()},
                     {"enrol_var", enrol_var_set()},
                     {"update_check_off", update_check_off()}});
  Json state = standin::load_state();
  Json list = runners(state, s);
  if (verb == "list") {
    standin::print_json(Json{{"contract", "local-read/1"},
                             {"kind", "cloud.runners"},
                             {"available", sc<bool>(s, "runners_available", true)},
                             {"runners", list}});
    return 0;
  }
  if (verb != "add" && verb != "remove") return standin::unknown("cloud computer runner " + verb);
  // Stands after the list branch, so listing still works while add and remove are refused, and
  // ahead of any change to the state.
  if (auto err = s.find("runner_error"); err != s.end() && err->is_object()) {
    std::string message = err->value("message", "No.");
    // The 7 is the length of "{token}". The first occurrence is replaced; for a remove the token
    // is empty, so the placeholder just disappears.
    if (auto at = message.find("{token}"); at != std::string::npos) message.replace(at, 7, token);
    return refuse(err->value("code", "forbidden"), message);
  }
  Json ack{{"contract", "local-read/1"}, {"kind", "cloud.runner.ack"}, {"action", verb}};
  if (verb == "add") {
    // --label may be repeated and the order is kept. The bound i + 1 keeps a trailing --label
    // without a value from reading past the end.
    Json labels = Json::array();
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--label") labels.push_back(args[i + 1]);
    std::string gh = standin::arg_after(args, "--github"), gl = standin::arg_after(args, "--gitlab");
    std::string name = standin::arg_after(args, "--name");
    std::string team = standin::arg_after(args, "--team");
    // The id comes from the scenario or is "c-1"; it is not counted up. A --github value decides
    // the forge and wins if both are given; without one the runner is a gitlab one with the
    // --gitlab target.
    Json item{{"id", sc<std::string>(s, "runner_computer_id", "c-1")},
              {"name", name.empty() ? "ci-runner" : name},
              {"state", "running"},
              {"role", "general"},
              {"scope", has(args, "--personal") ? Json{{"kind", "personal"}} : Json{{"kind", "team"}, {"team", team}}},
              {"runner",
               {{"forge", gh.empty() ? "gitlab" : "github"},
                {"target", gh.empty() ? gl : gh},
                {"labels", labels},
                {"registered", true},
                {"status", "registered"},
                {"runner_token", "glrt-standin-secret"}}}};
    list.push_back(item);
    ack["id"] = item["id"];
    ack["name"] = item["name"];
  } else {
    Json kept = Json::array();
    for (const auto& r : list)
      if (r.value("id", "") != args[4]) kept.push_back(r);
    // An unchanged size means that no entry had the id, so the refusal leaves the state as it was.
    if (kept.size() == list.size()) return refuse("no_computer", "No runner " + args[4] + ".");
    list = kept;
    ack["id"] = args[4];
  }
  // The whole list is written, so the first add or remove also copies the scenario's remaining
  // runners into the state.
  state["runners"] = list;
  standin::save_state(state);
  standin::print_json(ack);
  return 0;
}

int audit(const Json& s) {
  standin::log_line({{"exchange_audit", true}, {"enrol_var", enrol_var_set()}});
  if (s.contains("exchange_audit")) {
    // A string goes out byte for byte with no line feed added, so a scenario can also give text
    // that is not JSON.
    if (s["exchange_audit"].is_string()) std::cout << s["exchange_audit"].get<std::string>();
    else standin::print_json(s["exchange_audit"]);
  } else {
    Json entries = s.contains("exchange_entries") ? s["exchange_entries"] : Json::array();
    standin::print_json(Json{{"contract", "local-read/1"},
                             {"kind", "cloud.exchange.audit"},
                             {"total", entries.size()},
                             {"entries", entries}});
  }
  // Applies to either form of output, so a full document can come with a failing status.
  return sc<int>(s, "exchange_exit", 0);
}

// The size tests come first in each condition and guard the indexes after them. An empty result
// means the words belong to none of these verbs, which differs from a verb that ran and returned
// 0.
std::optional<int> runs_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() >= 3 && args[0] == "run" && args[1] == "--cloud") return start(args, s);
  if (args.size() >= 2 && args[0] == "run" &&
      (args[1] == "list" || args[1] == "status" || args[1] == "stop" || args[1] == "fetch" || args[1] == "events"))
    return run_verb(args, s);
  if (args.size() >= 4 && args[0] == "cloud" && args[1] == "computer" && args[2] == "runner")
    return runner_verb(args, s);
  if (args.size() >= 3 && args[0] == "cloud" && args[1] == "exchange" && args[2] == "audit") return audit(s);
  return std::nullopt;
}

standin::StandinVerbs reg(&runs_verbs);

}  // namespace standin_runs
