#include "features/hygiene/versions.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "features/companion/setup/companion_actions.hpp"
#include "features/hygiene/app_folder.hpp"
#include "features/hygiene/health_report.hpp"
#include "features/hygiene/posture.hpp"

namespace ondrel::hygiene {

namespace {

constexpr size_t kPinFileCap = 4096;

bool version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

Json member_or_null(const Json& doc, const char* name) {
  auto it = doc.find(name);
  return it == doc.end() ? Json() : *it;
}

Json version_or_null(const Json& doc, const char* name) {
  auto v = version_text(member_or_null(doc, name));
  return v ? Json(*v) : Json();
}

Json bool_or_null(const Json& doc, const char* name) {
  Json v = member_or_null(doc, name);
  return v.is_boolean() ? v : Json();
}

}  // namespace

std::optional<std::string> version_text(const Json& value) {
  const Json* v = &value;
  if (value.is_object()) {
    auto it = value.find("version");
    if (it == value.end()) return std::nullopt;
    v = &*it;
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view t = text::trim(v->get_ref<const std::string&>());
  while (t.starts_with('v')) t.remove_prefix(1);
  if (t.empty() || t.size() > 40 || t[0] < '0' || t[0] > '9') return std::nullopt;
  for (char c : t)
    if (!version_char(c)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> pinned_here() {
  auto folder = recorded_data_dir();
  if (!folder) return std::nullopt;
  auto text = read_file(*folder / "ondrel-pinned-version", kPinFileCap);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  std::string_view t = text::trim(*text);
  if (!parse_version_triple(t)) return std::nullopt;
  return std::string(t);
}

Json update_state(const Json& record, const std::optional<std::string>& report_version,
                  const std::optional<std::string>& pin) {
  const Json report = report_version ? Json(*report_version) : Json();
  const Json pin_json = pin ? Json(*pin) : Json();
  Json out = Json::object();
  const Json state = member_or_null(record, "state");
  const Json doc = member_or_null(record, "doc");
  if (state == "ok" && doc.is_object() && member_or_null(doc, "kind") == "update.status") {
    out["state"] = "ok";
    out["via"] = member_or_null(record, "via");
    Json current = version_or_null(doc, "current");
    out["current"] = current.is_null() ? report : current;
    out["active"] = version_or_null(doc, "active");
    out["kept"] = version_or_null(doc, "kept");
    Json receipt = member_or_null(doc, "receipt");
    out["receipt"] = receipt.is_null() ? false : receipt.is_boolean() ? receipt.get<bool>() : true;
    out["pinned"] = version_or_null(doc, "pinned");
    out["auto_update"] = bool_or_null(doc, "auto_update");
    out["notify_only"] = bool_or_null(doc, "notify_only");
    out["pinned_here"] = pin_json;
    return out;
  }
  out["state"] = state == "unsupported" ? "unsupported" : "error";
  Json why = member_or_null(record, "why");
  out["why"] = why.is_string() ? why : Json("Ondrel gave no update document.");
  out["current"] = report;
  out["kept"] = nullptr;
  out["pinned_here"] = pin_json;
  return out;
}

Json read_update_status() {
  std::optional<std::string> report_version;
  if (auto report = stored_report())
    if (auto v = report->find("version"); v != report->end() && v->is_string()) report_version = v->get<std::string>();
  Json record = query_ondrel_status("update.status");
  return update_state(record, report_version, pinned_here());
}

}  // namespace ondrel::hygiene
