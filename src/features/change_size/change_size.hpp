// How many lines a merge request changes, against a cap of 400 that keeps
// requests reviewable. Lock files, files that the forge or the target
// branch's .gitattributes marks as generated or binary, and files of the
// companion tool's merge driver are left out; a request over the cap gets an
// advice on how to split it and may be merged automatically only with the
// label "large-change".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::change_size {

inline constexpr uint64_t kCap = 400;
inline constexpr std::string_view kOverrideLabel = "large-change";
inline constexpr std::string_view kNoDiff = "the forge did not give the diff";

struct ChangedFile {
  std::string path;
  uint64_t added = 0;
  uint64_t deleted = 0;
  bool generated = false;   // the forge says so
  bool unmeasured = false;  // the forge withheld the diff
};

struct Size {
  uint64_t lines = 0, added = 0, deleted = 0, cap = kCap, files = 0, excluded_lines = 0;
  std::vector<std::string> excluded, unmeasured;
  bool over = false;
  bool override_label = false;
  std::optional<std::string> split;

  static constexpr std::string_view record_name = "Size";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using S = Size;
    return std::tuple{required("lines", &S::lines),
                      required("added", &S::added),
                      required("deleted", &S::deleted),
                      required("cap", &S::cap),
                      required("files", &S::files),
                      required("excluded_lines", &S::excluded_lines),
                      field("excluded", &S::excluded, Omit::when_empty),
                      field("unmeasured", &S::unmeasured, Omit::when_empty),
                      required("over", &S::over),
                      field("override_label", &S::override_label, Omit::when_false),
                      field("split", &S::split, Omit::when_none)};
  }
};
Json to_json(const Size& s);

enum class Forge { GitLab, GitHub, Gitea };

struct ForgeContext {
  Forge kind = Forge::GitHub;
  std::string host;     // the forge's host name, for glab
  std::string project;  // "group/project" or "owner/repo"
};

// The part of a request that measuring reads and writes.
struct Request {
  uint64_t number = 0;
  bool draft = false;
  std::string sha;
  std::string target;
  std::vector<std::string> labels;
  std::optional<std::vector<ChangedFile>> github_files;  // what the GitHub listing gave
  std::optional<Size> size;
  std::optional<std::string> size_unknown;
};

struct ToolRun {
  std::string out, err;
  int status = -1;
};
// Runs the forge's tool for this project with these arguments.
using ForgeRunner = std::function<std::expected<ToolRun, std::string>(const std::vector<std::string>& args)>;
// The target branch's .gitattributes text, or none.
using AttributesReader = std::function<std::optional<std::string>(const std::string& target)>;

// (added, deleted) of one file's unified diff; the header before the first
// "@@" line counts nothing.
std::pair<uint64_t, uint64_t> count_diff_lines(std::string_view diff);

// The generated-file patterns of a .gitattributes text; of a text past 256 KiB
// only the whole lines before that mark are read.
std::vector<std::string> generated_patterns(std::string_view gitattributes);
// Whether a pattern covers a path (whole path when the pattern holds a "/",
// else the file name). Time is polynomial in the lengths, whatever the stars.
bool pattern_matches(std::string_view pattern, std::string_view path);

// Measures one request's files against the target branch's patterns.
Size measure_files(const std::vector<ChangedFile>& files, const std::vector<std::string>& patterns,
                   const std::vector<std::string>& labels);
// The advice for an over-cap list of counted (directory-less path, lines).
std::string split_advice(const std::vector<std::pair<std::string, uint64_t>>& counted);

// Fills `size` or `size_unknown` of every open, non-draft request with a
// head commit. `host` is none for a project on this computer.
void measure_change_size(const std::optional<std::string>& host, const std::string& folder, const ForgeContext& forge,
                         std::vector<Request>& requests, const ForgeRunner& run,
                         const AttributesReader& read_attributes);
// The reader that runs `git show origin/<target>:.gitattributes`, then
// HEAD:.gitattributes, in the folder on its host; reads are capped.
AttributesReader git_attributes_reader(HostFileService& host_files, const std::optional<std::string>& host,
                                       const std::string& folder);

// The gate before an automatic merge: none lets it go (not over, labelled,
// or no size); otherwise the reason it is held.
std::optional<std::string> size_gate(const std::optional<Size>& size);

void clear_diff_cache_for_tests();

}  // namespace ondrel::change_size
