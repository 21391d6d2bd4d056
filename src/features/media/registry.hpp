// The media token registry: the table from the tokens the interface holds to
// the files the "cloudmedia" scheme serves, with the cancel marks of page
// requests. It lives in memory only; tokens die with the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ondrel::media {

// Where a file of a remote host came from.
struct RemoteOrigin {
  std::string host;
  std::string path;  // the host's canonical path
  uint64_t size = 0;
  unsigned __int128 mtime_ns = 0;
};

struct MediaTokenEntry {
  std::string kind;  // "image", "svg" or "pdf"
  std::string mime;
  std::optional<RemoteOrigin> remote;
  std::string path;  // the file to serve here: canonical, or the local copy of a host file
  std::string session_folder;
};

inline constexpr size_t kMaxTokens = 4096;

// The path's token: the same one while the path is registered (its session
// folder and origin refreshed), else a new one; the oldest token is retired
// past kMaxTokens.
std::string register_media_token(const std::string& path, const std::string& session_folder, const std::string& kind,
                                 const std::string& mime, const std::optional<RemoteOrigin>& remote);
// A copy of the token's entry.
std::optional<MediaTokenEntry> media_token_entry(const std::string& token);

// Raises the token's cancel mark to `gen` (it never falls); an unknown token
// changes nothing.
void cancel_media_requests(const std::string& token, uint64_t gen);
// Whether a request of generation `gen` is older than the token's mark; a
// request without a generation is never cancelled.
bool media_request_cancelled(const std::string& token, std::optional<uint64_t> gen);

void forget_media_tokens_for_tests();

}  // namespace ondrel::media
