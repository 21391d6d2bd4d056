/*
 * Reads a project's policy layers, marks their rules for the editor and holds the path reasoning
 * that the check of changes also relies on. Patterns are cut down to a literal folder prefix, and
 * two of them conflict when one prefix begins the other. A pattern with no known prefix counts as
 * touching everything, so doubt falls on the side of the Cloud rule. The marks are written into
 * the document before it is returned together with the capabilities.
 */
#include "features/policy_layers/layers.hpp"

#include <filesystem>

#include "features/companion/client/local_read.hpp"
#include "features/context/routed.hpp"

namespace ondrel::policy_layers {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

const Json* rules_of(const Json& doc, const char* layer) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(layer);
  if (it == doc.end() || !it->is_object()) return nullptr;
  auto r = it->find("rules");
  return r != it->end() && r->is_array() ? &*r : nullptr;
}

std::string layer_text_of(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// True promises that `match` is there and is text; callers take a string reference from it without
// testing again.
bool keeps_out_in_cloud(const Json& rule) {
  auto a = layer_text_of(rule, "action");
  return (a == "never_send" || a == "exclude") && rule.is_object() && rule.contains("match") &&
         rule["match"].is_string();
}

}  // namespace

// The error_code form makes a failed lookup answer false instead of throwing.
bool project_folder_exists(const std::string& folder) {
  std::error_code ec;
  return !folder.empty() && folder.find('\0') == std::string::npos && std::filesystem::is_directory(folder, ec);
}

std::optional<std::string> literal_prefix(std::string_view p) {
  auto at = p.find_first_of("[{?*");
  if (p.empty() || at == 0) return std::nullopt;
  return std::string(p.substr(0, at == std::string_view::npos ? p.size() : at));
}

std::optional<std::string> fixed_folder(std::string_view m) {
  if (m.empty() || m.front() == '!' || m.front() == '/') return std::nullopt;
  while (!m.empty() && m.back() == '/') m.remove_suffix(1);
  if (m.empty() || m.find('/') == std::string_view::npos) return std::nullopt;
  return literal_prefix(m);
}

std::optional<std::string> pattern_reach(std::string_view m) {
  if (m.starts_with("**")) return std::nullopt;
  if (m.size() >= 3 && m.ends_with("/**")) return literal_prefix(m.substr(0, m.size() - 3));
  if (m.find("**") != std::string_view::npos) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
      auto at = m.find("**", start);
      pieces.push_back(m.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 2;
    }
    return pieces.size() == 2 ? literal_prefix(pieces[0]) : std::nullopt;
  }
  if (m.ends_with('*')) return literal_prefix(m.substr(0, m.size() - 1));
  return std::nullopt;
}

// Compares text, not path segments, and ignores ASCII case: "Docs" overlaps "docs/private/", and
// also "docs-old/".
bool folders_overlap(std::string_view a, std::string_view b) {
  auto la = lower_ascii(a), lb = lower_ascii(b);
  return la.starts_with(lb) || lb.starts_with(la);
}

const Json* covering_cloud_rule(const Json& layers, std::string_view pattern) {
  const Json* rules = rules_of(layers, "cloud");
  if (!rules) return nullptr;
  auto reach = pattern_reach(pattern);
  for (const auto& r : *rules) {
    if (!keeps_out_in_cloud(r)) continue;
    auto fixed = fixed_folder(r["match"].get_ref<const std::string&>());
    if (!fixed || !reach || folders_overlap(*fixed, *reach)) return &r;
  }
  return nullptr;
}

// Any other state, or none at all, counts as settled.
bool cloud_rules_unsettled(const Json& layers) {
  if (!layers.is_object() || !layers.contains("cloud")) return false;
  auto s = layer_text_of(layers["cloud"], "state");
  return s == "invalid" || s == "offline_last_known";
}

// Gives one flag per rule, even for entries that are not objects, so that positions match the
// array in annotate_layers.
std::vector<bool> waits_for_cloud_flags(const Json& rules, const Json& layers, bool unsettled, bool covers) {
  std::vector<bool> out;
  if (!rules.is_array()) return out;
  for (const auto& r : rules) {
    bool waits = false;
    if (unsettled) {
      waits = covers || (r.is_object() && r.contains("match") && r["match"].is_string() &&
                         covering_cloud_rule(layers, r["match"].get_ref<const std::string&>()) != nullptr);
    }
    out.push_back(waits);
  }
  return out;
}

// Either a service route or a command line verb is enough; without capabilities all three are
// false.
PolicyCaps policy_caps(const std::optional<Json>& caps) {
  auto offered = [&](std::string_view kind, std::string_view verb) {
    return caps && (context::route_kind_offered(*caps, kind) || capability_offers_cli(*caps, "policy", verb));
  };
  return {offered("policies.layers", "layers"), offered("policies.changed", "change"),
          offered("policies.history", "history")};
}

void annotate_layers(Json& doc) {
  if (!doc.is_object()) return;
  const bool unsettled = cloud_rules_unsettled(doc);
  const bool covers = doc.contains("cloud") && doc["cloud"].is_object() &&
                      doc["cloud"].value("covers_everything", Json()) == Json(true);
  std::vector<bool> flags[2];
  const char* layers[2] = {"project", "personal"};
  // Every flag is worked out before the first mark is written to the document.
  for (int i = 0; i < 2; ++i)
    if (const Json* rules = rules_of(doc, layers[i])) flags[i] = waits_for_cloud_flags(*rules, doc, unsettled, covers);
  if (rules_of(doc, "cloud"))
    for (auto& r : doc["cloud"]["rules"]) {
      if (!r.is_object()) continue;
      // fixed_folder runs only after keeps_out_in_cloud has confirmed a text match. Rules that
      // keep nothing out get false.
      r["any_depth"] = keeps_out_in_cloud(r) && !fixed_folder(r["match"].get_ref<const std::string&>());
    }
  for (int i = 0; i < 2; ++i) {
    if (!rules_of(doc, layers[i])) continue;
    size_t k = 0;
    for (auto& r : doc[layers[i]]["rules"]) {
      if (r.is_object() && k < flags[i].size()) r["waits_for_cloud"] = bool(flags[i][k]);
      // Advances past entries that are not objects too, or later flags would land on the wrong
      // rule.
      ++k;
    }
  }
}

context::RouteRead read_policy_layers(const std::string& folder) {
  if (!project_folder_exists(folder)) return context::RouteMiss{{}, "The project folder is missing.", std::nullopt};
  auto got = context::run_routed_ondrel_query("policies.layers", "policy", "layers", "policy layers", folder);
  if (got.kind == context::RoutedAnswer::Kind::answered) got = context::check_answer_kind(got.doc, "policies.layers");
  auto answer = context::route_answer(got, std::string(kNotOffered));
  // Only a document that was read gets marks; a miss passes through unchanged.
  if (auto* read = std::get_if<context::RouteDoc>(&answer)) annotate_layers(read->doc);
  return answer;
}

// Both outcomes carry the capabilities, so the caller learns what is offered even when the read
// failed.
std::variant<LayersDoc, LayersMiss> policy_layers_answer(const std::string& folder) {
  auto caps = context::current_service_capabilities();
  auto answer = read_policy_layers(folder);
  if (auto* read = std::get_if<context::RouteDoc>(&answer))
    return LayersDoc{{}, std::move(read->doc), policy_caps(caps)};
  auto& miss = std::get<context::RouteMiss>(answer);
  return LayersMiss{{}, std::move(miss.why), std::move(miss.code), policy_caps(caps)};
}

}  // namespace ondrel::policy_layers
