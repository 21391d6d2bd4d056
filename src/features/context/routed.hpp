// Reads of one project's documents from the companion tool by route kind:
// the daemon's route first, the command line second, and only what the
// daemon's capability document offers; every answer checked against the
// "local-read/1" contract.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::context {

struct RoutedAnswer {
  enum class Kind { answered, failed, not_offered };
  Kind kind = Kind::not_offered;
  Json doc;              // answered
  std::string sentence;  // failed
  static RoutedAnswer answered(Json d) { return {Kind::answered, std::move(d), {}}; }
  static RoutedAnswer failed(std::string s) { return {Kind::failed, Json(), std::move(s)}; }
};

// A routed read as the page gets it: the companion tool's document as it
// came, or why there is none (with a code where the caller branches:
// "not_offered", or the failure's own).
struct RouteDoc {
  Always<true> available;
  Json doc;

  static constexpr std::string_view record_name = "RouteDoc";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("available", &RouteDoc::available), field("doc", &RouteDoc::doc)};
  }
};
struct RouteMiss {
  Always<false> available;
  std::string why;
  std::optional<std::string> code;

  static constexpr std::string_view record_name = "RouteMiss";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("available", &RouteMiss::available), field("why", &RouteMiss::why),
                      field("code", &RouteMiss::code, Omit::when_none)};
  }
};
using RouteRead = std::variant<RouteDoc, RouteMiss>;

// {available true, doc}, {available false, why} or, not offered,
// {available false, why: `not_offered_why`, code "not_offered"}.
RouteRead route_answer(const RoutedAnswer& a, const std::string& not_offered_why);

// `words` follow "ondrel " on the command line (such as "policy layers").
RoutedAnswer run_routed_ondrel_query(std::string_view kind, std::string_view group, std::string_view verb,
                                     std::string_view words, const std::string& project_root);

bool route_kind_offered(const Json& capabilities, std::string_view kind);
std::optional<Json> current_service_capabilities();
// One JSON value between white space; anything more gives none.
std::optional<Json> parse_trimmed_json(std::string_view text);
RoutedAnswer check_local_read_contract(const std::optional<Json>& answer);
RoutedAnswer check_answer_kind(const Json& answer, std::string_view kind);

}  // namespace ondrel::context
