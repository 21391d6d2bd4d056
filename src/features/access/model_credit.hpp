// The team's billing state for model credit, asked of the companion service
// and passed through for the settings view; nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"
#include "records/record.hpp"

namespace ondrel {

// The service's plan, credit and top-up as it sent them (null when absent),
// and the two flags (false unless the service said true).
struct ModelCredit {
  Always<true> ok;
  Json plan;
  bool company_billed = false;
  bool manage_billing = false;
  Json model_credit;
  Json credit_topup;

  static constexpr std::string_view record_name = "ModelCredit";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using M = ModelCredit;
    return std::tuple{required("ok", &M::ok),
                      required("plan", &M::plan),
                      required("company_billed", &M::company_billed),
                      required("manage_billing", &M::manage_billing),
                      required("model_credit", &M::model_credit),
                      required("credit_topup", &M::credit_topup)};
  }
};
using ModelCreditAnswer = std::variant<ModelCredit, ServiceRefusal>;

// The answer for a service body and its HTTP success.
ModelCreditAnswer model_credit_from_body(const std::string& body, bool status_ok);
// Route "cloud.billing.credit"; no command-line fallback. Blocking.
ModelCreditAnswer read_model_credit();

}  // namespace ondrel
