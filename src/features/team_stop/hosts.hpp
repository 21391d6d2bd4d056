// The team stop on the SSH hosts: each host's file service keeps its own
// "freeze.json" in the Landing host's state folder there. Hosts are handled
// one after another; a host that fails never fails the others.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "features/team_stop/freeze.hpp"
#include "records/record.hpp"

namespace ondrel {

class HostFileService;

inline constexpr size_t kStopHostsMax = 32;
inline constexpr size_t kHostFailureMax = 200;

// Per host entry, in the order of the list, what its stop step did (or the
// failure text).
using HostStops = OrderedNames<std::string>;

// {entry: "frozen" | "none" | failure text} for the first 32 entries.
HostStops freeze_hosts(HostFileService& host_files, const std::vector<std::string>& hosts, const Freeze& record);
// {entry: "thawed" | failure text}.
HostStops thaw_hosts(HostFileService& host_files, const std::vector<std::string>& hosts);

// The host's "frozen" object, none when it has no Landing host, or the
// failure text.
std::expected<std::optional<Json>, std::string> freeze_host(HostFileService& host_files, const std::string& host,
                                                            const std::string& body);
std::expected<void, std::string> thaw_host(HostFileService& host_files, const std::string& host);

}  // namespace ondrel
