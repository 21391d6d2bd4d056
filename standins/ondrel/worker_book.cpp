// The worker book and the retirement of cloud workers:
//   cloud --help             a usage text that names "cloud worker retire
//                            <id>" unless the scenario's "no_worker_retire"
//                            is set (an older tool).
//   cloud worker retire ID   removes ID from the book cloud/workers.json and
//                            prints "Retired ID"; an ID not in the book, or
//                            listed in the scenario's "retire_refuse", fails
//                            with "error: cannot retire ID" (status 1).
// The book is looked for in the data folder (ONDREL_DATA_DIR, else
// ~/.ondrel), then in ~/.local/share/ondrel; every retire is logged.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "standin.hpp"

namespace standin_worker_book {

namespace fs = std::filesystem;
using standin::Json;

fs::path book_path() {
  fs::path first = fs::path(standin::data_folder()) / "cloud" / "workers.json";
  if (fs::exists(first)) return first;
  const char* home = std::getenv("HOME");
  if (home) {
    fs::path second = fs::path(home) / ".local/share/ondrel/cloud/workers.json";
    if (fs::exists(second)) return second;
  }
  return first;
}

int retire(const std::string& id, const Json& s) {
  standin::log_line(Json{{"cmd", "cloud worker retire"}, {"id", id}});
  if (standin::listed(s, "retire_refuse", id)) {
    std::fprintf(stderr, "error: cannot retire %s\n", id.c_str());
    return 1;
  }
  const fs::path path = book_path();
  std::ifstream in(path);
  Json book = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  bool found = false;
  if (book.is_object() && book.contains("workers") && book["workers"].is_array()) {
    Json kept = Json::array();
    for (const auto& w : book["workers"]) {
      if (w.is_object() && w.value("worker_id", "") == id) found = true;
      else kept.push_back(w);
    }
    book["workers"] = kept;
  }
  if (!found) {
    std::fprintf(stderr, "error: cannot retire %s\n", id.c_str());
    return 1;
  }
  const fs::path tmp = path.string() + ".standin-tmp";
  std::ofstream(tmp) << book.dump();
  fs::rename(tmp, path);
  std::printf("Retired %s\n", id.c_str());
  return 0;
}

std::optional<int> worker_book_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() == 2 && args[0] == "cloud" && args[1] == "--help") {
    std::printf("Usage: ondrel cloud <command>\n\nCommands:\n  status\n  worker status\n");
    if (!standin::sc<bool>(s, "no_worker_retire", false)) std::printf("  cloud worker retire <id>\n");
    return 0;
  }
  if (args.size() == 4 && args[0] == "cloud" && args[1] == "worker" && args[2] == "retire") return retire(args[3], s);
  return std::nullopt;
}

standin::StandinVerbs reg(&worker_book_verbs);

}  // namespace standin_worker_book
