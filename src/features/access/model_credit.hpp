// The team's billing state for model credit, asked of the companion service
// and passed through for the settings view; nothing is kept.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

// The answer for a service body and its HTTP success.
Json model_credit_from_body(const std::string& body, bool status_ok);
// Route "cloud.billing.credit"; no command-line fallback. Blocking.
Json read_model_credit();

}  // namespace ondrel
