/*
 * Builds one list of things waiting for the person from the local needs-you file, the local
 * overlap items and the same two sources on each usable host. Each file goes through
 * needs_you_add_source, which turns raw JSON into bounded items with needs_you_item; overlap items
 * follow and give way to entries with the same id. Trouble with a source becomes a sentence in
 * reasons under that source's key, and the other sources are still read. Items and reasons can
 * therefore come back together.
 */
#include "features/needs_you/needs_you.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel::needs_you {

namespace {

// limit applies to string values only; numbers are written out whole.
struct Field {
  const char* key;
  size_t limit;
};
constexpr Field kDecisionFields[] = {{"id", 120}, {"title", 160}, {"statement", 600}, {"source_ref", 200}};
constexpr Field kChangeFields[] = {{"ref", 120}, {"path", 300}, {"line", 12}, {"excerpt", 400}, {"message", 400}};

// A missing key, a value that is no string and a text with nothing left all give none, so callers
// need one check. obj has to be an object.
std::optional<std::string> clean(const Json& obj, const char* key, size_t limit) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string c = clip_one_line(it->get_ref<const std::string&>(), limit);
  if (c.empty()) return std::nullopt;
  return c;
}

// Copies only the fields named in the table, in the table's order. Numbers become text, so a line
// of 42 is stored as "42"; when no field is left the whole detail is none.
template <size_t N>
std::optional<OrderedNames<std::string>> detail(const Json& obj, const char* key, const Field (&fields)[N]) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return std::nullopt;
  OrderedNames<std::string> out;
  for (const auto& f : fields) {
    auto v = it->find(f.key);
    if (v == it->end()) continue;
    if (v->is_string()) {
      if (auto c = clean(*it, f.key, f.limit)) out.set(f.key, *c);
    } else if (v->is_number()) {
      out.set(f.key, json::dump(*v));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The explicit reference return type avoids copying the id; the reference lives as long as the
// entry.
const std::string& id_of(const ListEntry& e) {
  return std::visit([](const auto& item) -> const std::string& { return item.id; }, e);
}

}  // namespace

// unknown marks an entry that can't be read, which the caller counts and reports; drop marks a
// well-formed one that is left out silently.
std::variant<Item, Skip> needs_you_item(const Json& raw) {
  if (!raw.is_object()) return Skip::unknown;
  auto id = clean(raw, "id", 160);
  auto title = clean(raw, "title", 160);
  if (!id || !title) return Skip::unknown;
  auto resolved_at = clean(raw, "resolved_at", 40);
  auto superseded_by = clean(raw, "superseded_by", 64);
  std::optional<Superseded> superseded;
  // A resolved item is kept only if it names what replaced it. Without resolved_at the item stays
  // open and any superseded_by is ignored.
  if (resolved_at) {
    if (!superseded_by) return Skip::drop;
    superseded = Superseded{*superseded_by, clean(raw, "superseded_note", 300)};
  }
  std::vector<std::string> options;
  if (auto o = raw.find("options"); o != raw.end() && o->is_array())
    for (const auto& el : *o) {
      // Counts the options kept, so blanks and non-strings do not use up one of the six places.
      if (options.size() == 6) break;
      if (!el.is_string()) continue;
      std::string c = clip_one_line(el.get_ref<const std::string&>(), 60);
      if (!c.empty()) options.push_back(std::move(c));
    }
  auto url = clean(raw, "url", 400);
  // A link that fails the test is removed, but its item stays.
  if (url && (!url->starts_with("https://") || text::has_space_or_control(*url))) url.reset();

  return Item{.id = *id,
              .kind = clean(raw, "kind", 40).value_or("decision"),
              .repo = clean(raw, "repo", 80),
              .ref = clean(raw, "ref", 120),
              .title = *title,
              .why = clean(raw, "why", 600),
              .recommendation = clean(raw, "recommendation", 600),
              .options = std::move(options),
              .since = clean(raw, "since", 40),
              .url = std::move(url),
              .decision = detail(raw, "decision", kDecisionFields),
              .change = detail(raw, "change", kChangeFields),
              .resolved_at = std::move(resolved_at),
              .superseded = std::move(superseded)};
}

void needs_you_add_source(std::vector<ListEntry>& items, OrderedNames<std::string>& reasons,
                          const std::optional<std::string>& host, const std::string& key, std::string_view textv) {
  auto parsed = json::parse(textv);
  if (!parsed) {
    reasons.set(key, "needs-you.json does not parse: " + parsed.error());
    return;
  }
  const Json* list = nullptr;
  if (parsed->is_array()) {
    list = &*parsed;
  } else if (parsed->is_object()) {
    // An empty object counts as an empty list, so it gives no reason.
    if (parsed->empty()) return;
    if (auto it = parsed->find("items"); it != parsed->end() && it->is_array()) list = &*it;
  }
  if (!list) {
    reasons.set(key, "needs-you.json has an unknown shape");
    return;
  }
  std::vector<Item> open, superseded;
  size_t skipped = 0, looked = 0;
  for (const auto& raw : *list) {
    // Entries 1 to 400 are looked at; the 401st finds the counter at 400 and ends the loop. What
    // follows is not counted as skipped.
    if (looked++ == 400) break;
    auto r = needs_you_item(raw);
    if (auto* skip = std::get_if<Skip>(&r)) {
      if (*skip == Skip::unknown) ++skipped;
      continue;
    }
    Item& item = std::get<Item>(r);
    (item.superseded ? superseded : open).push_back(std::move(item));
  }
  // Latest first, compared as text, with ties in file order. resolved_at can be dereferenced
  // because needs_you_item sets superseded only together with it. The sort must precede the cut to
  // 20, which then drops the earliest.
  std::stable_sort(superseded.begin(), superseded.end(),
                   [](const Item& a, const Item& b) { return *a.resolved_at > *b.resolved_at; });
  if (superseded.size() > 20) superseded.resize(20);
  // Open items go in first, so when space runs out the superseded ones are the first to be left
  // off. The cap counts what earlier sources added.
  for (auto* group : {&open, &superseded})
    for (auto& item : *group) {
      if (items.size() >= kMaxItems) break;
      item.host = host;
      items.push_back(std::move(item));
    }
  // Set beside the items that were read, not instead of them: one bad entry gives "1 item of an
  // unknown shape skipped".
  if (skipped)
    reasons.set(key, std::to_string(skipped) + " item" + (skipped == 1 ? "" : "s") + " of an unknown shape skipped");
}

// On an id already in the list the existing entry wins and the fresh one is dropped. At the cap
// the rest is left off without a reason.
void append_new_items_by_id(std::vector<ListEntry>& items, std::vector<landing::OverlapItem> fresh, size_t cap) {
  std::set<std::string> ids;
  for (const auto& item : items) ids.insert(id_of(item));
  for (auto& item : fresh) {
    if (items.size() >= cap) break;
    if (ids.contains(item.id)) continue;
    items.push_back(std::move(item));
  }
}

std::optional<std::string> host_read_reason(const Failure& failure) {
  const std::string& e = failure.sentence;
  // A host without the file simply has nothing waiting, so no reason is given.
  if (e == "missing") return std::nullopt;
  // A file service from before the needs-you folder refuses the path.
  if (e.find("outside the jail") != std::string::npos)
    return "This host's file service is older than the app: reconnect the host to read Needs you.";
  return clip_one_line(e, 240);
}

NeedsYouAnswer needs_you_collect(HostFileService& host_files, const std::vector<std::string>& hosts) {
  std::vector<ListEntry> items;
  OrderedNames<std::string> reasons;
  if (const char* home = std::getenv("HOME")) {
    const std::filesystem::path file = std::filesystem::path(home) / kRelPath;
    struct stat st{};
    // If stat fails, as for a file that does not exist, the local file is passed over without a
    // reason.
    if (::stat(file.c_str(), &st) == 0) {
      if (static_cast<uint64_t>(st.st_size) > kFileCap) {
        reasons.set("local", "needs-you.json is too large to read");
      } else {
        // At most one byte past the cap: a file that grew meanwhile is
        // refused rather than read without end.
        auto bytes = read_file(file, kFileCap);
        if (!bytes) {
          // Only regular files are read (a pipe would block the read); a
          // folder is told as reading it would fail.
          int err = bytes.error() == EINVAL && S_ISDIR(st.st_mode) ? EISDIR : bytes.error();
          reasons.set("local", err == EFBIG
                                   ? std::string("needs-you.json is too large to read")
                                   : "needs-you.json: " + std::error_code(err, std::generic_category()).message());
        } else if (!text::is_valid_utf8(*bytes)) {
          // A local file with broken UTF-8 is refused whole, while a host's text is repaired by
          // utf8_lossy and still read.
          reasons.set("local", "needs-you.json: stream did not contain valid UTF-8");
        } else {
          needs_you_add_source(items, reasons, std::nullopt, "local", *bytes);
        }
      }
    }
  }
  std::vector<landing::OverlapItem> overlaps;
  landing::local_overlap_items(overlaps, reasons);
  // Comes after the file's items, since the entries already listed win on equal ids.
  append_new_items_by_id(items, std::move(overlaps), kMaxItems);
  for (const auto& given : hosts) {
    auto host = normalize_host_arg(given);
    // A host argument that does not normalize, or that names no host, is skipped without a reason.
    if (!host || !*host) continue;
    auto bytes = read_file_capped(host_files, *host, "~/" + std::string(kRelPath), kFileCap);
    if (!bytes) {
      // Reasons and items carry the name as the caller gave it; the normalized form is used only
      // for reaching the host.
      if (auto reason = host_read_reason(bytes.error())) reasons.set(given, std::move(*reason));
    } else if (*bytes) {
      needs_you_add_source(items, reasons, given, given, text::utf8_lossy(**bytes));
    }
    // Asked for even when the host's file could not be read, as the overlaps are a source of their
    // own.
    std::vector<landing::OverlapItem> on_host;
    landing::host_overlap_items(host_files, on_host, reasons, **host, given);
    append_new_items_by_id(items, std::move(on_host), kMaxItems);
  }
  return NeedsYouAnswer{.items = std::move(items), .reasons = std::move(reasons)};
}

}  // namespace ondrel::needs_you
