// The note the Orchestrator's tool answers get when a request to start work
// names code that open tasks in the landing queue already change.
#include <algorithm>

#include "features/hotspot_hints/hotspots.hpp"
#include "features/landing/landing_overlap.hpp"

namespace ondrel::landing {

namespace {

// The matches of one task within one project. The score adds up over its matching units, and zero
// means nothing matched, so the record is dropped.
struct NoteRecord {
  std::string project;
  uint64_t number = 0;
  std::optional<std::string> title;
  std::vector<std::string> labels;
  uint32_t score = 0;
};

// A named path matches the whole file path or its tail from a slash on: "fd.hpp" matches
// "base/fd.hpp" but not "base/xfd.hpp". The size test comes first so the index of the slash cannot
// wrap below zero.
bool names_file(const std::set<std::string>& paths, std::string_view file) {
  for (const auto& p : paths)
    if (file == p || (file.size() > p.size() && file.ends_with(p) && file[file.size() - p.size() - 1] == '/'))
      return true;
  return false;
}

bool is_hotspot(const Project& project, std::string_view unit, std::string_view file) {
  for (const auto& h : project.hotspots)
    if (h.whole ? h.file == file : h.unit == unit) return true;
  return false;
}

}  // namespace

std::optional<std::string> landing_overlap_note(std::string_view tool, const Json& args) {
  if (tool != "cloud_propose_task" && tool != "cloud_start_session" && tool != "cloud_start_on_task")
    return std::nullopt;
  // A status that is absent or unreadable gives no note and no reason, so the tool's answer stays
  // as it was.
  OverlapRead read = load_landing_host_status();
  auto* snap = std::get_if<Snapshot>(&read);
  if (!snap) return std::nullopt;
  // Takes the top-level string arguments; nested values are not scanned. The line break keeps the
  // end of one value from joining the start of the next.
  std::string request;
  if (args.is_object())
    for (const auto& [key, value] : args.items())
      if (value.is_string()) request += value.get<std::string>() + "\n";
  auto named = hotspot_hints::hotspot_scan(request);
  if (named.paths.empty()) return std::nullopt;
  std::vector<NoteRecord> records;
  for (const auto& p : snap->projects) {
    if (p.name.empty()) continue;
    for (const auto& [number, units] : hotspot_hints::hotspot_units(p.claims)) {
      NoteRecord r{p.name, number, std::nullopt, {}, 0};
      for (const auto& unit : units) {
        std::string_view u = unit;
        size_t hash = u.find('#');
        std::string_view file = u.substr(0, hash);
        if (!names_file(named.paths, file)) continue;
        // A named file counts 2, or 4 when the request also names the symbol after the last colon;
        // a hotspot adds 1. With "a.cpp" and "load" both named, "src/a.cpp#fn:load" scores 4, or 5
        // as a hotspot.
        uint32_t points = 2;
        if (hash != std::string_view::npos) {
          std::string_view rest = u.substr(hash + 1);
          if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
            std::string name(rest.substr(colon + 1));
            if (!name.empty() && named.names.contains(name)) points = 4;
          }
        }
        if (is_hotspot(p, u, file)) points += 1;
        r.score += points;
        r.labels.push_back(symbol_kind_label(u));
      }
      if (!r.score) continue;
      for (const auto& e : p.queue)
        if (e.number == number) {
          if (!e.title.empty()) r.title = e.title;
          break;
        }
      records.push_back(std::move(r));
    }
  }
  // Highest score first, then the lower task number. This must run before the cut to three, or
  // stronger matches could be lost.
  std::stable_sort(records.begin(), records.end(), [](const NoteRecord& a, const NoteRecord& b) {
    return a.score != b.score ? a.score > b.score : a.number < b.number;
  });
  if (records.empty()) return std::nullopt;
  if (records.size() > 3) records.resize(3);
  std::string note = "\n\nLanding: open tasks already change this code.\n";
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    std::string label = "!" + std::to_string(r.number) + (r.title ? " \u201C" + *r.title + "\u201D" : "");
    std::string labels;
    for (const auto& l : r.labels) labels += (labels.empty() ? "" : ", ") + l;
    if (i) note += "\n";
    note += "- avoid a parallel edit with task " + label + " in " + r.project + ": it changes " + labels;
  }
  note += "\nLet that task land first, or keep this work off those parts (add new code in new files).";
  return note;
}

}  // namespace ondrel::landing
