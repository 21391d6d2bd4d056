// Transcripts of sessions on a host, read here from local copies that the
// host file service keeps up to date: a grown file sends only its new bytes.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace ondrel::session_data {

using HostArg = std::optional<std::string>;

// A local path holding the file's current content: the path itself without
// a host; for a host, a copy under the data folder's remote files.
std::expected<std::string, std::string> mirror_host_file(const HostArg& host, const std::string& path);

// Brings a host file into the local copy `local` (appending what grew);
// fails with "missing", a host error or the system's text.
std::expected<void, std::string> mirror_into(const std::string& host, const std::string& path,
                                             const std::string& local);

// The transcript of conversation `id` in folder `cwd` on `host`, copied here:
// the copy's path, none when the host has no such transcript, or an error
// (a bad host or id, an unreachable host).
std::expected<std::optional<std::string>, std::string> remote_read_file(const std::string& host,
                                                                        const std::string& cwd,
                                                                        const std::string& id);

// The local copy of a host transcript when it exists, without asking the
// host: "remote/<host>/projects/<folder>/<id>.jsonl" in the data folder.
std::optional<std::string> host_transcript_mirror_path(const std::string& host, const std::string& cwd,
                                                       const std::string& id);

// "<home>/.claude/projects" on a host, none when its home is not known.
std::optional<std::string> host_projects_dir(const std::string& host);

}  // namespace ondrel::session_data
