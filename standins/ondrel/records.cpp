// Session records of the stand-in: the activity list of a session and the
// archive of full tool outputs that shortened results name.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "standin.hpp"

namespace standin_records {

using standin::Json;

// "activity list --json --session ID --limit N [--since T] [--kind K]…":
// the scenario's "activity_out" (printed as it is) or an activity.list
// document of "activity_events", with "activity_err" and "activity_exit".
int activity_list(const std::vector<std::string>& args, const Json& s) {
  Json kinds = Json::array();
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--kind") kinds.push_back(args[i + 1]);
  standin::log_line(Json{{"activity",
                          {{"session", standin::arg_after(args, "--session")},
                           {"limit", standin::arg_after(args, "--limit")},
                           {"since", standin::arg_after(args, "--since")},
                           {"kinds", kinds}}}});
  if (auto err = standin::sc<std::string>(s, "activity_err", ""); !err.empty())
    std::fprintf(stderr, "%s\n", err.c_str());
  if (auto it = s.find("activity_out"); it != s.end() && it->is_string()) {
    std::printf("%s", it->get<std::string>().c_str());
  } else if (!standin::sc<bool>(s, "activity_silent", false)) {
    Json events = s.contains("activity_events") ? s["activity_events"] : Json::array();
    standin::print_json(Json{{"kind", "activity.list"},
                             {"session", standin::arg_after(args, "--session")},
                             {"events", events},
                             {"total", events.is_array() ? events.size() : 0},
                             {"truncated", false},
                             {"via", "cli"}});
  }
  return standin::sc<int>(s, "activity_exit", 0);
}

// "archive put ID": standard input becomes <data>/archives/<ID[0:2]>/<ID>.txt,
// as the tool keeps the full output of a call it shortened; its path is
// printed.
int archive_put(const std::string& id) {
  if (id.size() < 4) {
    std::fprintf(stderr, "error: archive id too short\n");
    return 2;
  }
  const std::string root = standin::data_folder() + "/archives";
  const std::string shard = root + "/" + id.substr(0, 2);
  ::mkdir(standin::data_folder().c_str(), 0700);
  ::mkdir(root.c_str(), 0700);
  ::mkdir(shard.c_str(), 0700);
  const std::string path = shard + "/" + id + ".txt";
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
  standin::log_line(Json{{"archive", id}, {"bytes", input.size()}});
  std::printf("%s\n", path.c_str());
  return 0;
}

std::optional<int> records_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() >= 2 && args[0] == "activity" && args[1] == "list") return activity_list(args, s);
  if (args.size() >= 3 && args[0] == "archive" && args[1] == "put") return archive_put(args[2]);
  return std::nullopt;
}

static standin::StandinVerbs reg(&records_verbs);

}  // namespace standin_records
