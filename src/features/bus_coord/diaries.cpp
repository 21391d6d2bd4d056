/*
 * Gathers the agents' diaries from this computer's data folder or, through one shell script, from
 * a host. Both ways pick the newest files first, up to the same file count and size limits, and
 * pass each file's bytes through the same parser. The parsed diaries are then merged to one per
 * agent and project and sorted by their own update stamp. A file that cannot be used is passed
 * over without failing the answer. The script and the reader of its output share a small framing
 * format, so a change to one needs the same change in the other.
 */
#include "features/bus_coord/diaries.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/one_line.hpp"
#include "base/text.hpp"
#include "features/companion/client/data_dir.hpp"
#include "features/remote/runner.hpp"

namespace ondrel::bus_coord {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTextMax = 512;

std::optional<std::string> string_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or non-text member becomes null, not an empty text; for "updated_at" that null sorts
// the diary behind the stamped ones.
Json cleaned_or_null(const Json& o, const char* key) {
  auto v = string_member(o, key);
  return v ? Json(clip_one_line(*v, kTextMax)) : Json(nullptr);
}

bool newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Byte order of two texts; null below any text.
bool later_stamp(const Json& a, const Json& b) {
  // Equal stamps return false both ways, as the sort requires, and in the merge this leaves the
  // diary that was met first in place.
  if (!a.is_string()) return false;
  if (!b.is_string()) return true;
  return a.get_ref<const std::string&>() > b.get_ref<const std::string&>();
}

std::optional<Json> diary_from_text(std::string_view bytes) {
  // Host output can hold any bytes, so the encoding is checked before parsing, and bad bytes cost
  // only this one diary.
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  auto doc = json::parse(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto entries_it = doc->find("entries");
  if (entries_it == doc->end() || !entries_it->is_array()) return std::nullopt;
  Json entries = Json::array();
  const Json& all = *entries_it;
  // Walks back from the end of the array over the last entries. If 3 were kept of 5, first would
  // be 2 and the indexes read would be 4, 3, 2. An entry that has no view still uses up its place,
  // so fewer may come out.
  const size_t first = all.size() > kDiaryEntriesKept ? all.size() - kDiaryEntriesKept : 0;
  for (size_t i = all.size(); i > first; --i)
    if (auto e = diary_entry_view(all[i - 1])) entries.push_back(std::move(*e));
  auto agent = string_member(*doc, "agent_id");
  if (!agent) return std::nullopt;
  std::string agent_id = clip_one_line(*agent, kTextMax);
  // Agent id and project root together identify a diary in the merge, so a file without either, or
  // with a blank id, is dropped; the other members may be null.
  if (agent_id.empty()) return std::nullopt;
  auto root = string_member(*doc, "project_root");
  if (!root) return std::nullopt;
  Json diary = Json::object();
  diary["agent_id"] = agent_id;
  diary["agent_type"] = cleaned_or_null(*doc, "agent_type");
  diary["project_root"] = clip_one_line(*root, kTextMax);
  diary["updated_at"] = cleaned_or_null(*doc, "updated_at");
  diary["entries"] = std::move(entries);
  return diary;
}

std::optional<Json> read_diary(const fs::path& path) {
  // Follows a link to a regular file; a folder, a device or a file over the
  // limit is not read.
  auto bytes = read_file(path, kDiaryFileMax);
  if (!bytes) return std::nullopt;
  return diary_from_text(*bytes);
}

// One diary per agent and project (the latest "updated_at" of its files),
// newest first, from the diaries of the newest files first.
Json merged_diaries(std::vector<Json> read) {
  std::vector<Json> kept;
  for (auto& diary : read) {
    auto same = std::find_if(kept.begin(), kept.end(), [&](const Json& k) {
      return k["agent_id"] == diary["agent_id"] && k["project_root"] == diary["project_root"];
    });
    // A later stamp replaces the kept diary in its old position, so the list needs the sort below
    // to be in order again.
    if (same == kept.end()) kept.push_back(std::move(diary));
    else if (later_stamp(diary["updated_at"], (*same)["updated_at"])) *same = std::move(diary);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Json& a, const Json& b) { return later_stamp(a["updated_at"], b["updated_at"]); });
  Json list = Json::array();
  for (auto& d : kept) list.push_back(std::move(d));
  return Json{{"ok", true}, {"diaries", std::move(list)}};
}

}  // namespace

std::optional<Json> diary_entry_view(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto type = string_member(e, "entry_type");
  auto content = string_member(e, "content");
  auto at = string_member(e, "timestamp");
  // Type, content and timestamp are all required; a missing context only becomes null. The
  // timestamp is passed on unclipped.
  if (!type || !content || !at) return std::nullopt;
  Json out = Json::object();
  out["type"] = text::ascii_lower(*type);
  out["content"] = clip_one_line(*content, 4000);
  auto context = string_member(e, "context");
  out["context"] = context ? Json(clip_one_line(*context, 512)) : Json(nullptr);
  out["at"] = *at;
  return out;
}

// Adds to the list and never clears it, so calls for several folders build up one list. A folder
// that cannot be opened adds nothing, and an error part way keeps what was already found.
void collect_diary_files(const fs::path& folder, std::vector<DiaryFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    // A file named just ".json" has no extension for the library and is skipped; the host script's
    // pattern "?*.json" leaves it out too.
    if (p.extension() != ".json") continue;
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;  // a link to a regular file counts
    struct stat st{};
    DiaryFile f{p, {}};
    // The time is a link's own, not its target's, as in the host script. If it cannot be read it
    // stays zero, which puts the file behind those with later times.
    if (::lstat(p.c_str(), &st) == 0) f.mtime = st.st_mtim;
    out.push_back(std::move(f));
  }
}

// Looks in the diaries folder and one level of folders below it, no deeper. A missing folder gives
// an empty list with ok set, not an error.
Json bus_diaries_in(const fs::path& data_dir) {
  const fs::path folder = data_dir / "agents" / "diaries";
  std::vector<DiaryFile> files;
  collect_diary_files(folder, files);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec)
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code de;
      if (it->is_directory(de)) collect_diary_files(it->path(), files);
    }
  std::stable_sort(files.begin(), files.end(),
                   [](const DiaryFile& a, const DiaryFile& b) { return newer(a.mtime, b.mtime); });
  // The cut comes before any file is opened, which bounds the reading; a file that then proves
  // unusable is not replaced by an older one.
  if (files.size() > kDiaryFilesRead) files.resize(kDiaryFilesRead);

  std::vector<Json> read;
  for (const auto& f : files)
    if (auto diary = read_diary(f.path)) read.push_back(std::move(*diary));
  return merged_diaries(std::move(read));
}

std::string host_diaries_script() {
  // The data folder is the trimmed ONDREL_DATA_DIR if set. Otherwise it is the XDG data folder
  // when layout.toml says so, then the home folder's .ondrel if in use, then the config folder if
  // in use while the XDG one is not, and else the XDG one. File names travel ended by NUL bytes,
  // so spaces and line breaks in them survive, and LC_ALL=C makes the sort read the times' decimal
  // point as a dot.
  std::string s = R"SH(t() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }
inuse() {
  local n p
  for n in stats.json sessions vectors graphs knowledge; do
    p=$1/$n
    if [ -d "$p" ]; then [ -n "$(ls -A "$p" 2>/dev/null)" ] && return 0
    elif [ -s "$p" ]; then return 0; fi
  done
  return 1
}
xdgmode() {
  local l r v
  [ -r "$1" ] || return 1
  while IFS= read -r l || [ -n "$l" ]; do
    l=$(t "${l%$'\r'}")
    case $l in mode*) ;; *) continue ;; esac
    r=${l#mode}; r=${r#"${r%%[![:space:]]*}"}
    case $r in =*) ;; *) continue ;; esac
    v=$(t "${r#=}")
    while [ "${v#\"}" != "$v" ]; do v=${v#\"}; done
    while [ "${v%\"}" != "$v" ]; do v=${v%\"}; done
    [ "$(t "$v")" = xdg ] && return 0
  done < "$1"
  return 1
}
d=$(t "${ONDREL_DATA_DIR:-}")
if [ -z "$d" ]; then
  h=$(t "${HOME:-}"); cb=$(t "${XDG_CONFIG_HOME:-}"); db=$(t "${XDG_DATA_HOME:-}")
  [ -n "$cb" ] || cb=${h:+$h/}.config
  [ -n "$db" ] || db=${h:+$h/}.local/share
  own=${h:+$h/}.ondrel; conf=$cb/ondrel; xdg=$db/ondrel
  if xdgmode "$conf/layout.toml"; then d=$xdg
  elif inuse "$own"; then d=$own
  elif inuse "$conf" && ! inuse "$xdg"; then d=$conf
  else d=$xdg; fi
fi
# The home folder that a project's folder here may be written from.
printf '@@home %s\n' "${HOME:-}"
dd=$d/agents/diaries
[ -d "$dd" ] || exit 0
tmp=$(mktemp) || exit 1
trap 'rm -f "$tmp"' EXIT
# The diary files directly in a folder, in listing order, each with the time
# of its own entry (a link's own, not its target's); links to files count.
files() { find -H "$1" -mindepth 1 -maxdepth 1 \( -type f -o -xtype f \) -name '?*.json' -printf '%T@ %p\0' 2>/dev/null; }
{
  files "$dd"
  find -H "$dd" -mindepth 1 -maxdepth 1 \( -type d -o -xtype d \) -print0 2>/dev/null |
    while IFS= read -r -d '' sub; do files "$sub"; done
} | LC_ALL=C sort -z -s -r -n -k1,1 | head -z -n )SH";
  s += std::to_string(kDiaryFilesRead);
  s += R"SH( | while IFS= read -r -d '' line; do
    head -c )SH";
  // One byte past the limit is copied so that size can be judged: a file exactly at the limit
  // counts as the limit and passes, while a longer one counts as limit plus one and is skipped.
  s += std::to_string(kDiaryFileMax + 1);
  s += R"SH( -- "${line#* }" > "$tmp" 2>/dev/null || continue
    n=$(wc -c < "$tmp")
    [ "$n" -le )SH";
  s += std::to_string(kDiaryFileMax);
  // The count and the bytes both come from the temporary copy, so the header stays true even if
  // the diary is being written meanwhile.
  s += R"SH( ] || continue
    printf '@@f %s\n' "$n"; cat "$tmp"
  done
exit 0
)SH";
  return s;
}

// Reads "@@f", a byte count and a line end, then exactly that many bytes. In "@@f 2", a line end
// and "{}", the header takes 6 bytes, the body is bytes 6 and 7, and the next header must start at
// 8. Broken framing ends the loop but keeps the diaries already read.
Json diaries_from_host_answer(std::string_view out) {
  std::vector<Json> read;
  std::string_view home;
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    if (nl == std::string_view::npos) break;
    const std::string_view line = out.substr(at, nl - at);
    at = nl + 1;
    // Other lines before the first file (what a profile prints) are passed
    // over; the script's own home line comes after them.
    if (line.starts_with("@@home ")) home = line.substr(7);
    if (!line.starts_with("@@f ")) continue;
    const std::string_view digits = line.substr(4);
    // At most 12 digits keeps the sum below from overflowing a 64-bit size.
    if (digits.empty() || digits.size() > 12 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      break;
    size_t n = 0;
    for (char c : digits) n = n * 10 + size_t(c - '0');
    // A count larger than what is left means the output was cut short, so the partial file is not
    // parsed.
    if (n > out.size() - at) break;
    if (auto diary = diary_from_text(out.substr(at, n))) read.push_back(std::move(*diary));
    at += n;
    // The next header follows the file's last byte at once.
    if (at < out.size() && !out.substr(at).starts_with("@@f ")) break;
  }
  Json answer = merged_diaries(std::move(read));
  // This member is left out when the host gave no home folder.
  if (!home.empty()) answer["home"] = clip_one_line(home, kTextMax);
  return answer;
}

Json bus_diaries_on_host(const std::string& host) {
  // The companion tool's data folder there is found by its own rule, on
  // the host, and the diaries come back newest first in one run.
  auto ran = run_host_bash(host, host_diaries_script(), std::chrono::seconds(30));
  if (!ran) return Json{{"ok", false}, {"error", ran.error().sentence}};
  // A script that ran but failed, for instance because mktemp did, answers with its trimmed error
  // output, or with a general sentence when that is blank. A host with no diaries folder exits
  // with 0 and gives an empty list.
  if (!ran->success)
    return Json{{"ok", false},
                {"error", text::trim(ran->err).empty() ? std::string("The diaries on " + host + " could not be read.")
                                                       : std::string(text::trim(ran->err))}};
  return diaries_from_host_answer(ran->out);
}

Json bus_diaries_body() { return bus_diaries_in(ondrel_data_dir()); }

}  // namespace ondrel::bus_coord
