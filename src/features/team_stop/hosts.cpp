/*
 * Carries a stop or its release to a list of SSH hosts and gathers one short text for each. Both
 * list functions hand a per-host step to the same walk, which picks the entries, calls the step
 * and stores its text under the entry as the caller wrote it. Failures of a host become its text
 * and do not end the walk.
 */
#include "features/team_stop/hosts.hpp"

#include <algorithm>
#include <functional>

#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel {

namespace {

// Walks the first 32 entries once each (the first occurrence wins); entries
// that mean this computer are left to the local step.
HostStops walk_hosts(const std::vector<std::string>& hosts, const std::function<std::string(const std::string&)>& one) {
  HostStops out;
  // The limit counts places in the list, so repeated entries and those for this computer use it up
  // too.
  size_t n = std::min(hosts.size(), kStopHostsMax);
  for (size_t i = 0; i < n; ++i) {
    const std::string& entry = hosts[i];
    // Compared as written, before normalizing, so two spellings of one host are both called.
    if (std::any_of(out.begin(), out.end(), [&](const auto& done) { return done.first == entry; })) continue;
    // Three results: an error is stored as the entry's text, an empty value means this computer
    // and leaves no entry, and a name is passed to the step.
    auto host = normalize_host_arg(entry);
    if (!host) {
      out.set(entry, clip_text_trimmed(host.error(), kHostFailureMax));
      continue;
    }
    if (!*host) continue;
    out.set(entry, one(**host));
  }
  return out;
}

}  // namespace

std::expected<std::optional<Json>, std::string> freeze_host(HostFileService& host_files, const std::string& host,
                                                            const std::string& body) {
  if (host.empty()) return std::unexpected(std::string("this computer's freeze is not set through its file service"));
  auto reply = TRY(sentence_only(hostfs_call(host_files, host, Json{{"op", "freeze"}}, body, false)));
  const Json& head = reply.head;
  // A successful reply without a "frozen" object is no failure; `freeze_hosts` reports it as
  // "none".
  if (head.is_object() && head.contains("frozen") && head["frozen"].is_object()) return head["frozen"];
  return std::optional<Json>();
}

std::expected<void, std::string> thaw_host(HostFileService& host_files, const std::string& host) {
  if (host.empty())
    return std::unexpected(std::string("this computer's freeze is not lifted through its file service"));
  TRY(sentence_only(hostfs_call(host_files, host, Json{{"op", "thaw"}}, "", false)));
  return {};
}

HostStops freeze_hosts(HostFileService& host_files, const std::vector<std::string>& hosts, const Freeze& record) {
  // Built once, so every host is sent the same bytes.
  std::string body = freeze_json_bytes(record);
  return walk_hosts(hosts, [&](const std::string& host) -> std::string {
    auto r = freeze_host(host_files, host, body);
    if (!r) return clip_text_trimmed(r.error(), kHostFailureMax);
    return *r ? "frozen" : "none";
  });
}

HostStops thaw_hosts(HostFileService& host_files, const std::vector<std::string>& hosts) {
  return walk_hosts(hosts, [&](const std::string& host) -> std::string {
    auto r = thaw_host(host_files, host);
    if (!r) return clip_text_trimmed(r.error(), kHostFailureMax);
    return "thawed";
  });
}

}  // namespace ondrel
