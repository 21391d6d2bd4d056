// The companion's knowledge store: one list of facts per project root, kept
// in <data>/standin-knowledge.json ({root: {"facts": [...], "edges": [...]}}),
// seeded from the scenario's "knowledge_seed" ({root: [facts]}) while the file
// does not exist. A stored fact is in the export shape ("value", "category",
// "key", "status", "changed_at", "created_at", "source_session",
// "imported_from", "valid_until", "id", …); its list shape is derived from
// it, with the fact's own "list" object laid over the derived keys.
//
// Command line: `knowledge export --format json`, `knowledge list --json
// [--project-root R] [--limit N] [--category C] [--query Q]`, `knowledge
// remember --category C --key K --value V [--status S]`, `knowledge remove
// --category C --key K`. Daemon routes (kinds): "knowledge.list" (GET),
// "knowledge.remembered", "knowledge.edited", "knowledge.related" and
// "knowledge.removed" (POST), all on the same store.
//
// Scenario switches: "knowledge_withheld" {message, max_limit}: a list read
// without a category and with a limit above max_limit (default 0) answers
// the error "withheld"; "knowledge_old": the tool predates the list and
// remove verbs (prints a usage text, exit 2); "knowledge_forbidden": the
// change routes answer the error "forbidden".
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "standin.hpp"

namespace standin_knowledge {

using standin::Json;

// Held from load_store to save_store, so that two changes in one process cannot overwrite each
// other. It is not recursive: list_doc, remember_fact, remove_fact and has_fact take it themselves
// and must not be called while it is held. load_store, save_store and project do not lock and rely
// on the caller.
std::mutex g_mu;

std::string store_path() { return standin::data_folder() + "/standin-knowledge.json"; }

// The seed is used while the file cannot be opened and is not written by reading. The first change
// saves the seeded facts along with its own; from then on the file decides and the seed is
// ignored.
Json load_store(const Json& s) {
  std::ifstream in(store_path());
  if (!in) {
    Json seeded = Json::object();
    if (auto seed = s.find("knowledge_seed"); seed != s.end() && seed->is_object())
      for (const auto& [root, facts] : seed->items()) seeded[root] = {{"facts", facts}, {"edges", Json::array()}};
    return seeded;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Broken text gives a discarded value, so the store reads as empty and not as the seed.
  Json j = Json::parse(text, nullptr, false);
  return j.is_object() ? j : Json::object();
}

void save_store(const Json& store) {
  // Written beside the store and renamed over it, so a reader meets a complete old or new file.
  // The block closes the stream before the rename.
  const std::string tmp = store_path() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << store.dump();
  }
  std::rename(tmp.c_str(), store_path().c_str());
}

// Creates the entry when it is absent or not an object. The reference points into the caller's
// store, so it is valid as long as that object lives, and changes through it reach the disk with
// save_store.
Json& project(Json& store, const std::string& root) {
  if (!store.contains(root) || !store[root].is_object())
    store[root] = {{"facts", Json::array()}, {"edges", Json::array()}};
  return store[root];
}

std::string str(const Json& f, const char* k) {
  return f.is_object() && f.contains(k) && f[k].is_string() ? f[k].get<std::string>() : "";
}

// A fact without an id of its own is named by its place: category "build" and key "cmd" give
// "build/cmd". Its identity therefore moves when one of the two is edited.
std::string fact_id(const Json& f) {
  std::string id = str(f, "id");
  return id.empty() ? str(f, "category") + "/" + str(f, "key") : id;
}

// Automatic capture notes: auto: names, auto-capture, and file-read findings.
bool is_noise(const Json& f) {
  // rfind with position 0 can match at the very start alone, which makes it a prefix test.
  if (str(f, "category").rfind("auto:", 0) == 0 || str(f, "key").rfind("auto:", 0) == 0 ||
      str(f, "source_session") == "auto-capture")
    return true;
  // The phrases below count in the category "finding" alone: "Read main.cpp" is noise there, but
  // is kept under "decision".
  if (str(f, "category") != "finding") return false;
  const std::string v = str(f, "value");
  for (const char* p : {"Read ", "Modified ", "Edited ", "Wrote ", "Created ", "Opened "})
    if (v.rfind(p, 0) == 0) return true;
  return false;
}

// A fact that was not changed since it was made is dated by its creation; with neither field the
// date is empty.
std::string updated_of(const Json& f) {
  std::string u = str(f, "changed_at");
  return u.empty() ? str(f, "created_at") : u;
}

Json list_item(const Json& f) {
  Json item = {{"id", fact_id(f)},
               {"category", str(f, "category")},
               {"key", str(f, "key")},
               {"text", str(f, "value")},
               {"updated", updated_of(f)}};
  // Two stored statuses show in the list, "assumption" under the name "provisional". With another
  // status the item has no "status" key unless the overlay below adds one.
  std::string status = str(f, "status");
  if (status == "verified") item["status"] = "verified";
  else if (status == "assumption") item["status"] = "provisional";
  std::string from = str(f, "imported_from");
  // The prefix has 12 characters, so "cloud-vault:ab" gives the ref "ab". An import wins over a
  // session when a fact carries both.
  if (from.rfind("cloud-vault:", 0) == 0) item["source"] = {{"kind", "vault"}, {"ref", from.substr(12)}};
  else if (!str(f, "source_session").empty()) item["source"] = {{"kind", "session"}, {"ref", str(f, "source_session")}};
  // Laid on last, so it can replace a derived key, even "updated", by which list_doc sorts.
  if (auto over = f.find("list"); over != f.end() && over->is_object())
    for (const auto& [k, v] : over->items()) item[k] = v;
  return item;
}

Json export_fact(const Json& f) {
  // Works on a copy: "list" shapes the list answer and is not part of an export.
  Json out = f;
  out.erase("list");
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Json error_doc(const std::string& code, const std::string& message) {
  return {{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", code}, {"message", message}}}};
}

// The list answer, or the withheld error.
Json list_doc(const Json& s, const std::string& root, long limit, const std::string& category,
              const std::string& query) {
  // Decided from the request and the scenario, before the store is read. With max_limit 50 and no
  // category, a limit of 100 is withheld and 50 passes; naming a category lifts the block.
  if (auto w = s.find("knowledge_withheld");
      w != s.end() && w->is_object() && category.empty() && limit > w->value("max_limit", 0L))
    return error_doc("withheld", w->value("message", "withheld by the gateway"));
  std::lock_guard lk(g_mu);
  Json store = load_store(s);
  Json facts = store.contains(root) ? store[root].value("facts", Json::array()) : Json::array();
  std::vector<Json> kept;
  long noise = 0;
  for (const auto& f : facts) {
    // Counted ahead of the category and query filters, so "excluded_noise" covers the whole
    // project even in a filtered read.
    if (is_noise(f)) {
      ++noise;
      continue;
    }
    if (!category.empty() && str(f, "category") != category) continue;
    // The query matches without regard to case in the value or the key, which are joined by a
    // space.
    if (!query.empty() && lower(str(f, "value") + " " + str(f, "key")).find(lower(query)) == std::string::npos)
      continue;
    kept.push_back(list_item(f));
  }
  // Compares dates as text, latest first, which is right for dates in one sortable format. Items
  // with an empty date go last, and ties keep their store order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Json& a, const Json& b) { return str(a, "updated") > str(b, "updated"); });
  // Taken before the cut: five matches with a limit of 2 give total 5, truncated true and two
  // facts. A negative limit cuts nothing.
  const size_t total = kept.size();
  const bool truncated = limit >= 0 && kept.size() > static_cast<size_t>(limit);
  if (truncated) kept.resize(static_cast<size_t>(limit));
  return {{"contract", "local-read/1"},
          {"kind", "knowledge.list"},
          {"project_root", root},
          {"facts", kept},
          {"total", total},
          {"truncated", truncated},
          {"excluded_noise", noise}};
}

// Removes the fact named "<category>/<key>" or by its id; whether it was there.
bool remove_fact(const Json& s, const std::string& root, const std::string& id) {
  std::lock_guard lk(g_mu);
  Json store = load_store(s);
  Json& p = project(store, root);
  Json kept = Json::array();
  bool found = false;
  // Either name matches, so a fact with its own id can also be removed by category and key, which
  // is what the command line passes.
  for (const auto& f : p["facts"])
    if (fact_id(f) == id || str(f, "category") + "/" + str(f, "key") == id) found = true;
    else kept.push_back(f);
  p["facts"] = kept;
  // Saved even when nothing matched, which also turns a seeded store into a file.
  save_store(store);
  return found;
}

Json remember_fact(const Json& s, const std::string& root, Json fact) {
  std::lock_guard lk(g_mu);
  Json store = load_store(s);
  Json& p = project(store, root);
  Json kept = Json::array();
  // Replaces and does not merge: the old fact with this id is dropped along with fields the new
  // one lacks, and the new one goes to the end of the list.
  for (const auto& f : p["facts"])
    if (fact_id(f) != fact_id(fact)) kept.push_back(f);
  kept.push_back(fact);
  p["facts"] = kept;
  save_store(store);
  return fact;
}

bool has_fact(const Json& s, const std::string& root, const std::string& id) {
  std::lock_guard lk(g_mu);
  Json store = load_store(s);
  if (!store.contains(root)) return false;
  for (const auto& f : store[root].value("facts", Json::array()))
    if (fact_id(f) == id) return true;
  return false;
}

// The flag wins over the environment, and the environment over the working directory. The root
// stays empty if getcwd fails too.
std::string root_of(const std::vector<std::string>& args) {
  std::string root = standin::arg_after(args, "--project-root");
  if (root.empty() && std::getenv("ONDREL_PROJECT_ROOT")) root = std::getenv("ONDREL_PROJECT_ROOT");
  if (root.empty()) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) root = cwd;
  }
  return root;
}

std::optional<int> knowledge_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() < 2 || args[0] != "knowledge") return std::nullopt;
  const std::string& verb = args[1];
  // The logbook's scripted export keeps its own answer.
  if (verb == "export" && (s.contains("knowledge_facts") || s.contains("knowledge_export_fail"))) return std::nullopt;
  const std::string root = root_of(args);
  // Stands before the verbs, so list and remove fail with the usage text while export and remember
  // go on working.
  if (standin::sc<bool>(s, "knowledge_old", false) && (verb == "list" || verb == "remove")) {
    std::fprintf(stderr, "Usage: ondrel knowledge <export|remember> [options]\n");
    return 2;
  }
  if (verb == "export") {
    Json facts = Json::array();
    {
      std::lock_guard lk(g_mu);
      Json store = load_store(s);
      if (store.contains(root))
        for (const auto& f : store[root].value("facts", Json::array())) facts.push_back(export_fact(f));
    }
    // An empty project gets a plain sentence and exit code 0, so a reader of the export cannot
    // count on JSON.
    if (facts.empty()) {
      std::printf("No knowledge stored for this project yet.\n");
      return 0;
    }
    standin::print_json({{"project_root", root}, {"facts", facts}});
    return 0;
  }
  if (verb == "list") {
    std::string limit = standin::arg_after(args, "--limit");
    // Without --limit the list stops at 1000. Text that is not a number becomes 0 through atol,
    // which returns no facts but still gives the total.
    standin::print_json(list_doc(s, root, limit.empty() ? 1000 : std::atol(limit.c_str()),
                                 standin::arg_after(args, "--category"), standin::arg_after(args, "--query")));
    return 0;
  }
  if (verb == "remember") {
    Json fact = {{"category", standin::arg_after(args, "--category")},
                 {"key", standin::arg_after(args, "--key")},
                 {"value", standin::arg_after(args, "--value")}};
    // Left out when empty, so the stored fact has no blank status.
    if (auto st = standin::arg_after(args, "--status"); !st.empty()) fact["status"] = st;
    remember_fact(s, root, fact);
    std::printf("Remembered [%s] %s\n", str(fact, "category").c_str(), str(fact, "key").c_str());
    return 0;
  }
  if (verb == "remove") {
    const std::string name = standin::arg_after(args, "--category") + "/" + standin::arg_after(args, "--key");
    // A fact that was not there changes the sentence but not the exit code.
    if (remove_fact(s, root, name)) std::printf("Removed %s.\n", name.c_str());
    else std::printf("%s was not there.\n", name.c_str());
    return 0;
  }
  return standin::unknown("knowledge " + verb);
}

std::optional<standin::RouteAnswer> knowledge_routes(const std::string& kind, const std::string& method,
                                                     const std::string& /*path*/, const Json& body, const Json& s) {
  // Kinds outside "knowledge." get an empty optional, as do those with a scripted body just below.
  if (kind.rfind("knowledge.", 0) != 0) return std::nullopt;
  // A body the scenario scripts for the kind ("route_bodies") wins.
  if (auto rb = s.find("route_bodies"); rb != s.end() && rb->is_object() && rb->contains(kind)) return std::nullopt;
  const std::string root = body.is_object() ? body.value("project_root", "") : "";
  if (kind == "knowledge.list" && method == "GET") {
    // Parameters of the list arrive as strings in the body, the limit too, hence the same
    // conversion as on the command line.
    auto q = [&](const char* k) { return body.is_object() ? body.value(k, "") : std::string(); };
    Json doc = list_doc(s, root, q("limit").empty() ? 1000 : std::atol(q("limit").c_str()), q("category"), q("query"));
    // The one error list_doc returns is the withheld one, and it goes out as 409.
    return standin::RouteAnswer{doc["kind"] == "error" ? 409 : 200, doc.dump()};
  }
  // From here on the routes change the store. The forbidden switch is tested before the root, so a
  // request without a project still gets 403 and not 400.
  if (method != "POST") return std::nullopt;
  if (standin::sc<bool>(s, "knowledge_forbidden", false))
    return standin::RouteAnswer{403, error_doc("forbidden", "Changing knowledge is not allowed here.").dump()};
  if (root.empty()) return standin::RouteAnswer{400, error_doc("no_project", "No project root.").dump()};
  if (kind == "knowledge.removed") {
    const std::string id = body.value("id", "");
    // Removing an unknown id is no error: the answer is 200 with "removed" false.
    const bool removed = remove_fact(s, root, id);
    return standin::RouteAnswer{
        200, Json{{"contract", "local-read/1"}, {"kind", kind}, {"id", id}, {"removed", removed}}.dump()};
  }
  if (kind == "knowledge.remembered" || kind == "knowledge.edited") {
    Json fact = body;
    bool created = false;
    fact.erase("project_root");
    // The list shape calls the content "text" and the store calls it "value", so a body in list
    // shape is translated. If both are present, they are left as they are.
    if (fact.contains("text") && !fact.contains("value")) fact["value"] = fact["text"], fact.erase("text");
    if (kind == "knowledge.edited") {
      // Locks here because the search, the merge and the save have to be one step; remember_fact
      // would lock again and replace the whole fact.
      std::lock_guard lk(g_mu);
      Json store = load_store(s);
      bool found = false;
      for (auto& f : project(store, root)["facts"])
        if (fact_id(f) == body.value("id", "")) {
          // Merges: fields the body lacks keep their stored values. The id is skipped, so a fact
          // named by "category/key" does not gain a fixed id from the request.
          for (const auto& [k, v] : fact.items())
            if (k != "id") f[k] = v;
          // The answer below is built from the merged fact, not from the partial body.
          fact = f;
          found = true;
        }
      // Returns before the save, so a project that was created in memory for the search is not
      // written.
      if (!found) return standin::RouteAnswer{404, error_doc("not_found", "No such entry.").dump()};
      save_store(store);
    } else {
      // Asked before the write, since afterwards the fact is there in either case.
      created = !has_fact(s, root, fact_id(fact));
      remember_fact(s, root, fact);
    }
    Json answer = {{"contract", "local-read/1"}, {"kind", kind}, {"fact", list_item(fact)}};
    if (kind == "knowledge.remembered") answer["created"] = created;
    return standin::RouteAnswer{200, answer.dump()};
  }
  if (kind == "knowledge.related") {
    Json edge = {
        {"from", body.value("from", "")}, {"to", body.value("to", "")}, {"relation", body.value("relation", "")}};
    std::lock_guard lk(g_mu);
    Json store = load_store(s);
    // A stored project without "edges" yields null here; it iterates as empty, and push_back turns
    // it into an array.
    Json& edges = project(store, root)["edges"];
    // Compares from, to and relation together, so a repeated edge is not stored twice and answers
    // created false. The same pair the other way round is a new edge.
    const bool created = std::find(edges.begin(), edges.end(), edge) == edges.end();
    if (created) edges.push_back(edge);
    save_store(store);
    Json said = edge;
    said["created"] = created;
    return standin::RouteAnswer{200, Json{{"contract", "local-read/1"}, {"kind", kind}, {"edge", said}}.dump()};
  }
  return std::nullopt;
}

standin::StandinVerbs verbs_reg(&knowledge_verbs);
}  // namespace standin_knowledge

namespace standin {

namespace kn = standin_knowledge;

bool knowledge_remember(const Json& s, const std::string& root, const Json& fact) {
  // The check has to come before the write, after which the fact would be found in either case.
  // Each call takes the lock itself, so none is held here.
  const bool existed = kn::has_fact(s, root, kn::fact_id(fact));
  kn::remember_fact(s, root, fact);
  return existed;
}
bool knowledge_remove(const Json& s, const std::string& root, const std::string& id) {
  return kn::remove_fact(s, root, id);
}
// Returns a copy made under the lock, so the caller can walk it freely, and changes to it do not
// reach the store. An unknown root gives empty lists and is not created.
Json knowledge_project(const Json& s, const std::string& root) {
  std::lock_guard lk(kn::g_mu);
  Json store = kn::load_store(s);
  return store.contains(root) ? store[root] : Json{{"facts", Json::array()}, {"edges", Json::array()}};
}

}  // namespace standin

namespace standin_knowledge {
standin::StandinRoutes routes_reg(&knowledge_routes);

}  // namespace standin_knowledge
