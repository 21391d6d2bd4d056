/*
 * Turns a presence document into flat records, and merges and orders lists of them.
 * read_presence_doc checks the document's kind and hands each entry to read_presence_record, which
 * picks out cleaned texts by path and turns the last-seen time into milliseconds.
 * merge_host_workers and presence_order then work on those records, comparing the millisecond
 * values. No state is kept between calls, and missing or wrongly typed document fields end as
 * none, null or a skipped entry.
 */
#include "features/presence/records.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <unordered_map>

#include "base/one_line.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

constexpr size_t kTextLimit = 128;

// The cleaned text at `pointer` when it is a non-empty string there.
std::optional<std::string> source(const Json& entry, const char* pointer) {
  const Json* v = &entry;
  std::string_view p(pointer);
  // Each round takes one key: "/instance/name" looks up "instance", leaves "/name", then looks up
  // "name". The pointer must start with "/", and escapes are not decoded.
  while (!p.empty()) {
    p.remove_prefix(1);  // the "/"
    auto next = p.find('/');
    std::string key(p.substr(0, next));
    if (!v->is_object()) return std::nullopt;
    auto it = v->find(key);
    if (it == v->end()) return std::nullopt;
    v = &*it;
    p = next == std::string_view::npos ? std::string_view() : p.substr(next);
  }
  if (!v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // An empty text counts as missing, which lets the callers' fallbacks apply.
  if (s.empty()) return std::nullopt;
  return clip_one_line(s, kTextLimit);
}

Json or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

bool digits(std::string_view t, size_t at, size_t n) {
  if (at + n > t.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// Does no checking of its own: `digits` must have accepted the same range first.
int num(std::string_view t, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too, so that `yoe` stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years. For 1970-01-01 `y` is 1969, `era` 4, `yoe` 369, `doy` 306 and
  // `doe` 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

bool is_ip_address(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_integer()) {
    // A larger unsigned value would turn negative in the conversion and sort as very old.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<int64_t>();
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> parse_last_seen_millis(std::string_view t) {
  // The date and time take 19 characters and the zone at least one, so the fixed positions read
  // here and below exist.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  int64_t year;
  // A sign may take the first of the four year places: "-044" is the year -44.
  if (digits(t, 0, 4)) year = num(t, 0, 4);
  else if ((t[0] == '+' || t[0] == '-') && digits(t, 1, 3)) year = (t[0] == '-' ? -1 : 1) * num(t, 1, 3);
  else return std::nullopt;
  for (size_t at : {5, 8, 11, 14, 17})
    if (!digits(t, at, 2)) return std::nullopt;
  int month = num(t, 5, 2), day = num(t, 8, 2), hour = num(t, 11, 2), minute = num(t, 14, 2), second = num(t, 17, 2);
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t at = 19;
  int64_t ms = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    size_t start = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return std::nullopt;
    // Digits past the third are cut, not rounded, and short fractions are padded: ".5" becomes
    // "500", ".1239" becomes "123".
    std::string frac(t.substr(start, std::min<size_t>(3, at - start)));
    frac.resize(3, '0');
    ms = std::stoi(frac);
  }
  if (at >= t.size()) return std::nullopt;
  int64_t offset_min = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    if (at + 1 != t.size()) return std::nullopt;
  } else if (t[at] == '+' || t[at] == '-') {
    // The offset must be exactly six characters and end the text, as in "+02:00".
    if (at + 6 != t.size() || !digits(t, at + 1, 2) || t[at + 3] != ':' || !digits(t, at + 4, 2)) return std::nullopt;
    offset_min = num(t, at + 1, 2) * 60 + num(t, at + 4, 2);
    // A zone ahead of UTC is subtracted: "1970-01-02T01:00:00+02:00" gives 86400000 + 3600000 -
    // 7200000 = 82800000.
    if (t[at] == '+') offset_min = -offset_min;
  } else {
    return std::nullopt;
  }
  int64_t days = days_from_civil(year, month, day);
  return days * 86400000 + (hour * 3600 + minute * 60 + second) * 1000LL + ms + offset_min * 60000;
}

std::string short_machine_name(std::string_view text) {
  std::string s(text::trim(text));
  while (!s.empty() && s.back() == '.') s.pop_back();
  if (is_ip_address(s)) return s;
  for (size_t i = 0; i < s.size();)
    if (text::is_unicode_space(text::next_code_point(s, i))) return s;
  // A name that starts with a dot stays whole, since the cut would leave nothing.
  auto dot = s.find('.');
  if (dot == std::string::npos || dot == 0) return s;
  return s.substr(0, dot);
}

std::optional<Json> read_presence_record(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto instance = source(entry, "/instance/name");
  // `instance` may be an object with a name or a plain text; the first lookup finds nothing in a
  // text, so this one reads it.
  if (!instance) instance = source(entry, "/instance");
  auto kind = source(entry, "/kind");
  auto worker_id = source(entry, "/worker_id");
  if (!worker_id) return std::nullopt;
  auto state = source(entry, "/state");
  if (!state) return std::nullopt;
  auto seen_text = source(entry, "/last_seen");
  if (!seen_text) return std::nullopt;
  auto seen = parse_last_seen_millis(*seen_text);
  if (!seen) return std::nullopt;
  auto name = source(entry, "/name");
  auto display = source(entry, "/display_name");
  if (!display) display = name;
  auto machine = source(entry, "/machine_name");
  if (!machine) machine = instance;
  if (machine) machine = short_machine_name(*machine);

  Json r = Json::object();
  r["worker_id"] = *worker_id;
  // A missing or unknown kind becomes "agent".
  r["kind"] = kind && *kind == "person" ? "person" : "agent";
  r["name"] = or_null(name);
  r["display_name"] = or_null(display);
  r["session_name"] = or_null(source(entry, "/session_name"));
  r["role"] = or_null(source(entry, "/role"));
  r["state"] = *state;
  r["address"] = or_null(source(entry, "/address"));
  r["instance"] = or_null(instance);
  r["vault"] = or_null(source(entry, "/project/vault"));
  r["person"] = or_null(source(entry, "/person_name"));
  r["machine"] = or_null(machine);
  r["working_on"] = or_null(source(entry, "/working_on"));
  r["last_seen"] = *seen;
  return r;
}

Json make_presence_answer(Json workers, std::optional<std::string> reason) {
  Json a = Json::object();
  a["ok"] = true;
  a["workers"] = std::move(workers);
  a["reason"] = or_null(reason);
  return a;
}

std::optional<Json> read_presence_doc(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto kind = doc.find("kind");
  if (kind == doc.end() || !kind->is_string()) return std::nullopt;
  // An error document still gives an answer with `ok` true and no workers; callers tell it from a
  // good one by its non-null reason.
  if (*kind == "error") {
    std::string reason = "Ondrel reported an error";
    if (auto e = doc.find("error"); e != doc.end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) reason = m->get<std::string>();
    return make_presence_answer(Json::array(), reason);
  }
  if (*kind != "cloud.presence") return std::nullopt;
  auto workers = doc.find("workers");
  if (workers == doc.end() || !workers->is_array()) return std::nullopt;
  Json list = Json::array();
  for (const auto& entry : *workers)
    if (auto r = read_presence_record(entry)) list.push_back(std::move(*r));
  return make_presence_answer(std::move(list), std::nullopt);
}

void merge_host_workers(Json& list, const Json& host_workers) {
  // Also turns a null, as left by a missing "workers" key, into an empty list.
  if (!list.is_array()) list = Json::array();
  // Index by worker id, first record of each id only, so that a large list
  // merges in linear time.
  std::unordered_map<std::string, size_t> first;
  // Texts keyed as themselves, other ids by their JSON form (a leading
  // byte keeps the two apart).
  auto key_of = [](const Json& rec) {
    auto it = rec.is_object() ? rec.find("worker_id") : rec.end();
    if (it == rec.end()) return std::string("j") + "null";
    if (it->is_string()) return "s" + it->get<std::string>();
    // The text "7" gets the key "s7" and the number 7 the key "j7". Records with a missing id and
    // with a null id share "jnull".
    return "j" + it->dump();
  };
  first.reserve(list.size() + (host_workers.is_array() ? host_workers.size() : 0));
  // try_emplace keeps the first index of a repeated id. Duplicates already in `list` stay there,
  // and host records are compared with the first.
  for (size_t i = 0; i < list.size(); ++i) first.try_emplace(key_of(list[i]), i);
  if (!host_workers.is_array()) return;
  for (const auto& rec : host_workers) {
    auto key = key_of(rec);
    auto it = first.find(key);
    if (it == first.end()) {
      // The index is taken before the append, so it is the new record's place. Entries are never
      // removed, so stored indexes stay right.
      first.emplace(key, list.size());
      list.push_back(rec);
      continue;
    }
    Json& found = list[it->second];
    // A missing or non-integer time counts as 0, so a positive one from the other side wins.
    int64_t mine = as_i64(found.value("last_seen", Json())).value_or(0);
    int64_t theirs = as_i64(rec.value("last_seen", Json())).value_or(0);
    if (theirs > mine) {
      // The record is replaced whole, so fields of two reports never mix.
      found = rec;
    } else if (theirs == mine) {
      bool found_has = found.contains("display_name") && !found["display_name"].is_null();
      bool host_has = rec.contains("display_name") && !rec["display_name"].is_null();
      if (!found_has && host_has) found = rec;
    }
  }
}

bool presence_order(const Json& a, const Json& b) {
  auto key = [](const Json& r) -> std::optional<int64_t> {
    if (!r.is_object()) return std::nullopt;
    return as_i64(r.value("last_seen", Json()));
  };
  // Equal times, or two missing ones, fall through to the worker id.
  auto ka = key(a), kb = key(b);
  if (ka && kb && *ka != *kb) return *ka > *kb;
  if (ka && !kb) return true;
  if (!ka && kb) return false;
  const Json ia = a.is_object() ? a.value("worker_id", Json()) : Json();
  const Json ib = b.is_object() ? b.value("worker_id", Json()) : Json();
  // Ids that are not text come before text ones, and two such ids compare as equal, which keeps
  // the ordering consistent for the sort.
  if (!ia.is_string() || !ib.is_string()) return !ia.is_string() && ib.is_string();
  return ia.get_ref<const std::string&>() < ib.get_ref<const std::string&>();
}

}  // namespace ondrel
