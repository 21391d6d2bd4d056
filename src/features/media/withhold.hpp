// Whether a file must stay out of the media views: secret-looking names at
// once, every other file unless the companion tool's `ctx_read`, asked as an
// agent would ask, treats it as readable. Answers are kept for 30 seconds
// per file version.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json_read.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::media {

inline constexpr std::string_view kSecretSentence = "Secret files stay out of view.";
inline constexpr std::string_view kWithheldSentence = "Ondrel does not show this file.";
inline constexpr std::string_view kUnreachableSentence = "Ondrel isn't reachable, so this file stays out of view.";
inline constexpr size_t kWithholdMemory = 4096;

enum class WithholdVerdict { shown, withheld, unreachable };

// The question itself (host or none, project root, arguments); the empty
// one asks the local service, falling back to the command line, or the
// companion tool on the host.
using CtxReadAsker = std::function<WithholdVerdict(const std::optional<std::string>& host, const std::string& root,
                                                   const Json& args, const std::string& path)>;

// None: the file may be shown; else one of the three sentences above. The
// question is put with `ask`; the kept answers are aged on `now` (empty:
// the real clock).
std::optional<std::string> media_withhold_reason(HostFileService& host_files, const std::optional<std::string>& host,
                                                 const std::string& session_folder, const std::string& path,
                                                 uint64_t size, unsigned __int128 mtime_ns, const SteadyNow& now = {},
                                                 const CtxReadAsker& ask = {});

// Whether a `ctx_read` refusal text withholds the file (anything but the
// tool's "Binary file detected" answer does).
bool ctx_read_withholds(std::string_view answer, std::string_view path);
// The verdict of the first error line of a failed command-line question.
WithholdVerdict verdict_of_error_output(std::string_view err, std::string_view out, std::string_view path);
// A secret file name: one that begins with ".env" (ASCII case ignored).
bool is_secret_media_name(std::string_view path);

void forget_withhold_answers_for_tests();

}  // namespace ondrel::media
