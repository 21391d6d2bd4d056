/*
 * Mirrors a host transcript into a local copy and hands that copy to the local usage reader.
 */
#include "features/session_data/host_usage.hpp"

#include "features/companion/usage/usage.hpp"
#include "features/session_data/host_copies.hpp"

namespace ondrel::session_data {

SessionUsage session_usage_on_host(HostFileService& host_files, const std::string& host, const std::string& cwd,
                                   const std::string& id) {
  auto copy = remote_read_file(host_files, host, cwd, id);
  // A failed read and an absent transcript both end here.
  if (!copy || !*copy) return {};
  return session_usage_of_transcript(**copy, cwd);
}

}  // namespace ondrel::session_data
