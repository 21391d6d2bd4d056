#include "features/plugins/records.hpp"

#include <sys/stat.h>

#include "base/json_store.hpp"
#include "features/plugins/config.hpp"
#include "features/plugins/edit.hpp"

namespace ondrel::plugins {

namespace fs = std::filesystem;

namespace {

bool has_key(const Json& v, std::string_view key) {
  if (!v.is_object()) return false;
  auto it = v.find("key");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == key;
}

}  // namespace

std::string server_record_key(std::string_view agent, std::string_view scope, const std::optional<fs::path>& folder,
                              std::string_view name) {
  std::string f;
  if (folder && scope != "user" && scope != "app" && scope != "roles") f = folder_text(*folder);
  std::string key(agent);
  for (std::string_view part : {scope, std::string_view(f), name}) {
    key += '\x1f';
    key += part;
  }
  return key;
}

// A settings record list: a JSON list. A link at the name is read through,
// as the write replaces the file it leads to. Reading writes nothing: a
// list that does not read stays where it is and reads as empty.
constexpr JsonStoreRules kRecordListStore{.max_bytes = kSettingsLimit, .follow_link = true, .keep_damaged = true};

std::vector<Json> read_record_list(const fs::path& path) {
  auto list = load_json_store(path, kRecordListStore,
                              [](const StoredJson& stored) -> std::expected<std::vector<Json>, std::string> {
                                if (!stored.value.is_array()) return std::unexpected(std::string("not a list"));
                                return std::vector<Json>(stored.value.begin(), stored.value.end());
                              });
  return list ? std::move(*list) : std::vector<Json>{};
}

std::expected<void, Failure> write_record_list(const fs::path& path, const std::vector<Json>& values) {
  Json arr = Json::array();
  for (const auto& v : values) arr.push_back(v);
  const std::string text = json::dump(arr, 2) + "\n";
  // A list over the reading cap would read back as empty, and a turned-off
  // server's entry lives only here.
  if (text.size() > kRecordListStore.max_bytes)
    return std::unexpected(path.filename().string() + " would be larger than 64 MB.");
  TRY(replace_file_atomically(path, text, [] { return std::expected<bool, std::string>(true); }));
  ::chmod(path.c_str(), 0600);
  return {};
}

const Json* find_record(const std::vector<Json>& values, std::string_view key) {
  for (const auto& v : values)
    if (has_key(v, key)) return &v;
  return nullptr;
}

std::vector<Json> drop_records(const std::vector<Json>& values, std::string_view key, bool* dropped) {
  std::vector<Json> out;
  for (const auto& v : values)
    if (!has_key(v, key)) out.push_back(v);
  if (dropped) *dropped = out.size() != values.size();
  return out;
}

std::mutex& plugins_lock() {
  static std::mutex m;
  return m;
}

}  // namespace ondrel::plugins
