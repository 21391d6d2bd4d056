#include "features/access/model_access.hpp"

#include <atomic>
#include <exception>
#include <set>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "base/json_store.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

// A store file is a few hundred bytes; anything far larger is not one. A
// damaged file reads as the empty store and stays where it is, unreported,
// until the next change replaces it whole. A temporary file left by a
// failed rename stays too; the next save replaces it.
constexpr JsonStoreRules kStore{
    .max_bytes = 1u << 20,
    .flush = JsonStoreFlush::none,
    .temp_kept_when_rename_fails = true,
    .keep_damaged = true,
};

bool read_string_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Any Unicode white space (the ASCII separators U+001C..U+001F are not).
bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (text::is_unicode_space(text::next_code_point(s, i))) return true;
  return false;
}

bool top_member_repeated(std::string_view text) {
  std::set<std::string> seen;
  bool repeated = false;
  try {
    // Parsed for the callback's sake; the document itself is not needed.
    const auto ignored = nlohmann::json::parse(
        text,
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
              !seen.insert(parsed.get<std::string>()).second)
            repeated = true;
          return true;
        },
        false);
    (void)ignored;
  } catch (const std::exception&) {
    return true;
  }
  return repeated;
}

std::mutex g_lock_mu;
std::atomic<bool> g_poisoned{false};

}  // namespace

std::filesystem::path model_access_path(const std::filesystem::path& data_dir) {
  return data_dir / "model-access.json";
}

std::optional<ModelAccessStore> parse_model_access(std::string_view text) {
  // The JSON parser skips a leading byte-order mark; a file that starts with
  // one is not JSON, so it reads as the empty store.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  bool repeats = false;
  auto doc = json::parse(text, &repeats);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A member of the top object given twice makes the file unreadable; an
  // agent given twice in "map" keeps its last value.
  if (repeats && top_member_repeated(text)) return std::nullopt;
  ModelAccessStore s;
  if (auto k = doc->find("keys"); k != doc->end() && !read_string_list(*k, s.keys)) return std::nullopt;
  if (auto h = doc->find("helpers"); h != doc->end() && !read_string_list(*h, s.helpers)) return std::nullopt;
  if (auto m = doc->find("map"); m != doc->end()) {
    if (!m->is_object()) return std::nullopt;
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it.value().is_string()) return std::nullopt;
      s.map[it.key()] = it.value().get<std::string>();
    }
  }
  if (auto c = doc->find("custom_base"); c != doc->end()) {
    if (!c->is_string()) return std::nullopt;
    s.custom_base = c->get<std::string>();
  }
  return s;
}

std::string serialize_model_access(const ModelAccessStore& store) {
  Json doc = Json::object();
  doc["keys"] = store.keys;
  Json map = Json::object();
  for (const auto& [agent, provider] : store.map) map[agent] = provider;  // std::map: byte order
  doc["map"] = std::move(map);
  doc["helpers"] = store.helpers;
  doc["custom_base"] = store.custom_base;
  return doc.dump(2);
}

namespace {

std::expected<ModelAccessStore, std::string> stored_model_access(const StoredJson& stored) {
  auto store = parse_model_access(stored.text);
  if (!store) return std::unexpected(std::string("not the model access format"));
  return std::move(*store);
}

}  // namespace

ModelAccessStore read_model_access(const std::filesystem::path& path) {
  return load_json_store(path, kStore, stored_model_access).value_or(ModelAccessStore{});
}

std::expected<void, std::string> save_model_access(const std::filesystem::path& path, const ModelAccessStore& store) {
  if (auto written = write_json_store(path, serialize_model_access(store), kStore); !written)
    return std::unexpected(written.error().message);
  return {};
}

std::expected<std::string, std::string> check_custom_base(std::string_view text) {
  std::string s(text::trim(text));
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto loopback = [&] {
    for (std::string_view base : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
      if (s == base) return true;
      if (s.starts_with(base) && (s[base.size()] == ':' || s[base.size()] == '/')) return true;
    }
    return false;
  };
  if (s.empty() || s.size() > 300 || has_white_space(s) || !(loopback() || s.starts_with("https://")))
    return std::unexpected(std::string(kBadBaseUrl));
  return s;
}

std::expected<ModelAccessLock, std::string> ModelAccessLock::take() {
  std::unique_lock lk(g_lock_mu);
  if (g_poisoned.load()) return std::unexpected(std::string(kPoisonedLock));
  return ModelAccessLock(std::move(lk));
}

ModelAccessLock::ModelAccessLock(std::unique_lock<std::mutex> lk)
    : lk_(std::move(lk)), exceptions_(std::uncaught_exceptions()) {}

ModelAccessLock::ModelAccessLock(ModelAccessLock&& other) noexcept
    : lk_(std::move(other.lk_)), exceptions_(other.exceptions_) {}

ModelAccessLock::~ModelAccessLock() {
  if (lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_poisoned.store(true);
}

}  // namespace ondrel
