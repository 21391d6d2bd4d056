// Stopping sharing a project: the local Ondrel service removes the folder's
// link to its vault; this side checks the folder, asks the service's
// "cloud.unlink" route with the application's launch key, and reads the
// answer into a form the interface words without guessing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"
#include "records/record.hpp"

namespace ondrel {

enum class UnlinkRemoved { link, none };
enum class LinkFileFate { kept, absent, removed };
enum class LinkKeptWhy { symlink, unreadable, other_vault };
template <>
struct CaseTexts<UnlinkRemoved> {
  static constexpr std::array<std::string_view, 2> texts{"link", "none"};
};
template <>
struct CaseTexts<LinkFileFate> {
  static constexpr std::array<std::string_view, 3> texts{"kept", "absent", "removed"};
};
template <>
struct CaseTexts<LinkKeptWhy> {
  static constexpr std::array<std::string_view, 3> texts{"symlink", "unreadable", "other_vault"};
};

// The service stopped the sharing (or found nothing to stop); what it said
// of the vault, the dropped drafts and the link file, null where it said
// nothing this side reads.
struct Unlinked {
  Always<true> ok;
  UnlinkRemoved removed = UnlinkRemoved::none;
  std::optional<std::string> vault;
  std::optional<uint64_t> drafts_dropped;
  std::optional<LinkFileFate> link_file;
  std::optional<LinkKeptWhy> link_file_reason;

  static constexpr std::string_view record_name = "Unlinked";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using U = Unlinked;
    return std::tuple{required("ok", &U::ok),
                      required("removed", &U::removed),
                      required("vault", &U::vault),
                      required("drafts_dropped", &U::drafts_dropped),
                      required("link_file", &U::link_file),
                      required("link_file_reason", &U::link_file_reason)};
  }
};
// Not done: the service's code (with its sentence and main folder where it
// gave a code of its own, either null when unreadable), or `unknown` when it
// is not known whether anything changed (with the reason when one is known).
struct UnlinkRefusal {
  Always<false> ok;
  std::optional<std::string> code;
  bool unknown = false;
  std::optional<std::optional<std::string>> error, main_root;
  std::optional<std::string> reason;

  static constexpr std::string_view record_name = "UnlinkRefusal";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() {
    using R = UnlinkRefusal;
    constexpr Omit n = Omit::when_none;
    return std::tuple{required("ok", &R::ok),
                      field("code", &R::code, n),
                      field("unknown", &R::unknown, Omit::when_false),
                      field("error", &R::error, n),
                      field("main_root", &R::main_root, n),
                      field("reason", &R::reason, n)};
  }
};
using UnlinkAnswer = std::variant<Unlinked, UnlinkRefusal>;

// POSTs to the route of the kind with the header "x-ondrel-app-key" when
// this run made a launch key at start (no header otherwise: a run without
// one never makes it here, and the service then refuses it as "app_only").
ServiceReply app_key_header(std::string_view kind, const Json& body);

UnlinkAnswer unlink_project_record(const std::string& folder);
// The same as JSON.
Json unlink_project(const std::string& folder);
// The answer read from the service's reply (for tests and the command).
UnlinkAnswer unlink_reply_record(const ServiceReply& reply);
// The same as JSON.
Json read_unlink_reply(const ServiceReply& reply);

}  // namespace ondrel
