/*
 * Merges three sources into one update status: the tool's "update.status" record, the stored
 * health report's version and the locally noted pin. read_update_status collects them and
 * update_state, which does no reading of its own, decides between the known and the unknown form.
 * Version fields of the tool's document all pass through version_text, so text that does not read
 * as a version becomes none.
 */
#include "features/hygiene/versions.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "features/companion/setup/companion_actions.hpp"
#include "features/hygiene/health_report.hpp"
#include "features/hygiene/posture.hpp"

namespace ondrel::hygiene {

namespace {

constexpr size_t kPinFileCap = 4096;

bool version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

// Makes a missing member and an explicit null look the same, so callers need only one type check.
Json member_or_null(const Json& doc, const char* name) {
  auto it = doc.find(name);
  return it == doc.end() ? Json() : *it;
}

std::optional<std::string> version_of(const Json& doc, const char* name) {
  return version_text(member_or_null(doc, name));
}

std::optional<bool> bool_of(const Json& doc, const char* name) {
  Json v = member_or_null(doc, name);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

}  // namespace

// For example {"version": " v3.1.0 "} gives "3.1.0", while "latest" gives none because it does not
// begin with a digit.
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
  // The empty test has to come first: a text such as "v" has nothing left by now, and t[0] would
  // read past its end.
  if (t.empty() || t.size() > 40 || t[0] < '0' || t[0] > '9') return std::nullopt;
  for (char c : t)
    if (!version_char(c)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> pinned_here(const std::filesystem::path& data) {
  auto text = read_file(data / "ondrel-pinned-version", kPinFileCap);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  std::string_view t = text::trim(*text);
  // The parsed triple serves only as a check; the trimmed text itself is returned.
  if (!parse_version_triple(t)) return std::nullopt;
  return std::string(t);
}

UpdateStatus update_state(const Json& record, const std::optional<std::string>& report_version,
                          const std::optional<std::string>& pin) {
  const Json state = member_or_null(record, "state");
  const Json doc = member_or_null(record, "doc");
  // All three must hold: an "ok" record whose document is of another kind is answered as unknown
  // below.
  if (state == "ok" && doc.is_object() && member_or_null(doc, "kind") == "update.status") {
    UpdateState out;
    out.via = member_or_null(record, "via");
    out.current = version_of(doc, "current");
    // The tool's own answer wins; the report's version only fills the gap.
    if (!out.current) out.current = report_version;
    out.active = version_of(doc, "active");
    out.kept = version_of(doc, "kept");
    Json receipt = member_or_null(doc, "receipt");
    // Missing or null means no receipt, a boolean counts as itself, and any other value, such as
    // an object or a text, counts as a receipt being there.
    out.receipt = receipt.is_null() ? false : receipt.is_boolean() ? receipt.get<bool>() : true;
    out.pinned = version_of(doc, "pinned");
    out.auto_update = bool_of(doc, "auto_update");
    out.notify_only = bool_of(doc, "notify_only");
    out.pinned_here = pin;
    return out;
  }
  UpdateUnknown out;
  // Every state other than "unsupported" becomes an error, including "ok" without a usable
  // document.
  out.state = state == "unsupported" ? UpdateUnknownState::unsupported : UpdateUnknownState::error;
  Json why = member_or_null(record, "why");
  out.why = why.is_string() ? why.get<std::string>() : "Ondrel gave no update document.";
  out.current = report_version;
  out.pinned_here = pin;
  return out;
}

UpdateStatus read_update_status(const std::optional<std::filesystem::path>& data) {
  std::optional<std::string> report_version;
  if (auto report = stored_report()) report_version = report->version;
  Json record = query_ondrel_status("update.status");
  // Before the data folder is recorded no pin is read.
  return update_state(record, report_version, data ? pinned_here(*data) : std::nullopt);
}

}  // namespace ondrel::hygiene
