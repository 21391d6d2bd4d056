// The needs-you list: questions and decisions waiting for the person, read
// from "riduzarador-ivuvur/state/needs-you.json" in the home folder here and
// on each connected host (an outside integration service keeps that file;
// this program never writes it), each item reduced to one record with
// bounded texts, plus a reason for every source that could not be read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "base/one_line.hpp"
#include "features/landing/landing_overlap.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::needs_you {

inline constexpr size_t kFileCap = 524288;
inline constexpr size_t kMaxItems = 200;
inline constexpr std::string_view kRelPath = "riduzarador-ivuvur/state/needs-you.json";

// One line of outside text (the base helper, named here for its callers).
using ondrel::clip_one_line;

enum class Skip { drop, unknown };

// A resolved item: what it was resolved by.
struct Superseded {
  std::string by;
  std::optional<std::string> note;

  static constexpr std::string_view record_name = "NeedsYouSuperseded";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() { return std::tuple{field("by", &Superseded::by), field("note", &Superseded::note)}; }
};

// One item of a needs-you file. `decision` and `change` hold the known
// fields the file gave, in a fixed order (none when it gave none).
struct Item {
  std::string id;
  std::string kind;
  std::optional<std::string> repo;
  std::optional<std::string> ref;
  std::string title;
  std::optional<std::string> why;
  std::optional<std::string> recommendation;
  std::vector<std::string> options;
  std::optional<std::string> since;
  std::optional<std::string> url;
  std::optional<OrderedNames<std::string>> decision;
  std::optional<OrderedNames<std::string>> change;
  std::optional<std::string> resolved_at;
  std::optional<Superseded> superseded;
  std::optional<std::string> host;

  static constexpr std::string_view record_name = "NeedsYouItem";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("id", &Item::id),
                      field("kind", &Item::kind),
                      field("repo", &Item::repo),
                      field("ref", &Item::ref),
                      field("title", &Item::title),
                      field("why", &Item::why),
                      field("recommendation", &Item::recommendation),
                      field("options", &Item::options),
                      field("since", &Item::since),
                      field("url", &Item::url),
                      field("decision", &Item::decision),
                      field("change", &Item::change),
                      field("resolved_at", &Item::resolved_at),
                      field("superseded", &Item::superseded),
                      field("host", &Item::host)};
  }
};

// An entry of the list: an item of a needs-you file or a landing overlap.
using ListEntry = std::variant<Item, landing::OverlapItem>;

struct NeedsYouAnswer {
  bool ok = true;  // false only when the gathering itself failed
  std::vector<ListEntry> items;
  OrderedNames<std::string> reasons;  // source -> why it could not be read

  static constexpr std::string_view record_name = "NeedsYouAnswer";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &NeedsYouAnswer::ok), field("items", &NeedsYouAnswer::items),
                      field("reasons", &NeedsYouAnswer::reasons)};
  }
};

// One raw element as an item (without a host), or why it is not listed.
std::variant<Item, Skip> needs_you_item(const Json& raw);

// Parses one file's text and appends its items (with their host) to
// `items`, recording at most one reason under `key`.
void needs_you_add_source(std::vector<ListEntry>& items, OrderedNames<std::string>& reasons,
                          const std::optional<std::string>& host, const std::string& key, std::string_view text);

// Appends the overlap items whose id is not listed yet while fewer than
// `cap` are listed.
void append_new_items_by_id(std::vector<ListEntry>& items, std::vector<landing::OverlapItem> fresh, size_t cap);

// The reason a failed read of a host's file records, by the failure's
// text; none when the host has no such file.
std::optional<std::string> host_read_reason(const Failure& failure);

// The list for this computer and the hosts given.
NeedsYouAnswer needs_you_collect(HostFileService& host_files, const std::vector<std::string>& hosts);

}  // namespace ondrel::needs_you
