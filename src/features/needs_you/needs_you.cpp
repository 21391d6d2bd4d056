#include "features/needs_you/needs_you.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/landing/landing_overlap.hpp"

namespace ondrel::needs_you {

namespace {

struct Field {
  const char* key;
  size_t limit;
};
constexpr Field kDecisionFields[] = {{"id", 120}, {"title", 160}, {"statement", 600}, {"source_ref", 200}};
constexpr Field kChangeFields[] = {{"ref", 120}, {"path", 300}, {"line", 12}, {"excerpt", 400}, {"message", 400}};

std::optional<std::string> clean(const Json& obj, const char* key, size_t limit) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string c = clip_one_line(it->get_ref<const std::string&>(), limit);
  if (c.empty()) return std::nullopt;
  return c;
}

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

template <size_t N>
Json detail(const Json& obj, const char* key, const Field (&fields)[N]) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  Json out = Json::object();
  for (const auto& f : fields) {
    auto v = it->find(f.key);
    if (v == it->end()) continue;
    if (v->is_string()) {
      if (auto c = clean(*it, f.key, f.limit)) out[f.key] = *c;
    } else if (v->is_number()) {
      out[f.key] = json::dump(*v);
    }
  }
  if (out.empty()) return nullptr;
  return out;
}

}  // namespace

std::variant<Json, Skip> needs_you_item(const Json& raw) {
  if (!raw.is_object()) return Skip::unknown;
  auto id = clean(raw, "id", 160);
  auto title = clean(raw, "title", 160);
  if (!id || !title) return Skip::unknown;
  auto resolved_at = clean(raw, "resolved_at", 40);
  auto superseded_by = clean(raw, "superseded_by", 64);
  Json superseded = nullptr;
  if (resolved_at) {
    if (!superseded_by) return Skip::drop;
    superseded = Json{{"by", *superseded_by}, {"note", opt(clean(raw, "superseded_note", 300))}};
  }
  Json options = Json::array();
  if (auto o = raw.find("options"); o != raw.end() && o->is_array())
    for (const auto& el : *o) {
      if (options.size() == 6) break;
      if (!el.is_string()) continue;
      std::string c = clip_one_line(el.get_ref<const std::string&>(), 60);
      if (!c.empty()) options.push_back(std::move(c));
    }
  auto url = clean(raw, "url", 400);
  if (url && (!url->starts_with("https://") || text::has_space_or_control(*url))) url.reset();

  Json item = Json::object();
  item["id"] = *id;
  item["kind"] = clean(raw, "kind", 40).value_or("decision");
  item["repo"] = opt(clean(raw, "repo", 80));
  item["ref"] = opt(clean(raw, "ref", 120));
  item["title"] = *title;
  item["why"] = opt(clean(raw, "why", 600));
  item["recommendation"] = opt(clean(raw, "recommendation", 600));
  item["options"] = std::move(options);
  item["since"] = opt(clean(raw, "since", 40));
  item["url"] = opt(url);
  item["decision"] = detail(raw, "decision", kDecisionFields);
  item["change"] = detail(raw, "change", kChangeFields);
  item["resolved_at"] = resolved_at ? Json(*resolved_at) : Json(nullptr);
  item["superseded"] = std::move(superseded);
  return item;
}

void needs_you_add_source(Json& items, Json& reasons, const std::optional<std::string>& host, const std::string& key,
                          std::string_view textv) {
  auto parsed = json::parse(textv);
  if (!parsed) {
    reasons[key] = "needs-you.json does not parse: " + parsed.error();
    return;
  }
  const Json* list = nullptr;
  if (parsed->is_array()) {
    list = &*parsed;
  } else if (parsed->is_object()) {
    if (parsed->empty()) return;
    if (auto it = parsed->find("items"); it != parsed->end() && it->is_array()) list = &*it;
  }
  if (!list) {
    reasons[key] = "needs-you.json has an unknown shape";
    return;
  }
  std::vector<Json> open, superseded;
  size_t skipped = 0, looked = 0;
  for (const auto& raw : *list) {
    if (looked++ == 400) break;
    auto r = needs_you_item(raw);
    if (auto* skip = std::get_if<Skip>(&r)) {
      if (*skip == Skip::unknown) ++skipped;
      continue;
    }
    Json& item = std::get<Json>(r);
    (item["superseded"].is_null() ? open : superseded).push_back(std::move(item));
  }
  std::stable_sort(superseded.begin(), superseded.end(), [](const Json& a, const Json& b) {
    return a["resolved_at"].get_ref<const std::string&>() > b["resolved_at"].get_ref<const std::string&>();
  });
  if (superseded.size() > 20) superseded.resize(20);
  for (auto* group : {&open, &superseded})
    for (auto& item : *group) {
      if (items.size() >= kMaxItems) break;
      item["host"] = host ? Json(*host) : Json(nullptr);
      items.push_back(std::move(item));
    }
  if (skipped)
    reasons[key] = std::to_string(skipped) + " item" + (skipped == 1 ? "" : "s") + " of an unknown shape skipped";
}

Json needs_you_collect(const std::vector<std::string>& hosts) {
  Json items = Json::array();
  Json reasons = Json::object();
  if (const char* home = std::getenv("HOME")) {
    const std::filesystem::path file = std::filesystem::path(home) / kRelPath;
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0) {
      if (static_cast<uint64_t>(st.st_size) > kFileCap) {
        reasons["local"] = "needs-you.json is too large to read";
      } else {
        // At most one byte past the cap: a file that grew meanwhile is
        // refused rather than read without end.
        auto bytes = read_file(file, kFileCap);
        if (!bytes) {
          int err = bytes.error() == EFBIG ? EFBIG : bytes.error();
          reasons["local"] = err == EFBIG
                                 ? std::string("needs-you.json is too large to read")
                                 : "needs-you.json: " + std::error_code(err, std::generic_category()).message();
        } else if (!text::is_valid_utf8(*bytes)) {
          reasons["local"] = "needs-you.json: stream did not contain valid UTF-8";
        } else {
          needs_you_add_source(items, reasons, std::nullopt, "local", *bytes);
        }
      }
    }
  }
  landing::local_overlap_items(items, reasons, kMaxItems);
  for (const auto& given : hosts) {
    auto host = normalize_host_arg(given);
    if (!host || !*host) continue;
    auto bytes = read_file_capped(*host, "~/" + std::string(kRelPath), kFileCap);
    if (!bytes) {
      const std::string& e = bytes.error().sentence;
      if (e == "missing") {
      } else if (e.find("outside the jail") != std::string::npos) {
        reasons[given] = "This host's file service is older than the app: reconnect the host to read Needs you.";
      } else {
        reasons[given] = clip_one_line(e, 240);
      }
    } else if (*bytes) {
      needs_you_add_source(items, reasons, given, given, text::utf8_lossy(**bytes));
    }
    landing::host_overlap_items(items, reasons, **host, given, kMaxItems);
  }
  return Json{{"ok", true}, {"items", std::move(items)}, {"reasons", std::move(reasons)}};
}

}  // namespace ondrel::needs_you
