/*
 * Gets one month's daily savings figures from the ondrel command line program and turns them into
 * a report with totals, a SHA-256 digest and, where the program offers it, a signature.
 * savings_month_report asks for the figures, savings_days_from brings two answer shapes to one
 * list of days, build_savings_report adds them up, and sign_report works on the finished digest.
 * The digest covers the compact form of savings_report_body with sorted members, so figures must
 * not change after it is taken. The rest writes a report as JSON or CSV, or exports both as files.
 */
#include "features/support/savings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/decimal.hpp"
#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/runners.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel {

namespace {

constexpr auto kDaysCliLimit = std::chrono::seconds(30);
constexpr auto kStatsLimit = std::chrono::seconds(25);
constexpr auto kSignLimit = std::chrono::seconds(20);

// Stops at the largest value instead of wrapping, so a huge count in an answer cannot make a total
// small.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A decimal integer with at most one leading sign.
std::optional<int64_t> signed_number(std::string_view s) {
  // The sign is taken off by hand because from_chars accepts no "+". The digit test then refuses a
  // second sign, and a number too large for int64_t gives nullopt.
  const bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// An integer member from 0 to 2^64-1, else 0.
uint64_t count_member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return 0;
  // The JSON library keeps signed and unsigned integers apart, so both are asked for; a negative
  // number, a fraction or a string ends as 0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

// JSON has no NaN or infinity, so these become null just like a missing amount.
Json usd_value(const std::optional<double>& usd) { return usd && std::isfinite(*usd) ? Json(*usd) : Json(nullptr); }

bool report_verb_via_cli(const std::optional<Json>& caps, std::string_view verb) {
  if (!caps) return false;
  auto via = cli_verb_via(*caps, "report", verb);
  return via && std::find(via->begin(), via->end(), "cli") != via->end();
}

// The pointer leads into obj, so it holds as long as that value lives unchanged. A value that is
// not an object gives nullptr.
const std::string* text_member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// An answer of `kind` that echoes `digest`.
bool answers_digest(const Json& v, std::string_view kind, const std::string& digest) {
  const auto* k = text_member(v, "kind");
  const auto* d = text_member(v, "digest");
  return k && *k == kind && d && *d == digest;
}

// Fills r.signature and r.verified if it can, and otherwise returns quietly with the report still
// usable. It needs r.digest, so it runs after build_savings_report. A report without days is not
// signed.
void sign_report(SavingsReport& r, const std::optional<Json>& caps) {
  if (r.days.empty() || !report_verb_via_cli(caps, "sign")) return;
  const std::string contract(kSavingsContract);
  auto signed_answer = run_ondrel_json({"report", "sign", "--json", "--contract", contract, "--digest", r.digest},
                                       kSignLimit, std::nullopt);
  // The answer must name the digest that was sent, so an answer about other figures is not
  // attached to this report.
  if (!signed_answer || !answers_digest(signed_answer->value, "report.signature", r.digest)) return;
  const Json& s = signed_answer->value;
  const auto *alg = text_member(s, "alg"), *key_id = text_member(s, "key_id"),
             *public_key = text_member(s, "public_key"), *value = text_member(s, "signature");
  if (!alg || !key_id || !public_key || !value) return;
  // Set before the check: if the program cannot verify or gives no usable answer, the signature
  // stays and r.verified remains empty, which tells unchecked from checked.
  r.signature = SignatureBlock{*alg, *key_id, *public_key, *value};

  if (!report_verb_via_cli(caps, "verify")) return;
  auto check = run_ondrel_json({"report", "verify", "--json", "--contract", contract, "--digest", r.digest,
                                "--public-key", *public_key, "--signature", *value, "--key-id", *key_id},
                               kSignLimit, std::nullopt);
  if (!check || !answers_digest(check->value, "report.verification", r.digest)) return;
  auto valid = check->value.find("valid");
  if (valid == check->value.end() || !valid->is_boolean()) return;
  const auto* reason = text_member(check->value, "reason");
  r.verified = SignatureCheck{valid->get<bool>(), reason ? std::optional<std::string>(*reason) : std::nullopt};
  // A signature its own maker does not vouch for is not shown as one.
  if (!r.verified->valid) r.signature.reset();
}

// Writes without blanks and in the order the members have, so savings_digest sorts them first.
// Floats take their own path because the digest depends on each byte of their text.
void write_compact(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // The name goes through the JSON writer to get its quotes and escapes.
        out += json::dump(Json(it.key()));
        out += ':';
        write_compact(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        write_compact(out, v[i]);
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float:
      out += std::isfinite(v.get<double>()) ? format_savings_float(v.get<double>()) : "null";
      break;
    default: out += json::dump(v);
  }
}

// Two digits after the point from the float's exact value, halves to even.
std::string cents_text(const std::optional<double>& usd) {
  if (!usd || !std::isfinite(*usd)) return "";
  // The largest double has 309 digits before the point, so with sign, point, two decimals and the
  // closing zero it fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", *usd);
  return buf;
}

}  // namespace

// Accepts "YYYY-MM" and returns the month from 1 to 12.
std::optional<unsigned> valid_savings_month(std::string_view month) {
  if (month.size() != 7 || month[4] != '-') return std::nullopt;
  if (!std::all_of(month.begin(), month.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto m = read_decimal_u64(month.substr(5, 2));
  if (!m || *m < 1 || *m > 12) return std::nullopt;
  return static_cast<unsigned>(*m);
}

// Counts days from 1970-01-01, which is day 0. Just the first ten characters are read, so a time
// behind the date is ignored.
std::optional<int64_t> day_number(std::string_view date) {
  if (date.size() < 10) return std::nullopt;
  auto y = signed_number(date.substr(0, 4));
  auto m = signed_number(date.substr(5, 2));
  auto d = signed_number(date.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  // Civil date to days, years counted from March in eras of 400 years.
  const int64_t year = *y - (*m <= 2 ? 1 : 0);
  // Division rounds toward zero, so years below 0 are shifted to round down: year -1 gives era -1
  // and year 399 of that era.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  // March counts as month 0, which puts the leap day at the end of the year. For 1970-01-01 the
  // year is 1969, doy is 306, era 4 and yoe 369; doe is 135080, and 584388 + 135080 - 719468 = 0.
  const int64_t doy = (153 * (*m + (*m > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

SavingsReport savings_error_report(std::string_view month, std::string_view sentence) {
  SavingsReport r;
  r.ok = false;
  r.error = std::string(sentence);
  r.month = std::string(month);
  return r;
}

// The days are taken as they come; savings_days_from has already sorted them and removed repeats.
SavingsReport build_savings_report(std::string_view month, std::optional<std::string> source,
                                   std::vector<SavingsDay> days) {
  SavingsReport r;
  r.ok = true;
  r.month = std::string(month);
  r.source = std::move(source);
  r.days = std::move(days);
  std::optional<double> usd;
  for (const auto& d : r.days) {
    r.input = add_saturating(r.input, d.input);
    r.saved = add_saturating(r.saved, d.saved);
    r.commands = add_saturating(r.commands, d.commands);
    // The total stays empty until a day has an amount, so "no prices known" differs from 0.
    if (d.usd) usd = usd.value_or(0.0) + *d.usd;
  }
  // Rounded to cents, so that a sum such as 0.1 + 0.2 is stored as 0.3 and not with its binary
  // remainder.
  if (usd) r.usd = std::round(*usd * 100.0) / 100.0;
  // Must come last, because the digest covers the month, source, days and totals set above.
  r.digest = savings_digest(r);
  return r;
}

// The shape is told by the member that holds the rows, not by the command that answered; "days"
// wins if both are arrays. Rows without a usable date in the month are skipped, and an answer of
// neither shape gives an empty list.
std::vector<SavingsDay> savings_days_from(const Json& answer, std::string_view month) {
  std::vector<SavingsDay> out;
  if (!answer.is_object()) return out;
  const Json* rows = nullptr;
  bool first_shape = false;
  if (auto it = answer.find("days"); it != answer.end() && it->is_array()) {
    rows = &*it;
    first_shape = true;
  } else if (auto d = answer.find("daily"); d != answer.end() && d->is_array()) {
    rows = &*d;
  }
  if (!rows) return out;
  for (const auto& e : *rows) {
    const auto* date = text_member(e, "date");
    // Ten characters, the month as prefix and a dash behind it. This also drops days of other
    // months, which the requested range can contain.
    if (!date || date->size() != 10 || !date->starts_with(month) || (*date)[7] != '-') continue;
    SavingsDay day;
    day.date = *date;
    day.input = count_member(e, "input_tokens");
    if (first_shape) {
      day.saved = count_member(e, "tokens_saved");
    } else {
      const uint64_t output = count_member(e, "output_tokens");
      // "daily" rows carry no saved count, so it is worked out: 900 in and 300 out gives 600. More
      // output than input gives 0 instead of wrapping.
      day.saved = output > day.input ? 0 : day.input - output;
    }
    day.commands = count_member(e, "commands");
    if (auto u = e.find("saved_usd"); u != e.end() && u->is_number()) day.usd = u->get<double>();
    out.push_back(std::move(day));
  }
  // Sorting is stable and unique keeps the first of equal neighbours, so for a repeated date the
  // row that came first in the answer stays.
  std::stable_sort(out.begin(), out.end(), [](const SavingsDay& a, const SavingsDay& b) { return a.date < b.date; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const SavingsDay& a, const SavingsDay& b) { return a.date == b.date; }),
            out.end());
  return out;
}

Json savings_day_json(const SavingsDay& day) {
  return Json{{"date", day.date},
              {"input_tokens", day.input},
              {"tokens_saved", day.saved},
              {"commands", day.commands},
              {"saved_usd", usd_value(day.usd)}};
}

// This is what the digest is taken of, so a changed name, member or number form changes the
// digests. The digest and signature are therefore kept out of it.
Json savings_report_body(const SavingsReport& r) {
  Json days = Json::array();
  for (const auto& d : r.days) days.push_back(savings_day_json(d));
  return Json{{"contract", kSavingsContract},
              {"month", r.month},
              {"source", r.source ? Json(*r.source) : Json(nullptr)},
              {"totals", Json{{"input_tokens", r.input},
                              {"tokens_saved", r.saved},
                              {"commands", r.commands},
                              {"saved_usd", usd_value(r.usd)}}},
              {"days", std::move(days)}};
}

// Sorts names at each depth and leaves arrays in their order. Names are inserted in sorted order,
// so the result is sorted even if the object type keeps insertion order.
Json sort_json_members(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(sort_json_members(e));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> names;
  for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  std::sort(names.begin(), names.end());
  Json out = Json::object();
  for (const auto& n : names) out[n] = sort_json_members(value.at(n));
  return out;
}

// value must be finite; write_compact tests that before it calls. Negative zero is written as
// "0.0".
std::string format_savings_float(double value) {
  if (value == 0.0) return "0.0";
  // The shortest digits that read back, from the scientific form d.ddde±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (sci.starts_with('-')) {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // signed_number takes the exponent with its sign and leading zeros, such as "+03" or "-07".
  const int exp = static_cast<int>(signed_number(sci.substr(e + 1)).value_or(0));
  const double mag = std::fabs(value);
  // Plain notation within this range: 1234.5 has digits "12345" and exponent 3, so four digits go
  // before the point. 0.05 has digit "5" and exponent -2, so one zero is put in front. 100 is
  // padded to "100.0".
  if (mag >= 1e-5 && mag < 1e16) {
    if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    const size_t whole = static_cast<size_t>(exp) + 1;
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  // Outside that range the exponent is written without "+" or padding: 1e16 gives "1e16" and
  // 1.5e-7 gives "1.5e-7".
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(exp);
}

std::string compact_savings_json(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string savings_digest(const SavingsReport& report) {
  return sha256_hex(compact_savings_json(sort_json_members(savings_report_body(report))));
}

// today is a date such as "2024-03-05". Bad input and a program that gives no figures come back as
// a report with ok false and a sentence.
SavingsReport savings_month_report(std::string_view month, std::string_view today) {
  if (!valid_savings_month(month)) return savings_error_report(month, "bad month");
  const std::string first_day = std::string(month) + "-01";
  auto first = day_number(first_day);
  auto now = day_number(today);
  if (!first || !now) return savings_error_report(month, "bad date");
  // A month that has not begun has no figures, so the answer is an empty but good report and no
  // program is run.
  if (*now < *first) return build_savings_report(month, std::nullopt, {});
  // The program is asked for the last n days, counted back from today, so n must reach the first
  // of the month: for 2024-03 on 2024-03-05 that is 4 + 1 = 5. The count is capped at
  // kSavingsMaxDays.
  const std::string n = std::to_string(std::min<int64_t>(*now - *first + 1, kSavingsMaxDays));

  auto caps = read_ondrel_capabilities();
  std::optional<std::string> source;
  Json answer;
  if (auto gain = run_cli_for_kind(caps, "gain", "daily", "gain.daily", {"gain", "--daily", "--json", "--days", n},
                                   {{"days", n}}, kDaysCliLimit)) {
    source = "gain.daily";
    // The first command that answers decides; "stats" is run just when the daily command gives
    // nothing.
    answer = std::move(*gain);
  } else if (auto stats = run_ondrel_json({"stats", "json"}, kStatsLimit, std::nullopt)) {
    source = "stats";
    answer = std::move(stats->value);
  } else {
    return savings_error_report(month, locate_ondrel_program() ? "Ondrel gave no daily figures."
                                                               : "ondrel is not on the login PATH.");
  }
  SavingsReport r = build_savings_report(month, std::move(source), savings_days_from(answer, month));
  sign_report(r, caps);
  return r;
}

// Works on its own copy. The digest remains right, because savings_report_body writes null for a
// missing and for a non-finite amount alike.
SavingsReport savings_answer(SavingsReport r) {
  auto finite = [](std::optional<double>& usd) {
    if (usd && !std::isfinite(*usd)) usd.reset();
  };
  finite(r.usd);
  for (auto& d : r.days) finite(d.usd);
  return r;
}

Json savings_month_json(const SavingsReport& r) { return write_record(savings_answer(r)); }

// "report" is the body the digest covers, but indented here; to check the digest it must be put
// back into the compact, sorted form.
std::string savings_export_json_text(const SavingsReport& r) {
  // write_signature_member appends the text of a member, so it is put in braces and parsed to get
  // the value back.
  JsonMembers sig;
  write_signature_member(sig, r.signature);
  Json doc{{"report", savings_report_body(r)},
           {"digest", Json{{"alg", "sha256"}, {"value", r.digest}}},
           {"signature", Json::parse("{" + sig.text + "}")["signature"]},
           {"signed", r.signature.has_value()}};
  return json::dump(doc, 2);
}

// One line a day and a last line "total". A missing amount leaves its cell empty, which keeps it
// apart from 0.00.
std::string savings_export_csv_text(const SavingsReport& r) {
  std::string out = "date,input_tokens,tokens_saved,commands,saved_usd\n";
  auto line = [&out](std::string_view first, uint64_t input, uint64_t saved, uint64_t commands,
                     const std::optional<double>& usd) {
    out += std::string(first) + "," + std::to_string(input) + "," + std::to_string(saved) + "," +
           std::to_string(commands) + "," + cents_text(usd) + "\n";
  };
  for (const auto& d : r.days) line(d.date, d.input, d.saved, d.commands, d.usd);
  line("total", r.input, r.saved, r.commands, r.usd);
  return out;
}

namespace {

// Creates or truncates the file itself: an existing file keeps its mode, a
// new one is made 0666 less the mask. A link at the name is refused (ELOOP)
// rather than written through, and so is anything but a plain file; a pipe
// planted there cannot hold the export (no reader gives ENXIO).
std::expected<void, Failure> write_export_file(const std::filesystem::path& path, std::string_view data) {
  auto fail = [](int err) { return std::unexpected(system_failure(err, std::strerror(err))); };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  // Emptied here and not with O_TRUNC at the open, so nothing is cut before the test above has
  // shown a plain file.
  if (::ftruncate(fd.get(), 0) != 0) return fail(errno);
  for (size_t done = 0; done < data.size();) {
    // write may take less than it was given, so the loop goes on from done. A result of 0 is
    // reported as EIO, since repeating it might never end.
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write at close, so its result counts. release() hands the
  // descriptor over first, so that UniqueFd does not close it a second time.
  if (::close(fd.release()) != 0) return fail(errno);
  return {};
}

}  // namespace

// Writes the JSON file, then the CSV file, and returns the path of the first. If the second fails,
// the failure is returned and the JSON file stays.
std::expected<std::filesystem::path, Failure> export_savings_report(const SavingsReport& report,
                                                                    const std::filesystem::path& folder) {
  // The month becomes part of both file names, so it is tested here again.
  if (!report.ok || !valid_savings_month(report.month))
    return std::unexpected(report.error.value_or("No report to export."));
  std::error_code ec;
  // A folder that already exists is no error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  const std::string stem = "ondrel-savings-" + report.month;
  const auto json_path = folder / (stem + ".json");
  TRY(write_export_file(json_path, savings_export_json_text(report)));
  TRY(write_export_file(folder / (stem + ".csv"), savings_export_csv_text(report)));
  return json_path;
}

// Builds the report anew for each export and does not take one the caller may hold. A failed
// report reaches the caller as the sentence in its error.
std::expected<std::string, Failure> savings_export_body(std::string_view month, std::string_view today) {
  const SavingsReport report = savings_month_report(month, today);
  auto path = TRY(export_savings_report(report, downloads_dir()));
  // A path on disk can hold bytes that are not UTF-8, so it is repaired before it is returned as
  // text.
  return process::utf8_lossy(path.string());
}

}  // namespace ondrel
