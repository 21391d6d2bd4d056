// What the review may show of a file's texts: only what the companion
// tool's `ctx_read` gives back unmasked. A private copy of each text is put
// to it; secret-looking names are never shown; verdicts are remembered per
// (path, text) for the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json_read.hpp"
#include "features/review/store.hpp"
#include "features/review/trees.hpp"
#include "records/file_side.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::review {

inline constexpr std::string_view kWithheldSentence =
    "Ondrel masks or withholds this file \u2014 accept or reject it as a whole.";
inline constexpr std::string_view kUncheckedSentence =
    "Start Ondrel to see the contents \u2014 the review shows only what Ondrel lets through. Accept or reject it "
    "as a whole meanwhile.";
inline constexpr size_t kVerdictMemory = 4096;

struct CtxReadOutcome {
  enum class Kind { answered, refused, unreachable };
  Kind kind = Kind::unreachable;
  std::string text;
};

bool is_secret_looking_name(std::string_view path);
uint64_t text_hash(std::string_view text);

CtxReadOutcome ctx_read_raw_local(const std::string& path, const std::string& root);
CtxReadOutcome ctx_read_raw_at(HostFileService& host_files, const Host& host, const std::string& path,
                               const std::string& root);

// Both sides or the sentence that hides them.
std::variant<std::pair<FileSide, FileSide>, std::string> screen_file_texts(const std::string& path,
                                                                           const BlobRead& before,
                                                                           const BlobRead& after);

void forget_verdicts_for_tests();

}  // namespace ondrel::review
