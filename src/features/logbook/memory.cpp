#include "features/logbook/memory.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel::logbook {

namespace {

constexpr auto kCacheFor = std::chrono::minutes(5);
constexpr size_t kFactLimit = 500;

struct CachedListing {
  std::string folder;
  std::chrono::steady_clock::time_point at;
  Json answer;
};

std::mutex g_cache_mu;
std::optional<CachedListing> g_cache;

Json failed(std::string reason) { return Json{{"ok", false}, {"reason", std::move(reason)}, {"facts", Json::array()}}; }

// The facts of a daemon or command-line answer: its "facts" (or "items")
// array, or the answer itself when it is one.
std::optional<Json> facts_of(const Json& doc) {
  if (doc.is_array()) return doc;
  if (!doc.is_object()) return std::nullopt;
  for (const char* key : {"facts", "items"})
    if (auto it = doc.find(key); it != doc.end() && it->is_array()) return *it;
  return std::nullopt;
}

Json read_listing(const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return failed("folder not found");

  auto got = service_get("knowledge.list", std::nullopt,
                         {{"project_root", folder}, {"limit", std::to_string(kFactLimit)}}, kPostReadLimit);
  if (got.kind == GetOutcome::Kind::Answered) {
    if (auto doc = json::parse(got.answer.text)) {
      if (doc->is_object())
        if (auto err = doc->find("error"); err != doc->end()) {
          std::string message = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                                    ? (*err)["message"].get<std::string>()
                                : err->is_string() ? err->get<std::string>()
                                                   : "Ondrel reported an error.";
          return failed(text::first_chars(message, 240));
        }
      if (auto facts = facts_of(*doc)) return Json{{"ok", true}, {"reason", nullptr}, {"facts", *facts}};
    }
  }

  auto run = run_ondrel_cli({"knowledge", "export", "--format", "json"}, folder, std::nullopt,
                            std::chrono::seconds(30));
  if (!run) return failed(run.error().sentence);
  if (!run->success)
    return failed(run->stderr_bytes.empty() ? "Ondrel reported an error." : cli_failure_text(run->stderr_bytes));
  auto doc = json::parse(text::trim(run->stdout_bytes));
  if (!doc) {
    if (auto obj = json_object_in_output(run->stdout_bytes)) doc = *obj;
  }
  if (doc)
    if (auto facts = facts_of(*doc)) return Json{{"ok", true}, {"reason", nullptr}, {"facts", *facts}};
  return failed("Ondrel reported an error.");
}

}  // namespace

Json list_knowledge(const std::string& folder, bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force) {
    std::lock_guard lock(g_cache_mu);
    if (g_cache && g_cache->folder == folder && now - g_cache->at < kCacheFor) return g_cache->answer;
  }
  Json answer = read_listing(folder);
  if (answer.value("ok", false)) {
    std::lock_guard lock(g_cache_mu);
    g_cache = CachedListing{folder, now, answer};
  }
  return answer;
}

Json memory_from_listing(const Json& listing) {
  Json out = Json::object();
  auto copy = [&](const char* key) {
    auto it = listing.is_object() ? listing.find(key) : listing.end();
    out[key] = it != listing.end() ? *it : Json(nullptr);
  };
  copy("ok");
  copy("reason");
  Json facts = Json::array();
  if (listing.is_object())
    if (auto it = listing.find("facts"); it != listing.end() && it->is_array()) facts = *it;
  for (auto [word, key] : {std::pair{"episode", "episodes"}, {"procedure", "procedures"}, {"gotcha", "gotchas"}}) {
    Json group = Json::array();
    for (const auto& f : facts)
      if (f.is_object())
        if (auto c = f.find("category"); c != f.end() && c->is_string() && *c == word) group.push_back(f);
    out[key] = std::move(group);
  }
  return out;
}

Json logbook_memory_view(const std::string& queen_dir, bool force) {
  return memory_from_listing(list_knowledge(queen_dir, force));
}

}  // namespace ondrel::logbook
