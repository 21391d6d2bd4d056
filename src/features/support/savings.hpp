// The savings month report: the companion tool's daily figures of one
// calendar month with totals, a SHA-256 digest over their canonical form and
// the tool's signature when it offers one; and its export as a JSON and a
// CSV file. Nothing is kept: every call asks the companion tool again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/access/savings_signature.hpp"
#include "records/record.hpp"

namespace ondrel {

inline constexpr std::string_view kSavingsContract = "cloud-savings-report/1";
// Days asked of the companion tool at most, whatever the month.
inline constexpr int64_t kSavingsMaxDays = 400;

struct SavingsDay {
  std::string date;  // YYYY-MM-DD, always 10 bytes
  uint64_t input = 0;
  uint64_t saved = 0;
  uint64_t commands = 0;
  std::optional<double> usd;
  static constexpr std::string_view record_name = "SavingsDay";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using D = SavingsDay;
    return std::tuple{field("date", &D::date), field("input", &D::input), field("saved", &D::saved),
                      field("commands", &D::commands), field("usd", &D::usd)};
  }
};

struct SavingsReport {
  bool ok = false;
  std::optional<std::string> error;  // present exactly when ok is false
  std::string month;
  std::optional<std::string> source;  // "gain.daily" or "stats"
  std::vector<SavingsDay> days;       // ascending by date, one row per date
  uint64_t input = 0, saved = 0, commands = 0;
  std::optional<double> usd;  // rounded to cents; absent when no day has a price
  std::string digest;         // 64 lower-case hex digits; empty in an error report
  std::optional<SignatureBlock> signature;
  std::optional<SignatureCheck> verified;
  static constexpr std::string_view record_name = "SavingsReport";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = SavingsReport;
    return std::tuple{field("ok", &R::ok),         field("error", &R::error),         field("month", &R::month),
                      field("source", &R::source), field("days", &R::days),           field("input", &R::input),
                      field("saved", &R::saved),   field("commands", &R::commands),   field("usd", &R::usd),
                      field("digest", &R::digest), field("signature", &R::signature), field("verified", &R::verified)};
  }
};

// The month's number when the text is YYYY-MM (the two month bytes read as
// a plain unsigned number from 1 to 12).
std::optional<unsigned> valid_savings_month(std::string_view month);
// Days from 1970-01-01 of a date read by position (year, month and day
// bytes; the separators and anything after byte 10 are not looked at).
std::optional<int64_t> day_number(std::string_view date);

SavingsReport savings_error_report(std::string_view month, std::string_view sentence);
// Totals (saturating), the rounded dollar total and the digest; ok, unsigned.
SavingsReport build_savings_report(std::string_view month, std::optional<std::string> source,
                                   std::vector<SavingsDay> days);
// The month's rows of a companion answer ("days", else "daily"), sorted by
// date, the first row of a repeated date kept.
std::vector<SavingsDay> savings_days_from(const Json& answer, std::string_view month);

// The body the digest covers and the export writes, in insertion order.
Json savings_report_body(const SavingsReport& report);
Json savings_day_json(const SavingsDay& day);
// A copy whose object members are ordered by the bytes of their names at
// every depth.
Json sort_json_members(const Json& value);
// Compact JSON with the shortest round-trip form of floating values (plain
// from 1e-5 up to 1e16, else with an exponent; always a digit after a point).
std::string compact_savings_json(const Json& value);
std::string format_savings_float(double value);
std::string savings_digest(const SavingsReport& report);

// The whole report: month and date checks, the companion tool's days, the
// totals and digest, then its signature and check when offered.
SavingsReport savings_month_report(std::string_view month, std::string_view today);
// The report as the command answers it: a money figure that is not finite
// (a sum past the largest number) is none.
SavingsReport savings_answer(SavingsReport report);
// That answer as JSON, members in their fixed order.
Json savings_month_json(const SavingsReport& report);

// The export files' contents.
std::string savings_export_json_text(const SavingsReport& report);
std::string savings_export_csv_text(const SavingsReport& report);
// Writes ondrel-savings-<month>.json and .csv into `folder` (made when
// missing): the JSON file's path, or the sentence why nothing (or only the
// JSON file) was written.
std::expected<std::filesystem::path, Failure> export_savings_report(const SavingsReport& report,
                                                                    const std::filesystem::path& folder);
// The command's body: a fresh report exported into the downloads folder.
std::expected<std::string, Failure> savings_export_body(std::string_view month, std::string_view today);

}  // namespace ondrel
