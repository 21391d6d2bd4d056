/*
 * Asks the companion tool whether its two evidence chains hold and folds the answers into one
 * ChainsChecked. The tool's capabilities are read first: where it offers a check for both chains,
 * two verify commands run one after the other, otherwise a single value command whose document
 * covers both. Either way a chain's JSON goes through chain_check_summary, which is handed the
 * member names that form of answer uses. A run that fails leaves its chain null instead of ending
 * the check.
 */
#include "features/evidence/verify.hpp"

#include <chrono>
#include <optional>

#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/runners.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::evidence {

namespace {

// Holds per run, not for the whole check: two verify commands in a row may take up to 360 seconds.
constexpr auto kCheckLimit = std::chrono::seconds(180);

// Only a real JSON boolean counts; "true" as a string or 1 as a number gives none, so an odd
// answer reads as unknown and not as intact.
std::optional<bool> bool_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A chain in the value document, where the verdict is called "intact" and the count "entries". A
// member that is missing or no object leaves the chain null.
std::optional<ChainVerdict> object_chain(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  return chain_check_summary(*it, "intact", "entries", "first_invalid_at", nullptr);
}

}  // namespace

uint64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
  return ms.count() > 0 ? static_cast<uint64_t>(ms.count()) : 0;
}

std::optional<uint64_t> whole_number(const Json& v) {
  auto n = json::read_integer<uint64_t>(v);
  return n ? std::optional<uint64_t>(*n) : std::nullopt;
}

ChainVerdict chain_check_summary(const Json& answer, const char* valid, const char* entries, const char* first_invalid,
                                 const char* present) {
  auto count = answer.find(entries);
  auto first = answer.find(first_invalid);
  ChainVerdict out;
  out.valid = bool_member(answer, valid);
  if (count != answer.end())
    if (auto n = json::read_integer<uint64_t>(*count)) out.entries = *n;
  // Copied whatever its JSON type; a missing member becomes JSON null.
  out.first_invalid_at = first == answer.end() ? Json(nullptr) : *first;
  if (present) out.present = bool_member(answer, present);
  return out;
}

ChainsChecked verify_evidence_chains() {
  auto caps = read_ondrel_capabilities();
  std::optional<std::string> ledger_group;
  bool audit_offered = false;
  if (caps) {
    if (cli_verb_via(*caps, "ledger", "verify")) ledger_group = "ledger";
    else if (cli_verb_via(*caps, "savings", "verify")) ledger_group = "savings";
    audit_offered = cli_verb_via(*caps, "audit", "verify").has_value();
  }
  ChainsChecked answer;
  // One missing check sends both chains to the value document, so `via` holds for the whole
  // answer. A verify run that fails later does not fall back to it.
  if (ledger_group && audit_offered) {
    answer.via = CheckedBy::verify;
    auto audit = run_cli_for_kind(caps, "audit", "verify", "audit.verify", {"audit", "verify", "--json"}, {},
                                  kCheckLimit);
    auto ledger = run_cli_for_kind(caps, *ledger_group, "verify", "ledger.verify", {"savings", "verify", "--json"}, {},
                                   kCheckLimit);
    if (audit)
      answer.audit = chain_check_summary(*audit, "valid", "total_entries", "first_invalid_at", "source_present");
    if (ledger) answer.ledger = chain_check_summary(*ledger, "valid", "total", "first_invalid_at", nullptr);
  } else {
    answer.via = CheckedBy::value;
    auto run = run_ondrel_json({"value", "--all", "--json"}, kCheckLimit, std::nullopt);
    // An empty object stands in for a failed run or a non-object answer, so both lookups below
    // simply find nothing.
    const Json doc = run && run->value.is_object() ? run->value : Json::object();
    answer.audit = object_chain(doc, "audit");
    answer.ledger = object_chain(doc, "ledger");
  }
  // One chain read is enough for no error. The program is looked up here only to choose between
  // the two sentences.
  if (!answer.audit && !answer.ledger)
    answer.error = locate_ondrel_program() ? "Ondrel gave no verification document."
                                           : "ondrel is not on the login PATH.";
  // Taken after the runs, so it tells when the check ended.
  answer.at = unix_ms_now();
  return answer;
}

}  // namespace ondrel::evidence
