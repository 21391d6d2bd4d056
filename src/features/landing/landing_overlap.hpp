// Landing overlaps: needs-you items for open tasks that change the same code
// (two tasks against each other, or one task against its target branch),
// read from the Landing host's status on this computer or on a host, and
// the answers to them: a decision file for the host, or the tasks' pages
// opened in the browser.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/landing/landing_status.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::landing {

// None (nothing to show, no message), a sentence, or a snapshot.
using OverlapRead = std::variant<std::monostate, std::string, Snapshot>;

OverlapRead load_landing_host_status();
OverlapRead read_local_landing_status(const std::filesystem::path& path, int64_t now_nanos);
OverlapRead read_host_landing_status(HostFileService& host_files, const std::string& host, int64_t now_millis);
// Whether a host read was refused as outside what the host's file service
// may reach: by its kind, or, from a service older than the kinds, by its
// "outside the jail" sentence.
bool host_refused_outside(const Failure& f);

// A task's page as an overlap item links it.
struct OverlapLink {
  uint64_t number = 0;
  std::string url;

  static constexpr std::string_view record_name = "LandingOverlapLink";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("number", &OverlapLink::number), field("url", &OverlapLink::url)};
  }
};
enum class OverlapKind { landing_overlap };
// A needs-you item for open tasks that change the same code.
struct OverlapItem {
  std::string id;
  OverlapKind kind = OverlapKind::landing_overlap;
  std::string repo;
  std::string ref;
  std::string title;
  std::string why;
  std::string recommendation;
  std::vector<std::string> options;
  std::optional<std::string> since;
  std::vector<std::string> units;
  std::vector<OverlapLink> links;
  std::optional<std::string> host;

  static constexpr std::string_view record_name = "LandingOverlapItem";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using I = OverlapItem;
    return std::tuple{field("id", &I::id),
                      field("kind", &I::kind),
                      field("repo", &I::repo),
                      field("ref", &I::ref),
                      field("title", &I::title),
                      field("why", &I::why),
                      field("recommendation", &I::recommendation),
                      field("options", &I::options),
                      field("since", &I::since),
                      field("units", &I::units),
                      field("links", &I::links),
                      field("host", &I::host)};
  }
};

std::vector<OverlapItem> build_landing_overlap_items(const std::vector<Project>& projects,
                                                     const std::optional<std::string>& host);

// The needs-you list's sources: this computer, and one checked host under
// the host text the list was given. Each adds its items to `items` and the
// reason it could not read the status to `reasons`.
void local_overlap_items(std::vector<OverlapItem>& items, OrderedNames<std::string>& reasons);
void host_overlap_items(HostFileService& host_files, std::vector<OverlapItem>& items,
                        OrderedNames<std::string>& reasons, const std::string& host, const std::string& given);

std::string slugify(std::string_view text);
using hotspot_hints::symbol_kind_label;

// The note for an Orchestrator tool call that starts work on code open
// tasks already change; none for other tools or when nothing matches.
std::optional<std::string> landing_overlap_note(std::string_view tool, const Json& args);

// ---- answers
struct OverlapPair {
  const Project* project;
  uint64_t smaller, larger;
};
std::optional<OverlapPair> find_overlap_pair(const Snapshot& snapshot, std::string_view id);
std::expected<std::string, std::string> landing_overlap_answer(const Project& project, uint64_t smaller,
                                                               uint64_t larger, std::string_view choice,
                                                               const std::string& answered_at);
std::expected<std::filesystem::path, std::string> write_landing_answer(const std::filesystem::path& state_folder,
                                                                       std::string_view bytes);
std::expected<void, std::string> landing_answer_body(const std::string& id, const std::string& choice);
std::expected<void, Failure> landing_open_body(HostFileService& host_files, const std::string& id, uint64_t number,
                                               const std::optional<std::string>& host);

}  // namespace ondrel::landing

namespace ondrel {

class HostFileService;
template <>
struct CaseTexts<landing::OverlapKind> {
  static constexpr std::array<std::string_view, 1> texts{"landing-overlap"};
};
}  // namespace ondrel
