/*
 * Keeps a bounded list of conversation and host pairs, cached in memory and mirrored to a JSON
 * file. Both the recording and the asking functions take the one mutex and go through the cached
 * list, which is filled from disk at the first use for a data folder. A change is made in memory
 * first and then written out whole, so a lookup afterwards sees it even when the write failed.
 */
#include "features/remote/host_conversations.hpp"

#include <algorithm>
#include <expected>
#include <mutex>
#include <optional>

#include "base/json_store.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "host-conversations.json";
constexpr JsonStoreRules kStore{.max_bytes = 4u << 20};

std::expected<HostConversations, std::string> parse_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(std::string("host-conversations.json is not a list"));
  HostConversations out;
  for (const auto& e : v) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string())
      return std::unexpected(std::string("host-conversations.json holds an entry that is not [conversation, host]"));
    out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  return out;
}

struct Loaded {
  fs::path data_dir;
  HostConversations list;
};

std::mutex g_mu;
std::optional<Loaded> g_loaded;

// The caller must hold g_mu, also for as long as it uses the returned reference. Another data
// folder than the cached one replaces the list, so only one folder's list is in memory at a time.
HostConversations& loaded(const fs::path& data_dir) {
  if (!g_loaded || g_loaded->data_dir != data_dir) g_loaded = Loaded{data_dir, read_host_conversations(data_dir)};
  return g_loaded->list;
}

}  // namespace

HostConversations read_host_conversations(const fs::path& data_dir) {
  return load_json_store(data_dir / kFile, kStore, [](const StoredJson& s) { return parse_list(s.value); })
      .value_or(HostConversations{});
}

void remember_host_conversation(const fs::path& data_dir, const std::string& alias, const std::string& conversation) {
  if (data_dir.empty() || alias.empty() || conversation.empty()) return;
  std::lock_guard lk(g_mu);
  auto& list = loaded(data_dir);
  auto same = std::ranges::find(list, std::pair{conversation, alias});
  // The pair is already the newest, so neither the order nor the file would change and the write
  // is saved.
  if (same != list.end() && same + 1 == list.end()) return;
  if (same != list.end()) list.erase(same);
  list.emplace_back(conversation, alias);
  // Index 0 is the oldest entry: with 4001 entries the first one is erased and 4000 remain.
  if (list.size() > kHostConversationsMax)
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kHostConversationsMax));
  Json j = Json::array();
  for (const auto& [c, a] : list) j.push_back(Json::array({c, a}));
  (void)write_json_store(data_dir / kFile, j.dump(), kStore);
}

bool started_host_conversation(const fs::path& data_dir, std::string_view alias, std::string_view conversation) {
  if (data_dir.empty()) return false;
  std::lock_guard lk(g_mu);
  const auto& list = loaded(data_dir);
  return std::ranges::any_of(list, [&](const auto& e) { return e.first == conversation && e.second == alias; });
}

void reset_host_conversations() {
  std::lock_guard lk(g_mu);
  g_loaded.reset();
}

}  // namespace ondrel
