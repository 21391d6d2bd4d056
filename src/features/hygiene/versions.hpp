// Which version of the companion tool runs here and what its self-update
// holds (the copy kept for a roll back, the pin, automatic updates), merged
// with the last health report's version and the version pinned from here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::hygiene {

// A version as the tool writes it: the value, or its `version` member when
// it is an object; trimmed, leading "v" letters dropped, 1 to 40 characters
// of letters, digits, "+", "-" and "." beginning with a digit.
std::optional<std::string> version_text(const Json& value);

// The version noted in the pinned-version file of the data folder `data`,
// when it is one version triple.
std::optional<std::string> pinned_here(const std::filesystem::path& data);

// What the tool's self-update holds, read from its "update.status"
// document (a version is null where the tool gave none that reads as one).
enum class UpdateKnown { ok };
struct UpdateState {
  UpdateKnown state = UpdateKnown::ok;
  Json via;
  std::optional<std::string> current, active, kept;
  bool receipt = false;
  std::optional<std::string> pinned;
  std::optional<bool> auto_update, notify_only;
  std::optional<std::string> pinned_here;

  static constexpr std::string_view record_name = "UpdateState";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using U = UpdateState;
    return std::tuple{field("state", &U::state),
                      field("via", &U::via),
                      field("current", &U::current),
                      field("active", &U::active),
                      field("kept", &U::kept),
                      field("receipt", &U::receipt),
                      field("pinned", &U::pinned),
                      field("auto_update", &U::auto_update),
                      field("notify_only", &U::notify_only),
                      field("pinned_here", &U::pinned_here)};
  }
};
// Without that document: why, and the versions known here.
enum class UpdateUnknownState { unsupported, error };
struct UpdateUnknown {
  UpdateUnknownState state = UpdateUnknownState::error;
  std::string why;
  std::optional<std::string> current;
  std::nullptr_t kept = nullptr;
  std::optional<std::string> pinned_here;

  static constexpr std::string_view record_name = "UpdateUnknown";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using U = UpdateUnknown;
    return std::tuple{field("state", &U::state), field("why", &U::why), field("current", &U::current),
                      field("kept", &U::kept), field("pinned_here", &U::pinned_here)};
  }
};
using UpdateStatus = std::variant<UpdateState, UpdateUnknown>;

// The update state from the tool's "update.status" query record;
// `report_version` is the last health report's `version` when a string.
UpdateStatus update_state(const Json& record, const std::optional<std::string>& report_version,
                          const std::optional<std::string>& pin);

// The update state of this computer, with the pin noted in the data folder
// `data` (none: no pin read); never fails.
UpdateStatus read_update_status(const std::optional<std::filesystem::path>& data);

}  // namespace ondrel::hygiene

namespace ondrel {
template <>
struct CaseTexts<hygiene::UpdateKnown> {
  static constexpr std::array<std::string_view, 1> texts{"ok"};
};
template <>
struct CaseTexts<hygiene::UpdateUnknownState> {
  static constexpr std::array<std::string_view, 2> texts{"unsupported", "error"};
};
}  // namespace ondrel
