#include "features/access/model_access.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <set>

#include "base/json_read.hpp"
#include "base/json_store.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

// A store file is a few hundred bytes; anything far larger is not one. A
// damaged file goes aside as "<name>.unreadable-<seconds since 1970>".
constexpr JsonStoreRules kStore{
    .max_bytes = 1u << 20,
    .flush = JsonStoreFlush::none,
    .aside_name =
        [](const std::string& name) {
          auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
          return name + ".unreadable-" + std::to_string(seconds);
        },
};

bool read_string_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Any Unicode white space, ASCII or encoded in UTF-8.
bool has_white_space(std::string_view s) {
  static constexpr std::string_view wide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                                              "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                              "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                              "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                              "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.find_first_of(" \t\n\v\f\r\x1c\x1d\x1e\x1f") != std::string_view::npos) return true;
  for (auto w : wide)
    if (s.find(w) != std::string_view::npos) return true;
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
  // Reading sets a damaged file aside; a link or anything else that is not
  // a file at the name goes aside too, so the save cannot lose it.
  auto there = read_json_store(path, kStore, [](const StoredJson& stored) -> std::expected<void, std::string> {
    if (auto made = stored_model_access(stored); !made) return std::unexpected(std::move(made.error()));
    return {};
  });
  if (!there) {
    auto aside = set_json_store_aside(path, there.error().message, kStore);
    if (!aside) return std::unexpected(aside.error().message);
  }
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
