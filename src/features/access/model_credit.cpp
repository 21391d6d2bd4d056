/*
 * Turns the companion service's reply about model credit into either a ModelCredit or a
 * ServiceRefusal. read_model_credit makes the request and hands any body, accepted or refused, to
 * model_credit_from_body, which sorts it by its "kind" member and HTTP success.
 */
#include "features/access/model_credit.hpp"

#include <chrono>
#include <optional>

#include "base/text.hpp"
#include "features/companion/client/routes.hpp"

namespace ondrel {

namespace {

ServiceRefusal unknown(const char* sentence) { return {{}, "unknown", sentence, {}, {}}; }

Json member_or_null(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? Json(nullptr) : *it;
}

// Strict on type: a number 1 or the string "true" reads as false.
bool flag(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

ModelCreditAnswer model_credit_from_body(const std::string& body, bool status_ok) {
  // The body is read as UTF-8 text: a broken sequence becomes U+FFFD.
  auto doc = json::parse(text::trim(text::utf8_lossy(body)));
  if (!doc) return unknown("Ondrel answered without a document.");
  const bool is_object = doc->is_object();
  const Json kind = is_object ? member_or_null(*doc, "kind") : Json(nullptr);
  // Tested before the credit kind, so a failed status is a refusal even when the body says
  // "cloud.billing.credit", and an error body is one even with status 200. A body that is not an
  // object is passed on as an empty one.
  if (kind == Json("error") || !status_ok) return service_refusal(is_object ? *doc : Json::object(), "");
  if (kind == Json("cloud.billing.credit"))
    return ModelCredit{{},
                       member_or_null(*doc, "plan"),
                       flag(*doc, "company_billed"),
                       flag(*doc, "manage_billing"),
                       member_or_null(*doc, "model_credit"),
                       member_or_null(*doc, "credit_topup")};
  return unknown("Ondrel answered with something else.");
}

ModelCreditAnswer read_model_credit() {
  GetOutcome got = service_get("cloud.billing.credit", std::nullopt, {}, std::chrono::seconds(25));
  if (got.kind == GetOutcome::Kind::Answered) return model_credit_from_body(got.answer.text, got.answer.ok);
  // A refusal with a body is still the service's answer.
  if (got.kind == GetOutcome::Kind::Refused && !got.body.empty())
    return model_credit_from_body(got.body, got.status >= 200 && got.status <= 299);
  // Other outcomes, and a refusal with an empty body, have nothing to parse; the sentence stays
  // empty.
  return ServiceRefusal{{}, "not_offered", "", {}, {}};
}

}  // namespace ondrel
