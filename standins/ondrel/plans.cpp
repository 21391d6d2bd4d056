// Team plans kept by the stand-in, when the scenario sets "plan_store":
// `cloud plan publish|updates|release --json` work on <data>/standin-plans.json
// the way the companion tool does: a publish makes a plan (or its next
// version) and offers each part that names a worker to that agent, the
// updates list the plans and the open offers, and a release hands one
// offer over. Without "plan_store" the scenario's fixed answers in main.cpp
// stay in charge.
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "standin.hpp"

namespace standin_plans {

using standin::Json;

// Runs the plan verbs and the updates route over one JSON file, whose "roots" holds the plans per
// project folder and whose "keys" holds the answers already given. Each call loads the whole file;
// publish and release change it in memory and save it before printing success, so a refusal on the
// way leaves the file as it was. Publishing creates offers with random release ids, the updates
// document shows those still in state "offered", and a release finds its offer by that id and
// marks it released.
std::string store_path() { return standin::data_folder() + "/standin-plans.json"; }

Json load_store() {
  std::ifstream in(store_path());
  // With exceptions off, a missing, empty or broken file parses to a discarded value, which is no
  // object and so becomes an empty store. Callers can rely on "roots" and "keys" being objects.
  Json j = Json::parse(in, nullptr, false);
  if (!j.is_object()) j = Json::object();
  if (!j.contains("roots") || !j["roots"].is_object()) j["roots"] = Json::object();
  if (!j.contains("keys") || !j["keys"].is_object()) j["keys"] = Json::object();
  return j;
}

void save_store(const Json& j) {
  std::string tmp = store_path() + ".tmp";
  {
    // The inner scope closes and flushes the stream before the rename, so the file moved into
    // place has its full text and a reader never meets a half-written store.
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2);
  }
  std::rename(tmp.c_str(), store_path().c_str());
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High four bits first, then the low four: byte 0xAF gives 10 and 15, so "af".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The text is twice as long as the byte count: 6 bytes give 12 digits, 32 give 64. Needs
// sodium_init first, which plan_verbs calls.
std::string random_hex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  randombytes_buf(b.data(), b.size());
  return hex(b.data(), b.size());
}

std::string sha256_hex(const std::string& text) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex(out, sizeof out);
}

// Prints the error document and returns 1, which callers pass on as their result. Entries of extra
// land beside code and message, and would replace them under the same name.
int refuse(const std::string& code, Json extra = Json::object()) {
  Json error = {{"code", code}, {"message", "the stand-in refused: " + code}};
  for (const auto& [k, v] : extra.items()) error[k] = v;
  standin::print_json(Json{{"ok", false}, {"error", error}});
  return 1;
}

std::string current_folder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The updates document of one project folder: every plan at its latest
// version, and the offers of that version that wait for a release.
Json updates_doc(const Json& store, const std::string& root) {
  Json plans = Json::array();
  Json offers = Json::array();
  // The folder must match the stored key character for character. An unknown one still yields a
  // full document, with empty lists.
  if (auto r = store["roots"].find(root); r != store["roots"].end())
    for (const auto& plan : (*r)["plans"]) {
      plans.push_back(plan);
      for (const auto& a : plan["agents"])
        if (a.value("state", "") == "offered") {
          Json offer = {{"plan_id", plan["plan_id"]}, {"version", plan["version"]},    {"agent_id", a["agent_id"]},
                        {"slot", a["slot"]},          {"release_id", a["release_id"]}, {"goal", plan["goal"]}};
          if (a.contains("brief")) offer["brief"] = a["brief"];
          offers.push_back(offer);
        }
    }
  return Json{{"contract", "local-read/1"},
              {"kind", "cloud.plan.updates"},
              {"available", true},
              {"project_root", root},
              {"plans", plans},
              {"offers", offers}};
}

int publish(const std::string& input) {
  Json req = Json::parse(input, nullptr, false);
  if (!req.is_object() || !req.value("body", Json()).is_object()) return refuse("invalid");
  const std::string key = req.value("idempotency_key", "");
  if (key.empty()) return refuse("invalid");
  Json store = load_store();
  // This comes before any version check, so a repeated publish gets its old answer even when the
  // plan has since moved on.
  if (auto seen = store["keys"].find(key); seen != store["keys"].end()) {
    // The same text sent again gets the first answer; other text under a
    // used key is refused.
    if ((*seen)["request"] != input) return refuse("idempotency_key_reused");
    standin::print_json((*seen)["answer"]);
    return 0;
  }
  const std::string root = current_folder();
  // A reference into store: a new folder's entry springs up here as null and becomes an array, but
  // reaches the file only through save_store.
  Json& plans = store["roots"][root]["plans"];
  if (!plans.is_array()) plans = Json::array();
  const Json& body = req["body"];
  Json* plan = nullptr;
  int version = 1;
  if (req.contains("plan_id")) {
    for (auto& p : plans)
      if (p["plan_id"] == req["plan_id"]) plan = &p;
    if (!plan) return refuse("not_found");
    int current = (*plan)["version"].get<int>();
    // With version 2 stored, a request superseding 2 makes version 3, while one naming 1 is
    // refused and told 2. Leaving the field out counts as 0, which never matches, since versions
    // start at 1.
    if (req.value("supersedes_version", 0) != current) return refuse("stale_version", {{"current_version", current}});
    version = current + 1;
  } else {
    plans.push_back(Json{{"plan_id", "plan_" + random_hex(6)}});
    // The pointer stays valid because nothing is added to plans after this.
    plan = &plans.back();
  }
  // Built anew for each version, so the release ids of the version before match nothing any more.
  // A part without a text worker_id stays in "sessions" but gets no offer.
  Json agents = Json::array();
  for (const auto& part : body.value("sessions", Json::array()))
    if (part.value("worker_id", Json()).is_string())
      agents.push_back(Json{{"agent_id", part["worker_id"]},
                            {"slot", part["slot"]},
                            {"brief", part["brief"]},
                            {"state", "offered"},
                            {"release_id", random_hex(32)}});
  (*plan)["version"] = version;
  (*plan)["title"] = body["title"];
  (*plan)["goal"] = body["goal"];
  (*plan)["decisions"] = body.value("decisions", Json::array());
  (*plan)["sessions"] = body["sessions"];
  (*plan)["agents"] = agents;
  Json answer = {{"ok", true},
                 {"plan_id", (*plan)["plan_id"]},
                 {"version", version},
                 {"content_sha256", "sha256:" + sha256_hex(body.dump())}};
  // Stored in the same save as the plan, so a key is on file exactly when its publish took effect.
  store["keys"][key] = Json{{"request", input}, {"answer", answer}};
  save_store(store);
  standin::print_json(answer);
  return 0;
}

int release(const std::string& input) {
  Json req = Json::parse(input, nullptr, false);
  if (!req.is_object()) return refuse("invalid_argument");
  Json store = load_store();
  // Searches the plans of all folders, so a release does not depend on where it is run.
  for (auto& [root, r] : store["roots"].items())
    for (auto& plan : r["plans"])
      for (auto& a : plan["agents"]) {
        if (a.value("release_id", "") != req.value("release_id", "")) continue;
        if (plan["version"] != req.value("version", Json())) return refuse("superseded");
        // The request must repeat the stored goal and brief; a brief missing on both sides
        // compares equal as null.
        if (plan["goal"] != req.value("goal", Json()) || a.value("brief", Json()) != req.value("brief", Json()))
          return refuse("invalid_argument");
        // Read before the state is overwritten: the first release reports true, a repeat still
        // succeeds but reports false.
        bool fresh = a.value("state", "") == "offered";
        a["state"] = "released";
        save_store(store);
        standin::print_json(Json{{"ok", true}, {"released", fresh}});
        return 0;
      }
  return refuse("not_found");
}

std::optional<int> plan_verbs(const std::vector<std::string>& args, const Json& s) {
  if (!standin::sc<bool>(s, "plan_store", false) || args.size() < 3 || args[0] != "cloud" || args[1] != "plan")
    return std::nullopt;
  // Only a negative result is failure; 1 means the library was already initialised.
  if (sodium_init() < 0) return 1;
  const std::string& verb = args[2];
  std::string input;
  // Standard input is read to its end only for verbs that need it, so "updates" does not wait for
  // input.
  if (verb == "publish" || verb == "release") input.assign(std::istreambuf_iterator<char>(std::cin), {});
  standin::log_line({{"plan", verb}, {"stdin", input}});
  // "plan_publish_unconfirmed": the plan is kept, but the tool ends as if
  // it had failed, so the sender cannot tell whether it was published.
  if (verb == "publish") {
    const int code = publish(input);
    // A refused publish keeps its own code; only a success is turned into 1.
    return code == 0 && standin::sc<bool>(s, "plan_publish_unconfirmed", false) ? 1 : code;
  }
  if (verb == "release") return release(input);
  if (verb == "updates") {
    standin::print_json(updates_doc(load_store(), standin::arg_after(args, "--project-root")));
    return 0;
  }
  return standin::unknown("cloud plan " + verb);
}

std::optional<standin::RouteAnswer> plan_routes(const std::string& kind, const std::string&, const std::string&,
                                                const Json& query, const Json& s) {
  if (kind != "cloud.plan.updates" || !standin::sc<bool>(s, "plan_store", false)) return std::nullopt;
  // "plan_updates_sleep_ms": the route answers that much later.
  if (int ms = standin::sc<int>(s, "plan_updates_sleep_ms", 0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // Without a project_root the lookup uses an empty folder name.
  std::string root = query.is_object() ? query.value("project_root", "") : "";
  return standin::RouteAnswer{200, updates_doc(load_store(), root).dump()};
}

standin::StandinVerbs verbs(&plan_verbs);
standin::StandinRoutes routes(&plan_routes);

}  // namespace standin_plans
