// What the stand-in's verb files share with its main program: the scenario,
// the switch state, the log and a few argument helpers. A verb file defines
// a handler and registers it with `StandinVerbs`; main asks every registered
// handler before its own commands, so a new group of verbs is one new file.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

using Json = nlohmann::ordered_json;

// The stand-in's data folder (ONDREL_DATA_DIR, else ~/.ondrel).
const std::string& data_folder();
// <data>/standin-scenario.json: what this test wants the stand-in to answer.
Json scenario();
// <data>/standin-state.json: what switches changed, written whole.
Json load_state();
void save_state(const Json& state);
// One line in <data>/standin.log.
void log_line(const Json& entry);

std::string arg_after(const std::vector<std::string>& args, const char* flag);
bool listed(const Json& s, const char* key, const std::string& value);
// "error: unknown command '<cmd>'" on standard error; exit status 2.
int unknown(const std::string& cmd);
void print_json(const Json& j);

template <class T>
T sc(const Json& s, const char* key, T fallback) {
  auto it = s.find(key);
  if (it == s.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (...) {
    return fallback;
  }
}

// A group of verbs: the exit status when `args` is one of its commands,
// nothing when it is not.
// Groups are asked in the order of their files' names (and within a file in
// the order they are registered), whatever order the program's units start
// in: where two groups know one command, the same one answers every time.
using VerbHandler = std::optional<int> (*)(const std::vector<std::string>& args, const Json& scenario);
std::vector<VerbHandler>& verb_groups();
void add_verb_group(VerbHandler handler, const char* file);
struct StandinVerbs {
  explicit StandinVerbs(VerbHandler handler, std::source_location where = std::source_location::current()) {
    add_verb_group(handler, where.file_name());
  }
};

// A group of daemon routes: the answer when the request is one of its
// routes (matched by the scenario's route kinds), nothing when it is not.
struct RouteAnswer {
  int status = 200;
  std::string body;
};
using RouteHandler = std::optional<RouteAnswer> (*)(const std::string& kind, const std::string& method,
                                                    const std::string& path, const Json& body, const Json& scenario);
std::vector<RouteHandler>& route_groups();
void add_route_group(RouteHandler handler, const char* file);
struct StandinRoutes {
  explicit StandinRoutes(RouteHandler handler, std::source_location where = std::source_location::current()) {
    add_route_group(handler, where.file_name());
  }
};

}  // namespace standin
