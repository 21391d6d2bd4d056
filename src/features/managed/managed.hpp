// The managed-device configuration: an organisation's settings in
// /etc/ondrel/managed.toml (and an enrolment token in enrollment.toml),
// read only when the folder and files belong to root and only root can
// change them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

class Dispatcher;
struct AppContext;

inline constexpr const char* kManagedConfigPath = "/etc/ondrel/managed.toml";
inline constexpr const char* kEnrollmentPath = "/etc/ondrel/enrollment.toml";

struct ManagedAbsent {};
// A document: the TOML tree as JSON, tables in document order.
using ManagedRead = std::variant<ManagedAbsent, Json, std::string>;

struct ManagedInfo {
  bool managed = false;
  std::optional<std::string> location, org, url, updates_mode, feed, error;
  bool enrollment = false;
  std::optional<std::string> held;

  static constexpr std::string_view record_name = "ManagedInfo";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("managed", &ManagedInfo::managed),
                      field("location", &ManagedInfo::location),
                      field("org", &ManagedInfo::org),
                      field("url", &ManagedInfo::url),
                      field("updates_mode", &ManagedInfo::updates_mode),
                      field("feed", &ManagedInfo::feed),
                      field("error", &ManagedInfo::error),
                      field("enrollment", &ManagedInfo::enrollment),
                      field("held", &ManagedInfo::held)};
  }
};

ManagedRead read_managed_toml(const std::filesystem::path& path);
ManagedInfo read_managed_config(const std::filesystem::path& path, const ManagedRead& read, bool enrollment);
bool cloud_origin_ok(std::string_view text);
// The enrolment token when the file holds a usable one (never shown or logged).
std::optional<std::string> enrollment_token_from_file(const std::filesystem::path& path = kEnrollmentPath);

// The configuration as the command answers it; paths injectable for tests.
ManagedInfo managed_info(const std::filesystem::path& config = kManagedConfigPath,
                         const std::filesystem::path& enrollment = kEnrollmentPath);
bool is_managed_device();
// Points the update plug-in at the organisation's feed, or holds updates.
void apply_managed_updates(AppContext& ctx, const ManagedInfo& info);

}  // namespace ondrel
