// A project's policy layers as the companion tool keeps them: the Cloud
// layer (read-only here), the project layer and the personal layer. The read
// marks on each rule what the editor needs: a Cloud rule that matches in any
// folder, and a project or personal rule that waits for the Cloud.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "features/context/routed.hpp"
#include "records/record.hpp"

namespace ondrel::policy_layers {

inline constexpr std::string_view kNotOffered = "Ondrel on this computer does not offer the policy layers yet.";

// The project folder is a non-empty text naming an existing folder (links
// followed). A text holding a NUL names none: the system would test only the
// part before it.
bool project_folder_exists(const std::string& folder);

// The text before the first "[", "{", "?" or "*"; none when that is the
// first character or the pattern is empty.
std::optional<std::string> literal_prefix(std::string_view pattern);
// The folder a Cloud rule's match is fixed to; none when it can match in any folder.
std::optional<std::string> fixed_folder(std::string_view match);
// The folder prefix a project or personal rule's match is confined to; none
// when unbounded.
std::optional<std::string> pattern_reach(std::string_view match);
bool folders_overlap(std::string_view a, std::string_view b);
// The first keeping-out Cloud rule that may cover the pattern, or null.
const Json* covering_cloud_rule(const Json& layers, std::string_view pattern);
bool cloud_rules_unsettled(const Json& layers);

std::vector<bool> waits_for_cloud_flags(const Json& rules, const Json& layers, bool unsettled, bool covers);
// Which of the layers' reads and changes the tool offers.
struct PolicyCaps {
  bool layers = false;
  bool change = false;
  bool history = false;

  static constexpr std::string_view record_name = "PolicyCaps";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("layers", &PolicyCaps::layers), field("change", &PolicyCaps::change),
                      field("history", &PolicyCaps::history)};
  }
};
PolicyCaps policy_caps(const std::optional<Json>& capabilities);
// Marks any_depth and waits_for_cloud on the rules of a layers document.
void annotate_layers(Json& doc);

// The route answer of the layers of `folder` (the document annotated),
// without "caps".
context::RouteRead read_policy_layers(const std::string& folder);

// The command's answer: the route answer with "caps".
struct LayersDoc {
  Always<true> available;
  Json doc;
  PolicyCaps caps;

  static constexpr std::string_view record_name = "LayersDoc";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("available", &LayersDoc::available), field("doc", &LayersDoc::doc),
                      field("caps", &LayersDoc::caps)};
  }
};
struct LayersMiss {
  Always<false> available;
  std::string why;
  std::optional<std::string> code;
  PolicyCaps caps;

  static constexpr std::string_view record_name = "LayersMiss";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("available", &LayersMiss::available), field("why", &LayersMiss::why),
                      field("code", &LayersMiss::code, Omit::when_none), field("caps", &LayersMiss::caps)};
  }
};
std::variant<LayersDoc, LayersMiss> policy_layers_answer(const std::string& folder);

}  // namespace ondrel::policy_layers
