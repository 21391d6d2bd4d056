/*
 * Checks a plan and returns at the first failure, with the sentence built by not_delivered. Title,
 * goal, session count and decisions come first, then the sessions in order, with a set of the
 * slots met so far to catch repeats. The body is neither trimmed nor altered.
 */
#include "records/plan_bodies.hpp"

#include <set>

#include "records/text_checks.hpp"

namespace ondrel {

namespace {

std::unexpected<std::string> not_delivered(const std::string& reason) {
  return std::unexpected("Not delivered: " + reason + ".");
}

// The byte limit is tested first, so a text over it is refused before its characters are counted;
// SIZE_MAX leaves just the other two tests. An empty text fits, so callers that need content also
// test is_blank.
bool fits(std::string_view s, std::size_t max_bytes, std::size_t max_chars) {
  return s.size() <= max_bytes && text::char_count(s) <= max_chars && !text::has_control_chars(s);
}

// "^[a-z0-9-]{1,32}$"
bool is_slot(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// "^[A-Za-z0-9._:-]{1,128}$"
bool is_send_id(std::string_view s) { return !s.empty() && s.size() <= 128 && text::ascii_word(s, "._:-"); }

// "^dec-[A-Za-z0-9-]{1,64}$"
bool is_decision_id(std::string_view s) {
  if (!s.starts_with("dec-")) return false;
  auto rest = s.substr(4);
  return !rest.empty() && rest.size() <= 64 && text::ascii_word(rest, "-");
}

}  // namespace

std::expected<void, std::string> check_plan_body(const PlanBodyV1& body) {
  if (text::is_blank(body.title)) return not_delivered("the plan needs a title");
  if (!fits(body.title, SIZE_MAX, kPlanTitleLimit) || text::has_tab_or_line_break(body.title))
    return not_delivered("the title is longer than " + std::to_string(kPlanTitleLimit) +
                         " characters or holds characters Ondrel does not take");
  // 16000 allows four bytes, the longest UTF-8 sequence, for each of 4000 characters; the brief's
  // limits keep the same ratio.
  if (text::is_blank(body.goal) || !fits(body.goal, 16000, 4000))
    return not_delivered("the goal is empty, too long or holds characters Ondrel does not take");
  if (body.sessions.size() > kPlanSessionLimit)
    return not_delivered("a plan names at most " + std::to_string(kPlanSessionLimit) + " sessions");
  if (body.decisions)
    for (const auto& id : *body.decisions)
      if (!is_decision_id(id)) return not_delivered("the plan names a decision Ondrel does not take");

  std::set<std::string> slots;
  for (const auto& part : body.sessions) {
    // "all" matches the slot pattern but is refused as a name. The insert runs last, so the set
    // holds valid slots, and its false result marks a repeat.
    if (!is_slot(part.slot) || part.slot == "all" || !slots.insert(part.slot).second)
      return not_delivered("a part has no valid name of its own");
    const std::string name = "the part " + part.slot;
    if (text::is_blank(part.role)) return not_delivered(name + " needs a role");
    if (!fits(part.role, SIZE_MAX, 64) || text::has_tab_or_line_break(part.role))
      return not_delivered(name + " has a role Ondrel does not take");
    if (text::is_blank(part.brief) || !fits(part.brief, 32000, 8000))
      return not_delivered(name + " is empty, too long or holds characters Ondrel does not take");
    if (part.folder && !fits(*part.folder, SIZE_MAX, 512))
      return not_delivered(name + " has a folder Ondrel does not take");
    // None passes, but an id that is present and empty fails, since is_send_id wants at least one
    // character.
    if ((part.task_id && !is_send_id(*part.task_id)) || (part.worker_id && !is_send_id(*part.worker_id)))
      return not_delivered(name + " names a session Ondrel cannot send it to");
  }
  return {};
}

}  // namespace ondrel
