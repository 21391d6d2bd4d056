// Tasks: a task store per project folder in <data>/standin-tasks.json (the
// folder is ONDREL_PROJECT_ROOT, else the working folder).
//   [cloud] tasks list [--json] [--local]   the folder's tasks; with the
//       scenario's "tasks_vault" the folder is linked: the plain list names
//       the vault, "--local" lists the local tasks without it (unless
//       "tasks_ignore_local"); without --json a human list.
//   [cloud] tasks show N [--json]   one task; without --json its human text
//       ("Cloud task #N state (origin)", "Title: ", "Goal: ", "Done when: ").
//   Human lists print "#N state (origin) [mine] [role=R]: title" lines and,
//   with the scenario's "tasks_more", "… N more in the vault"; with
//   "tasks_no_contract" the JSON answers lack the contract, as an older tool.
//   [cloud] tasks propose --title T [--goal G] --acceptance A
//   tasks decide|verify|stop N ... --json, [cloud] tasks priority N
//       --priority P [--labels L | --clear-labels] --json: the change, then
//       a "tasks.ack" document with the task.
//   cloud link --vault V --bring-local --leave-unsettled-local --json
//       --project-root F: open local tasks proposed into the vault.
//   cloud worker status [--json], cloud worker resume.
//   cloud status --json in a folder named by the scenario's "cloud_projects"
//       ({folder: {shared, vault}}): the status with that project; such a
//       folder's shared list names its vault and leaves no local task out,
//       and its local list ("--local") is empty when it is shared; "cloud
//       status" prints that project's human line.
// The daemon answers the route kinds "tasks.list" and "tasks.task" from the
// same store (scenario "no_status" may leave them out).
// The scenario's "task_script" is a list of {when, out, err, exit} answers,
// each used once, in order, by the first command whose words begin with
// `when` (any task command without one).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "standin.hpp"

namespace standin_tasks {

using standin::Json;

std::string folder_key() {
  if (const char* root = std::getenv("ONDREL_PROJECT_ROOT"); root && *root) return root;
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) ? cwd : "";
}

std::string store_path() { return standin::data_folder() + "/standin-tasks.json"; }

Json load_store() {
  std::ifstream in(store_path());
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = Json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : Json::object();
}

void save_store(const Json& j) {
  std::string tmp = store_path() + ".tmp";
  {
    std::ofstream out(tmp);
    out << j.dump();
  }
  std::filesystem::rename(tmp, store_path());
}

std::string joined(const std::vector<std::string>& w) {
  std::string s;
  for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

// The next unused scripted answer for these words, marked used.
std::optional<Json> scripted(const std::vector<std::string>& args, const Json& s) {
  auto script = s.find("task_script");
  if (script == s.end() || !script->is_array()) return std::nullopt;
  Json state = standin::load_state();
  size_t used = standin::sc<size_t>(state, "task_script_used", 0);
  std::string line = joined(args);
  for (size_t i = used; i < script->size(); ++i) {
    const Json& e = (*script)[i];
    std::string when = standin::sc<std::string>(e, "when", "");
    if (!line.starts_with(when)) continue;
    state["task_script_used"] = i + 1;
    standin::save_state(state);
    return e;
  }
  return std::nullopt;
}

int play(const Json& e) {
  if (auto o = e.find("out"); o != e.end() && o->is_string()) std::fputs(o->get<std::string>().c_str(), stdout);
  if (auto o = e.find("json"); o != e.end()) standin::print_json(*o);
  if (auto o = e.find("err"); o != e.end() && o->is_string()) std::fputs(o->get<std::string>().c_str(), stderr);
  return standin::sc<int>(e, "exit", 0);
}

Json& tasks_of(Json& store, const std::string& folder) {
  if (!store.contains(folder) || !store[folder].is_array()) store[folder] = Json::array();
  return store[folder];
}

Json* find_task(Json& list, long long n) {
  for (auto& t : list)
    if (t.value("number", -1LL) == n) return &t;
  return nullptr;
}

int task_error(const std::string& code, const std::string& message) {
  standin::print_json(
      Json{{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", code}, {"message", message}}}});
  return 1;
}

int ack(const Json& task, const std::string& verb) {
  standin::print_json(Json{{"contract", "local-read/1"},
                           {"kind", "tasks.ack"},
                           {"change", {{"verb", verb}, {"number", task["number"]}, {"state", task["state"]}}},
                           {"task", task}});
  return 0;
}

long long number_at(const std::vector<std::string>& w, size_t i) {
  if (i >= w.size()) return -1;
  try {
    return std::stoll(w[i]);
  } catch (...) {
    return -1;
  }
}

// The scenario's project of this folder, or none.
// A folder shared (or waiting for the person's yes) through "cloud connect
// --yes" is the project the state keeps; else the scenario's.
const Json* cloud_project(const Json& s, const std::string& folder) {
  static Json kept;
  Json state = standin::load_state();
  if (auto sp = state.find("shared_projects"); sp != state.end() && sp->is_object() && sp->contains(folder)) {
    kept = Json{{"shared", true}, {"vault", (*sp)[folder]}};
    return &kept;
  }
  if (auto w = state.find("share_waiting"); w != state.end() && w->is_object() && w->contains(folder)) {
    // The note names the sharing request that waits, as the tool says it.
    const Json& key = (*w)[folder];
    std::string note = "waiting for your yes";
    if (key.is_string()) note += " (" + key.get<std::string>() + ")";
    kept = Json{{"shared", false}, {"vault", nullptr}, {"waiting", true}, {"note", note}};
    return &kept;
  }
  auto p = s.find("cloud_projects");
  if (p == s.end() || !p->is_object()) return nullptr;
  auto f = p->find(folder);
  return f != p->end() && f->is_object() ? &*f : nullptr;
}

Json status_doc(const Json& s) {
  return s.contains("cloud_json") ? s["cloud_json"]
                                  : Json{{"ok", true},
                                         {"connected", true},
                                         {"account", "u=ada@example.org;o=acme"},
                                         {"user", {{"id", "ada@example.org"}}},
                                         {"org", {{"id", "acme"}}},
                                         {"role", "owner"},
                                         {"org_slug", "acme"},
                                         {"instance_id", "inst-1"},
                                         {"instance", {{"id", "inst-1"}}},
                                         {"web_url", "https://ondrel.example"},
                                         {"team_stop_offered", true},
                                         {"team_stop", false}};
}

int cloud_status(const Json& s, const Json& project) {
  Json doc = status_doc(s);
  doc["project"] = project;
  standin::print_json(doc);
  return 0;
}

// The human status's project line: "Project: <name> → <vault> (shared)".
int human_cloud_status(const Json& project) {
  std::string name = std::filesystem::path(folder_key()).filename().string();
  const bool shared = project.value("shared", false) && project.contains("vault") && project["vault"].is_string();
  std::printf("Cloud: connected\nProject: %s \xE2\x86\x92 %s\n", name.c_str(),
              shared                            ? (project["vault"].get<std::string>() + " (shared)").c_str()
              : project.value("waiting", false) ? project.value("note", "waiting for your yes").c_str()
                                                : "not shared yet");
  return 0;
}

// The human list line of a task: "#12 open (cloud) mine role=lead: Title".
void print_task_line(const Json& t) {
  std::string flags;
  if (t.value("mine", false)) flags += " mine";
  if (t.contains("role") && t["role"].is_string()) flags += " role=" + t["role"].get<std::string>();
  std::printf("#%lld %s (%s)%s: %s\n", t.value("number", 0LL), t.value("state", "").c_str(),
              t.value("origin", "cloud").c_str(), flags.c_str(), t.value("title", "").c_str());
}

// An older tool's JSON carries no contract ("tasks_no_contract").
Json contracted(Json doc, const Json& s) {
  if (standin::sc<bool>(s, "tasks_no_contract", false)) doc.erase("contract");
  return doc;
}

// The list document of a folder (the command line's and the daemon's).
Json list_doc(const std::string& folder, const Json& s, bool cloud, bool local) {
  Json store = load_store();
  if (const Json* p = cloud_project(s, folder)) {
    const bool shared = standin::sc<bool>(*p, "shared", false);
    Json doc{{"contract", "local-read/1"}, {"kind", "tasks.list"}};
    doc["vault"] = cloud && shared ? p->value("vault", Json()) : Json();
    doc["tasks"] = local && shared ? Json::array() : tasks_of(store, folder);
    if (cloud) doc["local_not_shared"] = Json::array();
    if (s.contains("tasks_more")) doc["more"] = s["tasks_more"];
    return contracted(doc, s);
  }
  Json vault = s.contains("tasks_vault") ? s["tasks_vault"] : Json();
  const bool name_vault = !vault.is_null() && (cloud || !local || standin::sc<bool>(s, "tasks_ignore_local", false));
  Json tasks = tasks_of(store, folder);
  Json doc{
      {"contract", "local-read/1"}, {"kind", "tasks.list"}, {"vault", name_vault ? vault : Json()}, {"tasks", tasks}};
  if (name_vault && !cloud) {
    Json lns = Json::array();
    for (const auto& t : tasks) lns.push_back(Json{{"local_number", t["number"]}, {"state", t["state"]}});
    doc["local_not_shared"] = lns;
  }
  return contracted(doc, s);
}

int list(const std::vector<std::string>& w, const Json& s, bool cloud) {
  const bool json = std::find(w.begin(), w.end(), "--json") != w.end();
  const bool local = std::find(w.begin(), w.end(), "--local") != w.end();
  if (!json) {
    Json store = load_store();
    Json tasks = tasks_of(store, folder_key());
    if (tasks.empty()) std::printf("No tasks.\n");
    for (const auto& t : tasks) print_task_line(t);
    if (s.contains("tasks_more")) std::printf("\xE2\x80\xA6 %lld more in the vault\n", s.value("tasks_more", 0LL));
    return 0;
  }
  standin::print_json(list_doc(folder_key(), s, cloud, local));
  return 0;
}

// One task, as "cloud tasks show N --json" and the daemon's "tasks.task"
// answer it: the task document, or a "not_found" error.
std::optional<Json> show_doc(const std::string& folder, long long n, const Json& s) {
  Json store = load_store();
  Json* task = find_task(tasks_of(store, folder), n);
  if (!task) return std::nullopt;
  return contracted(Json{{"contract", "local-read/1"}, {"kind", "tasks.task"}, {"task", *task}}, s);
}

Json not_found_doc() {
  return Json{{"contract", "local-read/1"},
              {"kind", "error"},
              {"error", {{"code", "not_found"}, {"message", "No such task."}}}};
}

int show(const std::vector<std::string>& w, const Json& s) {
  const long long n = number_at(w, 2);
  auto doc = show_doc(folder_key(), n, s);
  if (std::find(w.begin(), w.end(), "--json") != w.end()) {
    if (!doc) {
      standin::print_json(contracted(not_found_doc(), s));
      return 1;
    }
    standin::print_json(*doc);
    return 0;
  }
  if (!doc) {
    std::fprintf(stderr, "error: no cloud task #%lld\n", n);
    return 1;
  }
  const Json& t = (*doc)["task"];
  std::printf("Cloud task #%lld %s (%s)\nTitle: %s\n", n, t.value("state", "").c_str(),
              t.value("origin", "cloud").c_str(), t.value("title", "").c_str());
  if (t.contains("goal")) std::printf("Goal: %s\n", t.value("goal", "").c_str());
  if (t.contains("acceptance")) std::printf("Done when: %s\n", t.value("acceptance", "").c_str());
  if (t.contains("created_by")) std::printf("Created by: %s\n", t.value("created_by", "").c_str());
  return 0;
}

int propose(const std::vector<std::string>& w) {
  std::string title = standin::arg_after(w, "--title");
  std::string acceptance = standin::arg_after(w, "--acceptance");
  if (title.empty() || acceptance.empty()) {
    std::fprintf(stderr, "error: --title and --acceptance are required\n");
    return 2;
  }
  Json store = load_store();
  Json& tasks = tasks_of(store, folder_key());
  long long n = 1;
  for (const auto& t : tasks) n = std::max(n, t.value("number", 0LL) + 1);
  Json task{{"number", n},          {"state", "proposed"},     {"title", title},    {"acceptance", acceptance},
            {"priority", "normal"}, {"labels", Json::array()}, {"origin", "person"}};
  std::string goal = standin::arg_after(w, "--goal");
  if (!goal.empty()) task["goal"] = goal;
  tasks.push_back(task);
  save_store(store);
  std::printf("Created task #%lld (proposed)\n", n);
  return 0;
}

int change(const std::vector<std::string>& w, size_t at) {
  const std::string verb = w[at];
  long long n = number_at(w, at + 1);
  Json store = load_store();
  Json& tasks = tasks_of(store, folder_key());
  Json* task = find_task(tasks, n);
  if (!task) return task_error("not_found", "No task #" + std::to_string(n) + ".");
  auto has = [&](const char* f) { return std::find(w.begin(), w.end(), f) != w.end(); };
  if (verb == "decide") (*task)["state"] = has("--accept") ? "open" : "rejected";
  else if (verb == "verify") (*task)["state"] = standin::arg_after(w, "--verdict") == "accept" ? "done" : "open";
  else if (verb == "stop") (*task)["state"] = "cancelled", (*task)["reason"] = standin::arg_after(w, "--reason");
  else if (verb == "priority") {
    (*task)["priority"] = standin::arg_after(w, "--priority");
    if (has("--clear-labels")) (*task)["labels"] = Json::array();
    if (has("--labels")) {
      Json labels = Json::array();
      std::stringstream ss(standin::arg_after(w, "--labels"));
      std::string l;
      while (std::getline(ss, l, ',')) labels.push_back(l);
      (*task)["labels"] = labels;
    }
  }
  Json copy = *task;
  save_store(store);
  return ack(copy, verb);
}

int bring(const std::vector<std::string>& w, const Json& s) {
  std::string vault = standin::arg_after(w, "--vault");
  Json store = load_store();
  Json& tasks = tasks_of(store, standin::arg_after(w, "--project-root"));
  Json items = Json::array();
  for (auto& t : tasks) {
    bool open = t.value("state", "") == "open";
    items.push_back(Json{{"action", open ? "propose" : "skip"},
                         {"local_number", t["number"]},
                         {"number", t.value("number", 0LL) + 100}});
    if (!open) items.back()["reason"] = "not open";
  }
  Json bl{{"tasks", items}, {"message", "Brought into " + vault + "."}};
  if (s.contains("bring_applied")) bl["tasks_applied"] = s["bring_applied"];
  standin::print_json(Json{{"contract", "local-read/1"}, {"kind", "cloud.link"}, {"bring_local", bl}});
  return 0;
}

int worker(const std::vector<std::string>& w, const Json& s) {
  Json state = standin::load_state();
  std::string mode = standin::sc<std::string>(state, "worker_mode",
                                              standin::sc<std::string>(s, "worker_mode", "paused"));
  if (w[2] == "resume") {
    if (auto refuse = s.find("worker_resume_refusal"); refuse != s.end() && refuse->is_string()) {
      std::fprintf(stderr, "%s\n", refuse->get<std::string>().c_str());
      return 1;
    }
    state["worker_mode"] = "active";
    standin::save_state(state);
    std::printf("Worker mode resumed.\n");
    return 0;
  }
  if (std::find(w.begin(), w.end(), "--json") != w.end()) {
    Json doc = s.contains("worker_json")
                   ? s["worker_json"]
                   : Json{{"contract", "local-read/1"},
                          {"kind", "cloud.worker.status"},
                          {"capabilities", {{"worker_on", true}}},
                          {"turn_on",
                           {{"body", {{"vaults", {"v-1"}}, {"daily_budget", 5}, {"prev_optin_id", nullptr}}},
                            {"vaults", {{{"vault_id", "v-1"}, {"name", "team/app"}}}}}}};
    standin::print_json(doc);
    return 0;
  }
  std::printf("Worker mode: %s\nOpted in: 2 vaults\nTasks today: 1 of 5\nTurned on: automatically on connect\n",
              mode.c_str());
  return 0;
}

std::optional<int> task_verbs(const std::vector<std::string>& args, const Json& s) {
  std::vector<std::string> w = args;
  bool cloud = false;
  // Signed out, the status is main's "not connected" answer.
  const bool status = w.size() >= 2 && w[0] == "cloud" && w[1] == "status" &&
                      !standin::load_state().value("cloud_signed_out", false);
  if (status && std::find(w.begin(), w.end(), "--json") != w.end())
    if (const Json* p = cloud_project(s, folder_key())) return cloud_status(s, *p);
  if (status && w.size() == 2)
    if (const Json* p = cloud_project(s, folder_key())) return human_cloud_status(*p);
  if (w.size() >= 2 && w[0] == "cloud" && (w[1] == "tasks" || w[1] == "link" || w[1] == "worker")) {
    if (w[1] == "link") {
      if (std::find(w.begin(), w.end(), "--bring-local") == w.end()) return std::nullopt;
      if (auto e = scripted(args, s)) return play(*e);
      return bring(w, s);
    }
    if (w[1] == "worker") {
      if (w.size() < 3 || (w[2] != "status" && w[2] != "resume")) return std::nullopt;
      if (auto e = scripted(args, s)) return play(*e);
      return worker(w, s);
    }
    cloud = true;
    w.erase(w.begin());
  }
  if (w.size() < 2 || w[0] != "tasks") return std::nullopt;
  if (auto e = scripted(args, s)) return play(*e);
  const std::string& verb = w[1];
  if (verb == "list") return list(w, s, cloud);
  if (verb == "propose") return propose(w);
  if (verb == "show") return show(w, s);
  if (verb == "priority" || (!cloud && (verb == "decide" || verb == "verify" || verb == "stop"))) return change(w, 1);
  std::fprintf(stderr, "error: unrecognized subcommand '%s'\n", verb.c_str());
  return 2;
}

// The daemon's "tasks.list" (?project_root=F) and "tasks.task"
// (/v1/local/tasks/N?project_root=F) routes answer from the same store.
std::optional<standin::RouteAnswer> task_read_routes(const std::string& kind, const std::string&,
                                                     const std::string& path, const Json& query, const Json& s) {
  if (kind != "tasks.list" && kind != "tasks.task") return std::nullopt;
  const std::string folder = query.is_object() ? query.value("project_root", "") : "";
  standin::log_line({{"route", kind}, {"path", path}, {"project_root", folder}});
  if (kind == "tasks.list") return standin::RouteAnswer{200, list_doc(folder, s, true, false).dump()};
  const std::string number = path.substr(path.rfind('/') + 1);
  long long n = -1;
  try {
    n = std::stoll(number);
  } catch (...) {
  }
  if (auto doc = show_doc(folder, n, s)) return standin::RouteAnswer{200, doc->dump()};
  return standin::RouteAnswer{404, not_found_doc().dump()};
}

standin::StandinVerbs reg(&task_verbs);
standin::StandinRoutes routes(&task_read_routes);

}  // namespace standin_tasks
