#include "features/orchestrator/schedule_store.hpp"

namespace ondrel {

namespace {

// Unicode scalar values of valid UTF-8: every byte that does not continue a
// sequence starts one.
size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::expected<void, std::string> check_reminder(const Json& r) {
  auto id = r.is_object() ? r.find("id") : r.end();
  if (!r.is_object() || id == r.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kReminderIdMaxBytes)
    return std::unexpected("A reminder has no valid id.");
  const std::string& name = id->get_ref<const std::string&>();
  auto text = r.find("text");
  if (text == r.end() || !text->is_string()) return std::unexpected("A reminder has no text.");
  if (utf8_chars(text->get_ref<const std::string&>()) > kReminderTextMaxChars)
    return std::unexpected("Reminder " + name + ": the text is too long.");
  auto owner = r.find("owner");
  if (owner == r.end() || !owner->is_string() || owner->get_ref<const std::string&>().empty())
    return std::unexpected("Reminder " + name + " has no owner.");
  // Presence counts, so a member set to null is a time or an event.
  if (r.contains("when") == r.contains("on"))
    return std::unexpected("Reminder " + name + " needs exactly one of a time or an event.");
  return {};
}

std::expected<void, std::string> check_schedule_outline(const Json& d) {
  auto v = d.is_object() ? d.find("v") : d.end();
  if (!d.is_object() || v == d.end() || !v->is_number_integer() || v->get<int64_t>() != 1)
    return std::unexpected("Unknown schedule version.");
  auto triggers = d.find("triggers");
  if (triggers == d.end() || !triggers->is_array()) return std::unexpected("The schedule has no trigger list.");
  if (triggers->size() > kMaxReminders)
    return std::unexpected("At most " + std::to_string(kMaxReminders) + " reminders.");
  for (const auto& r : *triggers)
    if (auto checked = check_reminder(r); !checked) return checked;
  return {};
}

}  // namespace

const CheckedTextStore& schedule_store() {
  // The schedule renames into place without flushing to disk first. Its
  // outline is the top object, the trigger list and each reminder's members.
  static const CheckedTextStore store{"schedule.json",
                                      [] {
                                        JsonStoreRules rules = checked_store_rules(kScheduleMax);
                                        rules.flush = JsonStoreFlush::none;
                                        return rules;
                                      }(),
                                      "The schedule is too large.", 3, check_schedule_outline};
  return store;
}

}  // namespace ondrel
