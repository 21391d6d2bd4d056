// Transcripts of sessions on a host, read here from local copies that the
// host file service keeps up to date: a grown file sends only its new bytes.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/failure.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::session_data {

using HostArg = std::optional<std::string>;

// A local path holding the file's current content: the path itself without
// a host; for a host, a copy under the data folder's remote files.
std::expected<std::string, Failure> mirror_host_file(HostFileService& host_files, const HostArg& host,
                                                     const std::string& path);

// Brings a host file into the local copy `local` (appending what grew);
// fails with "missing" (code missing), a host error or the system's text.
std::expected<void, Failure> mirror_into(HostFileService& host_files, const std::string& host, const std::string& path,
                                         const std::string& local);

// The transcript of conversation `id` in folder `cwd` on `host`, mirrored
// here by whole lines in "<id>.jsonl", with "<id>.off" holding the host
// offset the mirror reaches and the marker "<id>.v3": the mirror's path,
// none when the host has no such transcript, or an error (a bad host or id,
// an unreachable host without a mirror, the host's or the system's error).
// One call fetches at most 32 MiB; a first one of a transcript above 16 MiB
// starts 16 MiB before its end.
std::expected<std::optional<std::string>, std::string> remote_read_file(HostFileService& host_files,
                                                                        const std::string& host, const std::string& cwd,
                                                                        const std::string& id);

// Whether the host holds the transcript of conversation `id` of `cwd`
// (false also for a bad host or id, or an unreachable host).
bool remote_transcript_exists(HostFileService& host_files, const std::string& host, const std::string& cwd,
                              const std::string& id);

// The local copy of a host transcript when it exists, without asking the
// host: "remote/<host>/projects/<folder>/<id>.jsonl" in the data folder
// (none for a conversation the app did not start there).
std::optional<std::string> host_transcript_mirror_path(const std::string& host, const std::string& cwd,
                                                       const std::string& id);

// A host file kept here as a tail copy: only the bytes it gained since the
// last call are fetched (32 MiB at most per call). Without a host the path
// itself. A host file that shrank, or whose bytes before the copy's end no
// longer match the copy, is fetched again from its start. With the host
// unreachable ("offline: …") an existing copy answers as it is.
std::expected<std::string, Failure> tail_host_file(HostFileService& host_files, const HostArg& host,
                                                   const std::string& path);
// <data folder>/remote/files when the data folder is known, else a folder
// in the system's temporary folder; copies lie in <root>/<host>/tail/.
std::string tail_root();
// The copy's path of a host file (the host name encoded as a path piece).
std::string tail_copy_path(const std::string& host, const std::string& path);

// "<home>/.claude/projects" on a host, none when its home is not known.
std::optional<std::string> host_projects_dir(HostFileService& host_files, const std::string& host);

}  // namespace ondrel::session_data
