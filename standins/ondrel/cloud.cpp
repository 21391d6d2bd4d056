// Cloud account verbs of the stand-in, scripted by the scenario's
// "cloud_account" (the account as the cloud reports it):
//   cloud status --json --contract local-read/1   the contract answer, or a
//                                                  refusal ("cloud_contract": false)
//   cloud status --json                            the older answer
//   cloud status                                   the human status text
//   cloud disconnect                               signs out (kept in the state)
//   config set cloud.metrics_upload true|false     the metrics switch
// "cloud_sleep_ms" delays the contract answer (a read that spans a change).
// Without "cloud_account" the status verbs are left to main's older form.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "standin.hpp"

namespace standin_cloud {

using standin::Json;

bool has(const std::vector<std::string>& args, const char* word) {
  for (const auto& a : args)
    if (a == word) return true;
  return false;
}

// Plays {out | json, err, exit | signal}: a signal ends the tool by it once
// it has written.
int play(const Json& spec) {
  if (spec.contains("out") && spec["out"].is_string()) std::cout << spec["out"].get<std::string>();
  else if (spec.contains("json")) standin::print_json(spec["json"]);
  std::cout.flush();
  if (spec.contains("err") && spec["err"].is_string()) std::cerr << spec["err"].get<std::string>();
  std::cerr.flush();
  if (int sig = standin::sc<int>(spec, "signal", 0); sig > 0) ::raise(sig);
  return standin::sc<int>(spec, "exit", 0);
}

// The account with what the switch state changed: signed out, metrics.
Json account_now(const Json& s) {
  Json a = s["cloud_account"];
  if (!a.is_object()) a = Json::object();
  Json state = standin::load_state();
  if (state.value("cloud_signed_out", false)) {
    Json out{{"available", true}, {"connected", false}};
    if (a.contains("url")) out["url"] = a["url"];
    return out;
  }
  if (state.contains("metrics_upload")) {
    const bool on = state["metrics_upload"] == Json(true);
    a["metrics_v2"]["sharing"]["state"] = on ? "on" : "off";
  }
  return a;
}

std::string human_status(const Json& s, const Json& a) {
  if (s.contains("cloud_human") && s["cloud_human"].is_string()) return s["cloud_human"].get<std::string>();
  if (a.value("connected", Json()) != Json(true)) return "Not connected.\n";
  std::string out = "Cloud: connected\n";
  if (auto org = a.find("org"); org != a.end() && org->is_object() && org->contains("name"))
    out += "Workspace: " + (*org)["name"].get<std::string>() + "\n";
  if (auto plan = a.find("plan"); plan != a.end() && plan->is_string())
    out += "Plan: " + plan->get<std::string>() + "\n";
  return out;
}

int cloud_status(const std::vector<std::string>& args, const Json& s) {
  Json a = account_now(s);
  if (!has(args, "--json")) {
    std::cout << human_status(s, a);
    return 0;
  }
  if (has(args, "--contract")) {
    if (int ms = standin::sc<int>(s, "cloud_sleep_ms", 0); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (!standin::sc<bool>(s, "cloud_contract", true)) {
      std::cerr << "error: unexpected argument '--contract' found\n";
      return 2;
    }
    Json answer{{"contract", "local-read/1"}, {"kind", "cloud.status"}};
    for (auto& [k, v] : a.items()) answer[k] = v;
    if (!answer.contains("workspace"))
      answer["workspace"] = a.contains("org") ? Json{{"name", a["org"].value("name", "")}} : Json();
    if (!answer.contains("project")) answer["project"] = s.value("cloud_project", Json());
    standin::print_json(answer);
    return 0;
  }
  standin::print_json(a);
  return 0;
}

int cloud_disconnect(const Json& s) {
  standin::log_line({{"cloud", "disconnect"}});
  if (s.contains("cloud_disconnect")) return play(s["cloud_disconnect"]);
  Json state = standin::load_state();
  if (state.value("cloud_signed_out", false)) {
    std::cout << "Not connected to Ondrel cloud.\n";
    return 0;
  }
  state["cloud_signed_out"] = true;
  standin::save_state(state);
  std::cout << "Signed out. This computer's place in the team is free.\n";
  return 0;
}

int metrics_set(const std::string& value, const Json& s) {
  standin::log_line({{"config", "cloud.metrics_upload"}, {"value", value}});
  if (s.contains("metrics_set")) return play(s["metrics_set"]);
  if (value != "true" && value != "false") {
    std::cerr << "error: cloud.metrics_upload takes true or false\n";
    return 2;
  }
  Json state = standin::load_state();
  const bool on = value == "true";
  if (state.contains("metrics_upload") && state["metrics_upload"] == Json(on)) {
    std::cout << "cloud.metrics_upload is already set to " << value << " \xE2\x80\x94 unchanged.\n";
    return 0;
  }
  state["metrics_upload"] = on;
  standin::save_state(state);
  std::cout << "Updated cloud.metrics_upload = " << value << "\n";
  return 0;
}

std::optional<int> cloud_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() >= 4 && args[0] == "config" && args[1] == "set" && args[2] == "cloud.metrics_upload")
    return metrics_set(args[3], s);
  if (args.size() >= 2 && args[0] == "cloud" && args[1] == "disconnect") return cloud_disconnect(s);
  if (args.size() >= 2 && args[0] == "cloud" && args[1] == "status" && s.contains("cloud_account"))
    return cloud_status(args, s);
  return std::nullopt;
}

standin::StandinVerbs registered(cloud_verbs);

}  // namespace standin_cloud
