// The savings month report and its export, against the companion stand-in.
#include "features/support/savings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "features/caller/caller_registry.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

namespace ondrel {
namespace {

using testing::read_text;
using testing::StandinWorld;
namespace fs = std::filesystem;

const Json kSignCaps = Json::parse(R"({"gain":[{"verb":"daily","via":["cli"]}],
    "report":[{"verb":"sign","via":["cli"]},{"verb":"verify","via":["cli"]}]})");

// The two days of the export example, a day of April and a repeated date.
Json may_days() {
  return Json::parse(R"({"kind":"gain.daily","days":[
      {"date":"2025-05-03","input_tokens":900,"tokens_saved":300,"commands":2},
      {"date":"2025-04-30","input_tokens":5,"tokens_saved":5,"commands":1,"saved_usd":9.0},
      {"date":"2025-05-02","input_tokens":1200,"tokens_saved":800,"commands":3,"saved_usd":0.5},
      {"date":"2025-05-03","input_tokens":1,"tokens_saved":1,"commands":1}]})");
}

std::string days_asked(const StandinWorld& w) {
  auto runs = w.runs({"gain", "--daily"});
  if (runs.empty()) return "";
  auto argv = runs.back()["argv"].get<std::vector<std::string>>();
  return argv.back();
}

TEST(SavingsReport, MonthAndDateChecks) {
  struct {
    const char* month;
    std::optional<unsigned> want;
  } months[] = {{"2025-05", 5u}, {"2025-12", 12u}, {"2025-+5", 5u}, {"2025-13", {}}, {"2025-00", {}},
                {"2025-5", {}},  {"25-05", {}},    {"2025/05", {}}, {"202a-05", {}}, {"2025-05 ", {}}};
  for (const auto& c : months) EXPECT_EQ(valid_savings_month(c.month), c.want) << c.month;

  const int64_t may17 = 20225;  // days from 1970-01-01
  struct {
    const char* date;
    std::optional<int64_t> want;
  } dates[] = {{"1970-01-01", 0},           {"2025-05-17", may17}, {"2025/05/17", may17},
               {"2025-05-17T09:00", may17}, {"2024-02-29", 19782}, {"2024-03-01", 19783},
               {"1969-12-31", -1},          {"2025-05", {}},       {"2025-05-1x", {}}};
  for (const auto& c : dates) EXPECT_EQ(day_number(c.date), c.want) << c.date;

  for (const auto& [m, t, sentence] :
       {std::tuple{"2025-13", "2025-05-17", "bad month"}, std::tuple{"25-05", "2025-05-17", "bad month"},
        std::tuple{"2025-05", "2025-05", "bad date"}}) {
    auto r = savings_month_report(m, t);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, sentence);
    EXPECT_EQ(savings_month_json(r), Json::parse(std::string(R"({"ok":false,"error":")") + sentence + R"(","month":")" +
                                                 m + R"(","source":null,"days":[],"input":0,
        "saved":0,"commands":0,"usd":null,"digest":"","signature":null,"verified":null})"));
  }
}

TEST(SavingsReport, DaysAskedOfTheCompanion) {
  StandinWorld w;
  w.scenario({{"gain", may_days()}});
  struct {
    const char *month, *today, *n;
  } cases[] = {{"2025-05", "2025-05-01", "1"},
               {"2025-05", "2025-05-17", "17"},
               {"2025-05", "2025-07-03", "64"},
               {"2023-01", "2025-05-17", "400"}};
  for (const auto& c : cases) {
    auto r = savings_month_report(c.month, c.today);
    EXPECT_TRUE(r.ok) << c.today;
    EXPECT_EQ(days_asked(w), c.n) << c.month << " " << c.today;
  }
  // A month after today is an empty report; nobody is asked.
  const size_t before = w.runs({"gain"}).size();
  auto future = savings_month_report("2025-06", "2025-05-17");
  EXPECT_TRUE(future.ok);
  EXPECT_TRUE(future.days.empty());
  EXPECT_FALSE(future.source);
  EXPECT_EQ(future.digest.size(), 64u);
  EXPECT_EQ(w.runs({"gain"}).size(), before);
}

TEST(SavingsReport, RowsOfTheMonth) {
  const Json answer = Json::parse(R"({"days":[
      {"date":"2025-05-1","tokens_saved":1},
      {"date":"2025-05x01","tokens_saved":1},
      {"date":"2025-04-30","tokens_saved":1},
      {"date":"2025-05-xx","input_tokens":-5,"tokens_saved":7},
      {"date":"2025-05-02","input_tokens":12.5,"tokens_saved":2,"saved_usd":1},
      {"date":"2025-05-01","input_tokens":18446744073709551615,"tokens_saved":"9","commands":4},
      {"date":"2025-05-02","input_tokens":99,"tokens_saved":99},
      {"date":20250503,"tokens_saved":1}]})");
  auto rows = savings_days_from(answer, "2025-05");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].date, "2025-05-01");
  EXPECT_EQ(rows[0].input, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(rows[0].saved, 0u);  // a text is no count
  EXPECT_EQ(rows[0].commands, 4u);
  EXPECT_EQ(rows[1].date, "2025-05-02");  // the first of the two rows stays
  EXPECT_EQ(rows[1].input, 0u);
  EXPECT_EQ(rows[1].saved, 2u);
  EXPECT_EQ(rows[1].usd, 1.0);
  EXPECT_EQ(rows[2].date, "2025-05-xx");
  EXPECT_EQ(rows[2].input, 0u);

  // The second shape: saved is input less output, never below 0.
  auto daily = savings_days_from(Json::parse(R"({"daily":[
      {"date":"2025-05-04","input_tokens":100,"output_tokens":150},
      {"date":"2025-05-05","input_tokens":100,"output_tokens":30}]})"),
                                 "2025-05");
  ASSERT_EQ(daily.size(), 2u);
  EXPECT_EQ(daily[0].saved, 0u);
  EXPECT_EQ(daily[1].saved, 70u);
  EXPECT_TRUE(savings_days_from(Json::parse(R"({"days":{}})"), "2025-05").empty());
  EXPECT_TRUE(savings_days_from(Json::array(), "2025-05").empty());
}

TEST(SavingsReport, TotalsRoundingAndDigest) {
  auto day = [](const char* date, uint64_t saved, std::optional<double> usd) {
    return SavingsDay{date, saved * 2, saved, 1, usd};
  };
  auto r = build_savings_report("2025-05", "gain.daily", {day("2025-05-01", 10, 0.125), day("2025-05-02", 5, 0.0)});
  EXPECT_EQ(r.usd, 0.13);  // halves away from zero
  EXPECT_EQ(r.days[0].usd, 0.125);
  EXPECT_EQ(r.saved, 15u);
  EXPECT_EQ(r.input, 30u);
  const std::string canonical =
      R"({"contract":"cloud-savings-report/1","days":[{"commands":1,"date":"2025-05-01","input_tokens":20,)"
      R"("saved_usd":0.125,"tokens_saved":10},{"commands":1,"date":"2025-05-02","input_tokens":10,"saved_usd":0.0,)"
      R"("tokens_saved":5}],"month":"2025-05","source":"gain.daily","totals":{"commands":2,"input_tokens":30,)"
      R"("saved_usd":0.13,"tokens_saved":15}})";
  EXPECT_EQ(compact_savings_json(sort_json_members(savings_report_body(r))), canonical);
  EXPECT_EQ(r.digest, sha256_hex(canonical));

  auto unpriced = build_savings_report("2025-05", std::nullopt, {day("2025-05-01", 1, std::nullopt)});
  EXPECT_FALSE(unpriced.usd);
  const Json body = savings_report_body(unpriced);
  EXPECT_TRUE(body["totals"]["saved_usd"].is_null());
  EXPECT_TRUE(body["days"][0]["saved_usd"].is_null());
  EXPECT_TRUE(body["source"].is_null());

  const uint64_t big = std::numeric_limits<uint64_t>::max() - 1;
  auto full = build_savings_report("2025-05", std::nullopt,
                                   {day("2025-05-01", big / 2, 1e308), day("2025-05-02", big / 2, 1e308)});
  EXPECT_EQ(full.input, std::numeric_limits<uint64_t>::max());              // saturated
  EXPECT_TRUE(savings_report_body(full)["totals"]["saved_usd"].is_null());  // not finite
  EXPECT_TRUE(savings_month_json(full)["usd"].is_null());

  struct {
    double v;
    const char* want;
  } floats[] = {{0.5, "0.5"},
                {12.0, "12.0"},
                {0.00001, "0.00001"},
                {1e16, "1e16"},
                {1.5e-7, "1.5e-7"},
                {0.0, "0.0"},
                {-2.5, "-2.5"},
                {123456.789, "123456.789"},
                {1e15, "1000000000000000.0"},
                {0.1 + 0.2, "0.30000000000000004"},
                {-3e20, "-3e20"}};
  for (const auto& c : floats) EXPECT_EQ(format_savings_float(c.v), c.want) << c.want;
  EXPECT_EQ(compact_savings_json(Json::parse(R"({"b":"a\"\\\n\u0001/\u007f é","a":[1,-2]})")),
            "{\"b\":\"a\\\"\\\\\\n\\u0001/\x7f é\",\"a\":[1,-2]}");
}

TEST(SavingsReport, SignatureAndCheck) {
  StandinWorld w;
  struct Case {
    const char* name;
    Json extra;
    bool signature, verified, valid;
  } cases[] = {
      {"signed and checked", Json::object(), true, true, true},
      {"check failed", {{"report_verify_valid", false}, {"report_verify_reason", "key unknown"}}, false, true, false},
      {"other digest", {{"report_sign_digest", std::string(64, 'a')}}, false, false, false},
      {"other kind", {{"report_sign_kind", "report.other"}}, false, false, false},
      {"no verify", {{"cli_commands", Json::parse(R"({"gain":["daily"],"report":["sign"]})")}}, true, false, false},
      {"no sign", {{"cli_commands", Json::parse(R"({"gain":["daily"]})")}}, false, false, false},
  };
  for (const auto& c : cases) {
    Json s = {{"gain", may_days()}, {"cli_commands", kSignCaps}};
    for (const auto& [k, v] : c.extra.items()) s[k] = v;
    w.scenario(s);
    forget_ondrel_capabilities();
    auto r = savings_month_report("2025-05", "2025-05-17");
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.signature.has_value(), c.signature) << c.name;
    EXPECT_EQ(r.verified.has_value(), c.verified) << c.name;
    if (r.verified) {
      EXPECT_EQ(r.verified->valid, c.valid) << c.name;
    }
    const Json a = savings_month_json(r);
    if (r.signature) {
      EXPECT_EQ(a["signature"]["alg"], "ed25519") << c.name;
      EXPECT_EQ(a["signature"]["key_id"].get<std::string>().size(), 16u) << c.name;
    }
    if (std::string(c.name) == "check failed") {
      EXPECT_EQ(a["verified"], Json::parse(R"({"valid":false,"reason":"key unknown"})"));
    }
  }
  // The digest passed to the tool is the report's, and an empty month is never signed.
  auto signs = w.runs({"report", "sign"});
  ASSERT_FALSE(signs.empty());
  const size_t n = signs.size();
  w.scenario({{"gain", Json{{"kind", "gain.daily"}, {"days", Json::array()}}}, {"cli_commands", kSignCaps}});
  forget_ondrel_capabilities();
  auto empty = savings_month_report("2025-05", "2025-05-17");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.source, "gain.daily");
  EXPECT_EQ(w.runs({"report", "sign"}).size(), n);
}

TEST(SavingsReport, RoutesAndTheirFailures) {
  StandinWorld w;
  w.scenario(Json::parse(R"({"no_gain":true,"stats":{"daily":[
      {"date":"2025-05-02","input_tokens":100,"output_tokens":40,"commands":2}]}})"));
  auto stats = savings_month_report("2025-05", "2025-05-17");
  ASSERT_TRUE(stats.ok);
  EXPECT_EQ(stats.source, "stats");
  EXPECT_EQ(stats.saved, 60u);

  w.scenario({{"no_gain", true}});
  EXPECT_EQ(savings_month_report("2025-05", "2025-05-17").error, "Ondrel gave no daily figures.");
  w.uninstall();
  testing::reset_client_caches();
  auto missing = savings_month_report("2025-05", "2025-05-17");
  EXPECT_EQ(missing.error, "ondrel is not on the login PATH.");
  EXPECT_TRUE(missing.digest.empty());
}

TEST(SavingsExport, FilesMatchTheGoldenCopies) {
  StandinWorld w;
  w.scenario({{"gain", may_days()}});
  const fs::path golden = fs::path(ONDREL_TEST_SOURCE_DIR) / "tests/unit/features/support/golden";
  // Without a Downloads folder the files go to the home folder.
  auto home = savings_export_body("2025-05", "2025-05-17");
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, (w.home / "ondrel-savings-2025-05.json").string());

  fs::create_directory(w.home / "Downloads");
  w.write("home/Downloads/ondrel-savings-2025-05.csv", "old");
  auto path = savings_export_body("2025-05", "2025-05-17");
  ASSERT_TRUE(path) << path.error();
  const fs::path downloads = w.home / "Downloads";
  EXPECT_EQ(*path, (downloads / "ondrel-savings-2025-05.json").string());
  EXPECT_EQ(read_text(downloads / "ondrel-savings-2025-05.json"), read_text(golden / "ondrel-savings-2025-05.json"));
  EXPECT_EQ(read_text(downloads / "ondrel-savings-2025-05.csv"), read_text(golden / "ondrel-savings-2025-05.csv"));
  struct stat st{};
  ASSERT_EQ(::stat((downloads / "ondrel-savings-2025-05.csv").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~static_cast<unsigned>(mask));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u) << "no temporary file is left";

  // A future month: an empty days array and the header and total line only.
  auto future = savings_export_body("2025-06", "2025-05-17");
  ASSERT_TRUE(future);
  EXPECT_EQ(read_text(downloads / "ondrel-savings-2025-06.csv"),
            "date,input_tokens,tokens_saved,commands,saved_usd\ntotal,0,0,0,\n");
  EXPECT_NE(read_text(downloads / "ondrel-savings-2025-06.json").find("\"days\": []"), std::string::npos);

  // Refusals write nothing.
  EXPECT_EQ(savings_export_body("2025-13", "2025-05-17").error().sentence, "bad month");
  w.uninstall();
  testing::reset_client_caches();
  EXPECT_EQ(savings_export_body("2025-04", "2025-05-17").error().sentence, "ondrel is not on the login PATH.");
  EXPECT_FALSE(fs::exists(downloads / "ondrel-savings-2025-13.json"));
  EXPECT_FALSE(fs::exists(downloads / "ondrel-savings-2025-04.json"));
  SavingsReport unnamed;
  unnamed.month = "2025-05";
  EXPECT_EQ(export_savings_report(unnamed, downloads).error().sentence, "No report to export.");
}

// The files are written in place: whatever stands at or beside the names is
// kept as the person left it, and a link there is never written through.
TEST(SavingsExport, WritesTheFilesInPlace) {
  const SavingsReport r = build_savings_report("2025-05", "gain.daily", {SavingsDay{"2025-05-01", 3, 2, 1, 0.5}});
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> before;
    bool written;
    std::function<void(const fs::path&)> after;
  };
  const std::vector<Case> cases = {
      {"an existing file keeps its mode",
       [](const fs::path& d) {
         write_text(d / "ondrel-savings-2025-05.csv", "old old old old old old old old old old old old old");
         ::chmod((d / "ondrel-savings-2025-05.csv").c_str(), 0600);
       },
       true,
       [&r](const fs::path& d) {
         EXPECT_EQ(testing::mode_of(d / "ondrel-savings-2025-05.csv"), 0600u);
         EXPECT_EQ(read_text(d / "ondrel-savings-2025-05.csv"), savings_export_csv_text(r));
       }},
      {"a file beside the name is left alone",
       [](const fs::path& d) { write_text(d / "ondrel-savings-2025-05.csv.tmp", "mine"); }, true,
       [](const fs::path& d) { EXPECT_EQ(read_text(d / "ondrel-savings-2025-05.csv.tmp"), "mine"); }},
      {"a link at the name is refused, its target untouched",
       [](const fs::path& d) {
         write_text(d / "t", "old");
         fs::create_symlink("t", d / "ondrel-savings-2025-05.json");
       },
       false,
       [](const fs::path& d) {
         EXPECT_EQ(read_text(d / "t"), "old");
         EXPECT_TRUE(fs::is_symlink(d / "ondrel-savings-2025-05.json"));
         EXPECT_FALSE(fs::exists(d / "ondrel-savings-2025-05.csv")) << "the CSV is not written after a failure";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::Sandbox box;
    const fs::path d = box.root;
    c.before(d);
    auto out = export_savings_report(r, d);
    ASSERT_EQ(out.has_value(), c.written);
    if (!out) {
      EXPECT_EQ(out.error().sentence, std::strerror(ELOOP));
    }
    c.after(d);
  }
}

TEST(SavingsExport, SignatureMembersAndCents) {
  SavingsReport r = build_savings_report(
      "2025-05", "gain.daily", {SavingsDay{"2025-05-01", 3, 2, 1, 0.125}, SavingsDay{"2025-05-02", 3, 2, 1, 0.005}});
  EXPECT_EQ(savings_export_csv_text(r),
            "date,input_tokens,tokens_saved,commands,saved_usd\n2025-05-01,3,2,1,0.12\n2025-05-02,3,2,1,0.01\n"
            "total,6,4,2,0.13\n");
  Json doc = Json::parse(savings_export_json_text(r));
  EXPECT_TRUE(doc["signature"].is_null());
  EXPECT_EQ(doc["signed"], false);
  EXPECT_EQ(doc["digest"], (Json{{"alg", "sha256"}, {"value", r.digest}}));
  r.signature = SignatureBlock{"ed25519", "0011223344556677", "pk", "sig"};
  r.verified = SignatureCheck{true, std::nullopt};
  doc = Json::parse(savings_export_json_text(r));
  EXPECT_EQ(doc["signature"],
            Json::parse(R"({"alg":"ed25519","key_id":"0011223344556677","public_key":"pk","value":"sig"})"));
  EXPECT_EQ(doc["signed"], true);
  EXPECT_FALSE(doc.contains("verified"));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"report", "digest", "signature", "signed"}));
}

TEST(SavingsCommands, AnswersAndRefusals) {
  StandinWorld w;
  w.scenario({{"gain", may_days()}});
  Dispatcher disp;
  ASSERT_TRUE(register_feature(disp, "support"));
  // The figures' faults are answers; only a missing or non-text argument is refused.
  auto bad = testing::call_command(disp, "savings_month", {{"month", "2025-13"}, {"today", "2025-05-17"}});
  ASSERT_TRUE(bad.ok) << bad.text;
  EXPECT_EQ(bad.value()["error"], "bad month");
  EXPECT_FALSE(testing::call_command(disp, "savings_month", {{"month", "2025-05"}}).ok);
  EXPECT_FALSE(testing::call_command(disp, "savings_month", {{"month", "2025-05"}, {"today", 17}}).ok);
  auto may = testing::call_command(disp, "savings_month", {{"month", "2025-05"}, {"today", "2025-05-17"}});
  ASSERT_TRUE(may.ok) << may.text;
  std::vector<std::string> keys;
  const Json a = may.value();
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "error", "month", "source", "days", "input", "saved", "commands",
                                            "usd", "digest", "signature", "verified"}));
  EXPECT_EQ(a["days"][0], Json::parse(R"({"date":"2025-05-02","input":1200,"saved":800,"commands":3,"usd":0.5})"));

  auto refused = testing::call_command(disp, "savings_export", {{"month", "2025-13"}, {"today", "2025-05-17"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "bad month");
  auto saved = testing::call_command(disp, "savings_export", {{"month", "2025-05"}, {"today", "2025-05-17"}});
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.value(), (w.home / "ondrel-savings-2025-05.json").string());
}

}  // namespace
}  // namespace ondrel
