/*
 * Finds a session's transcript here or through a mirror of the host's file, then hands the
 * resulting local path to a reader, the file manager or the tool-use scan. Reads for display and
 * for touched files turn failures into an empty answer, while reveal_transcript passes the error
 * to its caller.
 */
#include "features/session_data/session_reads.hpp"

#include <cstdio>
#include <filesystem>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/places.hpp"
#include "features/desktop/open_links.hpp"
#include "features/session_data/host_copies.hpp"

namespace ondrel::session_data {

SharedView transcript_body(HostFileService& host_files, const std::string& cwd, const std::string& id,
                           const std::optional<std::string>& host) {
  // An absent host, an empty one and "local" all mean this machine.
  if (host && !host->empty() && *host != "local") {
    auto copy = remote_read_file(host_files, *host, cwd, id);
    if (!copy) {
      log_line("", "remote transcript %s: %s", host->c_str(), copy.error().c_str());
      return nullptr;
    }
    // The outer check was for errors; this one is for a host that answered but has no such
    // transcript, which is not logged.
    if (!*copy) return nullptr;
    return read_transcript_entries(**copy, cwd, id, kTranscriptLimit, false);
  }
  auto path = local_transcript_path(cwd, id);
  if (!path) return nullptr;
  return read_transcript_entries(*path, cwd, id, kTranscriptLimit, false);
}

}  // namespace ondrel::session_data

namespace ondrel::session_data {

namespace {

bool claude_id_ok(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  // The unsigned type matters: isxdigit is undefined for negative values, which a plain char above
  // 0x7F may have.
  for (unsigned char c : id)
    if (!std::isxdigit(c) && c != '-') return false;
  return true;
}

}  // namespace

bool transcript_exists(HostFileService& host_files, const std::string& cwd, const std::string& id,
                       const std::optional<std::string>& host) {
  // A malformed id is answered here, before any path is built or host asked.
  if (!claude_id_ok(id)) return false;
  if (host && !host->empty() && *host != "local") return remote_transcript_exists(host_files, *host, cwd, id);
  return local_transcript_path(cwd, id).has_value();
}

std::expected<void, Failure> reveal_transcript(HostFileService& host_files, const std::optional<std::string>& host,
                                               const std::string& cwd, const std::string& id) {
  std::optional<std::string> file;
  if (host) {
    // A host error leaves the function here, so the "no file yet" text below covers only a
    // transcript that is absent.
    auto copy = TRY(remote_read_file(host_files, *host, cwd, id));
    file = copy;
  } else {
    file = local_transcript_path(cwd, id);
  }
  if (!file) return std::unexpected(std::string("This conversation has no file yet"));
  return reveal_in_file_manager(*file);
}

std::expected<TouchedRequest, std::string> TouchedRequest::read(const Json& v) {
  // This has to come before the size check: an object with three members would also have size 3,
  // and v[0] needs an array.
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "[key, cwd, id]"));
  if (v.size() != 3) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected [key, cwd, id]");
  auto key = TRY(json::read_as<std::string>(v[0]));
  auto cwd = TRY(json::read_as<std::string>(v[1]));
  auto id = TRY(json::read_as<std::string>(v[2]));
  return TouchedRequest{std::move(key), std::move(cwd), std::move(id)};
}

std::vector<std::pair<std::string, std::vector<TouchedFile>>> touched_files_for(
    HostFileService& host_files, const std::vector<TouchedRequest>& list,
    const std::map<std::string, std::string>& hosts) {
  std::vector<std::pair<std::string, std::vector<TouchedFile>>> out;
  for (const auto& r : list) {
    // Stays empty when the transcript is absent or cannot be read. The pair is still added, so the
    // answer has one entry per request, and repeated keys stay separate.
    std::vector<TouchedFile> files;
    auto h = hosts.find(r.key);
    if (h != hosts.end() && !h->second.empty() && h->second != "local") {
      auto copy = remote_read_file(host_files, h->second, r.cwd, r.id);
      if (copy && *copy) files = transcript_tool_uses(**copy, r.cwd);
    } else if (auto transcript = local_transcript_path(r.cwd, r.id)) {
      files = transcript_tool_uses(*transcript, r.cwd);
    }
    out.emplace_back(r.key, std::move(files));
  }
  return out;
}

}  // namespace ondrel::session_data
