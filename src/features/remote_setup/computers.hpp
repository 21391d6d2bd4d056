// The team's cloud computers through the companion tool's local service:
// the list with the changes the service accepts, and create, start and stop
// with the service's billing terms for a paid action.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// A cloud computer as the page lists it: what the service gave that reads,
// the rest left out; a figure that is not a number at or above zero is null.
struct ComputerScope {
  std::optional<std::string> kind, team;

  static constexpr std::string_view record_name = "ComputerScope";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("kind", &ComputerScope::kind), required("team", &ComputerScope::team)};
  }
};
struct ComputerPrice {
  double usd_per_hour = 0;

  static constexpr std::string_view record_name = "ComputerPrice";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("usd_per_hour", &ComputerPrice::usd_per_hour)}; }
};
struct ComputerBalance {
  std::optional<double> usd;
  std::optional<std::string> state;
  std::optional<double> free_hours_left, usd_per_hour;

  static constexpr std::string_view record_name = "ComputerBalance";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using B = ComputerBalance;
    return std::tuple{required("usd", &B::usd), required("state", &B::state),
                      required("free_hours_left", &B::free_hours_left), required("usd_per_hour", &B::usd_per_hour)};
  }
};
struct CloudComputer {
  std::string id, name, state;
  std::optional<std::string> role, stop_reason;
  std::optional<ComputerScope> scope;
  std::optional<ComputerPrice> price;
  std::optional<ComputerBalance> balance;

  static constexpr std::string_view record_name = "CloudComputer";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using C = CloudComputer;
    constexpr Omit n = Omit::when_none;
    return std::tuple{required("id", &C::id),
                      required("name", &C::name),
                      required("state", &C::state),
                      field("role", &C::role, n),
                      field("stop_reason", &C::stop_reason, n),
                      field("scope", &C::scope, n),
                      field("price", &C::price, n),
                      field("balance", &C::balance, n)};
  }
};
// Which changes the service takes.
struct ComputerVerbs {
  bool create = false, start = false, stop = false;

  static constexpr std::string_view record_name = "ComputerVerbs";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("create", &ComputerVerbs::create), required("start", &ComputerVerbs::start),
                      required("stop", &ComputerVerbs::stop)};
  }
};
// The list answer: a refusal has a code (and, but for "no_service", the
// sentence); `available` comes with a list the service gave; the verbs with
// every answer of a service that was reached.
struct ComputersAnswer {
  bool ok = false;
  bool offered = false;
  std::optional<bool> available;
  std::optional<std::string> code, error;
  std::vector<CloudComputer> computers;
  std::optional<ComputerVerbs> verbs;

  static constexpr std::string_view record_name = "ComputersAnswer";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using A = ComputersAnswer;
    constexpr Omit n = Omit::when_none;
    return std::tuple{
        required("ok", &A::ok),      required("offered", &A::offered), field("available", &A::available, n),
        field("code", &A::code, n),  field("error", &A::error, n),     required("computers", &A::computers),
        field("verbs", &A::verbs, n)};
  }
};

bool is_local_read_contract(const Json& answer);
// One CloudComputer record, or none for an entry that does not read.
std::optional<CloudComputer> cloud_computer_record(const Json& entry);
// The same as JSON.
std::optional<Json> read_cloud_computer(const Json& entry);
// A POST route of kind "cloud.computer.ack" with exactly this path.
bool offers_computer_write(const Json& capabilities, std::string_view path);
Json computers_not_offered();
// The computers answer for the service's read answer text (none: no answer).
ComputersAnswer computers_record(const Json& capabilities, const std::optional<std::string>& text);
// The same as JSON.
Json computers_answer(const Json& capabilities, const std::optional<std::string>& text);
ComputersAnswer list_cloud_computers_record();
// The same as JSON.
Json list_cloud_computers();

struct ComputerWriteArgs {
  std::string action;
  std::optional<std::string> id, name, role;
  std::string request_id;
  bool yes = false;
};
struct ComputerWriteRequest {
  std::string path_template;
  std::optional<std::string> id;
  Json body;
};
bool valid_computer_name(std::string_view name);
std::variant<ComputerWriteRequest, std::string> computer_write_request(const ComputerWriteArgs& args);

enum class BillingBasis { free, billed };
template <>
struct CaseTexts<BillingBasis> {
  static constexpr std::array<std::string_view, 2> texts{"free", "billed"};
};
// The service's terms for a paid action; what does not read is null.
struct BillingTerms {
  std::optional<BillingBasis> basis;
  std::optional<double> usd_per_hour, free_hours_left, topup_usd;
  std::optional<std::string> topup_state;

  static constexpr std::string_view record_name = "BillingTerms";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using B = BillingTerms;
    return std::tuple{required("basis", &B::basis), required("usd_per_hour", &B::usd_per_hour),
                      required("free_hours_left", &B::free_hours_left), required("topup_usd", &B::topup_usd),
                      required("topup_state", &B::topup_state)};
  }
};
// The service took the change.
struct ComputerAck {
  Always<true> ok;
  std::optional<std::string> action, id, name, state;
  std::optional<BillingTerms> billing;

  static constexpr std::string_view record_name = "ComputerAck";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using A = ComputerAck;
    return std::tuple{required("ok", &A::ok),     required("action", &A::action), required("id", &A::id),
                      required("name", &A::name), required("state", &A::state),   required("billing", &A::billing)};
  }
};
// A refusal: whether the request went out (when that is known) and, for a
// paid action to confirm, its terms.
struct ComputerRefusal {
  Always<false> ok;
  std::string code;
  std::string error;
  std::optional<bool> sent;
  std::optional<BillingTerms> terms;

  static constexpr std::string_view record_name = "ComputerRefusal";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using R = ComputerRefusal;
    constexpr Omit n = Omit::when_none;
    return std::tuple{required("ok", &R::ok), required("code", &R::code), required("error", &R::error),
                      field("sent", &R::sent, n), field("terms", &R::terms, n)};
  }
};
// The service was not offered or did not answer: whether the request went
// out comes before the sentence.
struct ComputerNotDone {
  Always<false> ok;
  std::string code;
  bool sent = false;
  std::string error;

  static constexpr std::string_view record_name = "ComputerNotDone";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using R = ComputerNotDone;
    return std::tuple{required("ok", &R::ok), required("code", &R::code), required("sent", &R::sent),
                      required("error", &R::error)};
  }
};
using ComputerWriteAnswer = std::variant<ComputerAck, ComputerRefusal, ComputerNotDone>;

BillingTerms billing_terms(const Json& source);
// The same as JSON.
Json read_billing_terms(const Json& source);
std::variant<ComputerAck, ComputerRefusal> computer_ack(std::string_view text);
// The same as JSON.
Json read_computer_ack(std::string_view text);
ComputerWriteAnswer write_cloud_computer_record(const ComputerWriteArgs& args);
// The same as JSON.
Json write_cloud_computer(const ComputerWriteArgs& args);

}  // namespace ondrel
