// The commands' contracts: every command declares its keys, a key it does
// not declare is refused, and the page's typed client is the one the
// contracts give. ONDREL_WRITE_COMMANDS_GEN=1 writes the client again
// (`cmake --build build --target commands_gen`).
#include "app_api/command_contract.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "app_api/command_table.hpp"
#include "app_api/dispatch.hpp"
#include "base/files.hpp"
#include "support/command_call.hpp"
#include "support/test_dirs.hpp"

using namespace ondrel;
using ondrel::testing::FakeApp;

namespace {

const std::string kClientPath = std::string(ONDREL_TEST_SOURCE_DIR) + "/web/src/core/commands.gen.ts";

std::string ts_key(std::string_view key) {
  static const std::regex plain("[A-Za-z_$][A-Za-z0-9_$]*");
  std::string k(key);
  return std::regex_match(k, plain) ? k : "\"" + k + "\"";
}

std::string args_text(const CommandContract& c) {
  if (c.args.empty()) return "Record<string, never>";
  std::string out = "{ ";
  for (size_t i = 0; i < c.args.size(); ++i) {
    const auto& a = c.args[i];
    std::string type = a.type();
    if (a.optional && !type.ends_with(" | null")) type += " | null";
    out += ts_key(a.key) + (a.optional ? "?: " : ": ") + type + (i + 1 < c.args.size() ? "; " : " }");
  }
  return out;
}

// The typed client's declarations, in the command table's order.
std::string client_text(const Dispatcher& d) {
  std::string out =
      "// The commands of the core with their argument keys and types and, where the\n"
      "// core declares it, their answer's type: written from the commands'\n"
      "// registrations by the unit test CommandContracts.TheGeneratedClientIsCurrent\n"
      "// (`cmake --build build --target commands_gen` writes it again). Do not edit.\n"
      "export interface Commands {\n";
  for (const auto& row : command_table()) {
    auto c = d.contract(row.name);
    if (!c) continue;
    out += "  " + ts_key(row.name) + ": { args: " + args_text(*c) +
           "; answer: " + (c->answer ? c->answer() : std::string("unknown")) + " };\n";
  }
  out += "}\n";
  return out;
}

}  // namespace

TEST(CommandContracts, EveryCommandDeclaresItsKeys) {
  TerminalService terminals;
  Dispatcher d;
  ondrel::testing::register_every_command(d, terminals);
  for (const auto& [name, kind] : d.registered()) {
    auto c = d.contract(name);
    ASSERT_TRUE(c) << name << " is registered without a contract";
    for (size_t i = 0; i < c->args.size(); ++i)
      for (size_t j = i + 1; j < c->args.size(); ++j)
        EXPECT_NE(c->args[i].key, c->args[j].key) << name << " names a key twice";
  }
}

TEST(CommandContracts, TheGeneratedClientIsCurrent) {
  TerminalService terminals;
  Dispatcher d;
  ondrel::testing::register_every_command(d, terminals);
  const std::string want = client_text(d);
  if (const char* w = std::getenv("ONDREL_WRITE_COMMANDS_GEN"); w && std::string(w) == "1") {
    auto written = write_file_atomic(kClientPath, want);
    ASSERT_TRUE(written) << written.error();
  }
  auto have = read_file_text(kClientPath);
  ASSERT_TRUE(have) << kClientPath << " is missing; build the target commands_gen";
  EXPECT_EQ(*have, want) << kClientPath << " is out of date; build the target commands_gen";
}

namespace {

struct Probe {
  std::string id;
  std::string cwd;
  std::optional<std::string> note;
  bool flag = false;
  std::vector<std::string> files{"kept"};
  uint16_t cols = 0;
};

}  // namespace

template <>
struct ondrel::CommandArgs<Probe> {
  static constexpr auto fields() {
    return std::tuple{arg("id", &Probe::id),     path_arg("cwd", &Probe::cwd), arg("note", &Probe::note),
                      opt("flag", &Probe::flag), opt("files", &Probe::files),  arg("cols", &Probe::cols)};
  }
};

// The keys of a registration, of an argument struct and of a hand reader's
// contract are the only ones taken; the struct's fields read as they say.
TEST(CommandContracts, KeysOutsideTheContractAreRefused) {
  Dispatcher d;
  FakeApp app;
  d.sync("dock_badge", {"count"}, [](WindowHandle&, uint32_t) -> Answer { return nullptr; });
  d.sync("none", {}, []() -> Answer { return nullptr; });
  d.async("probe", {}, [](Probe p) -> Answer {
    return Json{{"id", p.id},     {"cwd", p.cwd},     {"note", p.note ? Json(*p.note) : Json(nullptr)},
                {"flag", p.flag}, {"files", p.files}, {"cols", p.cols}};
  });
  d.add("by_hand", CommandKind::Sync, contract::of<std::string, std::optional<bool>>({"a", "b"}),
        [](const CallArgs& a) -> Answer { return a.get<std::string>("a").value_or("?"); });
  struct Case {
    const char* name;
    Json body;
    bool ok;
    std::string text;
  } cases[] = {
      {"dock_badge", Json{{"count", 3}, {"extra", Json::object()}}, false,
       "invalid args `extra` for command `dock_badge`: unknown field `extra`, expected `count`"},
      {"dock_badge", Json{{"count", 3}, {"Count", 3}}, false,
       "invalid args `Count` for command `dock_badge`: unknown field `Count`, expected `count`"},
      {"none", Json{{"x", nullptr}}, false, "invalid args `x` for command `none`: unknown field `x`, expected nothing"},
      {"none", Json::array(), true, "null"},
      {"by_hand", Json{{"a", "x"}, {"b", true}}, true, "\"x\""},
      {"by_hand", Json{{"a", "x"}, {"c", 1}}, false,
       "invalid args `c` for command `by_hand`: unknown field `c`, expected `a` or `b`"},
      {"probe", Json{{"id", "s"}, {"cwd", "/w"}, {"cols", 80}}, true,
       R"({"id":"s","cwd":"/w","note":null,"flag":false,"files":["kept"],"cols":80})"},
      {"probe", Json{{"id", "s"}, {"cwd", "/w"}, {"note", "n"}, {"flag", nullptr}, {"files", {"a"}}, {"cols", 1}}, true,
       R"({"id":"s","cwd":"/w","note":"n","flag":false,"files":["a"],"cols":1})"},
      {"probe", Json{{"id", "s"}, {"cwd", "/w"}}, false,
       "invalid args `cols` for command `probe`: command probe missing required key cols"},
      {"probe", Json{{"id", "s"}, {"cwd", std::string("/w\0x", 4)}, {"cols", 1}}, false,
       "invalid args `cwd` for command `probe`: a path cannot contain a NUL byte"},
      {"probe", Json{{"id", "s"}, {"cwd", "/w"}, {"flag", "yes"}, {"cols", 1}}, false,
       "invalid args `flag` for command `probe`: invalid type: string \"yes\", expected a boolean"},
      {"probe", Json{{"id", "s"}, {"cwd", "/w"}, {"cols", 1}, {"rows", 1}}, false,
       "invalid args `rows` for command `probe`: unknown field `rows`, expected one of `id`, `cwd`, `note`, `flag`, "
       "`files`, `cols`"},
  };
  for (const auto& c : cases) {
    auto r = ondrel::testing::dispatch_and_wait(d, app, c.name, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->ok, c.ok) << c.body.dump();
    EXPECT_EQ(r->text, c.text) << c.body.dump();
  }
  auto probe = d.contract("probe");
  ASSERT_TRUE(probe);
  EXPECT_EQ(args_text(*probe),
            "{ id: string; cwd: string; note?: string | null; flag?: boolean | null; files?: string[] | null; "
            "cols: number }");
}

namespace {

enum class Tone { calm, loud };

struct Said {
  std::string text;
  std::optional<Tone> tone;
  std::optional<uint32_t> count;
  bool quiet = false;

  static constexpr std::string_view record_name = "Said";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{required("text", &Said::text), field("tone", &Said::tone),
                      field("count", &Said::count, Omit::when_none), field("quiet", &Said::quiet, Omit::when_false)};
  }
};

}  // namespace

template <>
struct ondrel::CaseTexts<Tone> {
  static constexpr std::array<std::string_view, 2> texts{"calm", "loud"};
};

// A handler that returns a typed value declares its answer, written as JSON
// by its type; the same record reads as an argument by its own rules.
TEST(CommandContracts, TypedAnswersAreDeclaredAndWritten) {
  Dispatcher d;
  FakeApp app;
  d.sync("say", {"said"}, [](Said s) -> std::expected<Said, std::string> {
    if (s.text.empty()) return std::unexpected(std::string("Nothing to say."));
    return s;
  });
  using Either = std::variant<int64_t, std::vector<std::string>>;
  d.sync("either", {"list"}, [](bool list) -> std::expected<Either, std::string> {
    if (list) return Either{std::vector<std::string>{"a"}};
    return Either{int64_t{7}};
  });
  auto say = d.contract("say");
  ASSERT_TRUE(say && say->answer);
  EXPECT_EQ(say->answer(), R"({ text: string; tone: "calm" | "loud" | null; count?: number | null; quiet?: boolean })");
  EXPECT_EQ(args_text(*say),
            R"({ said: { text: string; tone?: "calm" | "loud" | null; count?: number | null; quiet?: boolean } })");
  EXPECT_EQ(d.contract("either")->answer(), "number | string[]");

  auto r = ondrel::testing::dispatch_and_wait(d, app, "say", Json{{"said", {{"text", "hi"}, {"tone", "loud"}}}});
  EXPECT_EQ(r->text, R"({"text":"hi","tone":"loud"})");
  r = ondrel::testing::dispatch_and_wait(d, app, "say", Json{{"said", {{"text", ""}}}});
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->text, "Nothing to say.");
  EXPECT_EQ(ondrel::testing::dispatch_and_wait(d, app, "either", Json{{"list", true}})->text, R"(["a"])");
  EXPECT_EQ(ondrel::testing::dispatch_and_wait(d, app, "either", Json{{"list", false}})->text, "7");
}

namespace {

// An answer with a fixed "ok", texts and lists left out when empty, a pair
// and a field that holds one of two kinds.
struct Done {
  Always<true> ok;
  std::string note;
  std::vector<std::string> files;
  std::pair<std::string, int64_t> at;
  std::variant<int64_t, std::string> size;

  static constexpr std::string_view record_name = "Done";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{required("ok", &Done::ok), field("note", &Done::note, Omit::when_empty),
                      field("files", &Done::files, Omit::when_empty), required("at", &Done::at),
                      required("size", &Done::size)};
  }
};

}  // namespace

TEST(CommandContracts, FixedFlagsEmptyKeysPairsAndVariantsInAnswers) {
  Dispatcher d;
  FakeApp app;
  d.sync("done", {"full"}, [](bool full) -> std::expected<Done, std::string> {
    if (!full) return Done{{}, "", {}, {"a.txt", 3}, int64_t{12}};
    return Done{{}, "kept", {"a.txt", "b.txt"}, {"b.txt", 9}, std::string("large")};
  });
  EXPECT_EQ(d.contract("done")->answer(),
            "{ ok: true; note?: string; files?: string[]; at: [string, number]; size: number | string }");
  struct Case {
    bool full;
    const char* text;
  };
  for (const Case& c : {
           Case{false, R"({"ok":true,"at":["a.txt",3],"size":12})"},
           Case{true, R"({"ok":true,"note":"kept","files":["a.txt","b.txt"],"at":["b.txt",9],"size":"large"})"},
       }) {
    EXPECT_EQ(ondrel::testing::dispatch_and_wait(d, app, "done", Json{{"full", c.full}})->text, c.text) << c.full;
  }
}

namespace {

// The mark of a poll that found nothing new.
struct Same {
  Always<true> same;

  static constexpr std::string_view record_name = "Same";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() { return std::tuple{required("same", &Same::same)}; }
};

}  // namespace

// Records inside a pair are written as records; an optional choice is null,
// or the one it holds.
TEST(CommandContracts, RecordsInPairsAndOptionalChoicesInAnswers) {
  Dispatcher d;
  FakeApp app;
  using Touched = std::vector<std::pair<std::string, std::vector<Said>>>;
  d.sync("touched", {}, []() -> std::expected<Touched, std::string> {
    return Touched{{"k1", {Said{"a", Tone::calm, 2, true}}}, {"k2", {}}};
  });
  using Poll = std::optional<std::variant<Said, Same>>;
  d.sync("poll", {"known"}, [](std::string known) -> std::expected<Poll, std::string> {
    if (known.empty()) return std::nullopt;
    if (known == "s1") return Same{};
    return Said{known};
  });
  EXPECT_EQ(
      d.contract("touched")->answer(),
      R"(([string, { text: string; tone: "calm" | "loud" | null; count?: number | null; quiet?: boolean }[]])[])");
  EXPECT_EQ(
      d.contract("poll")->answer(),
      R"({ text: string; tone: "calm" | "loud" | null; count?: number | null; quiet?: boolean } | { same: true } | null)");
  EXPECT_EQ(ondrel::testing::dispatch_and_wait(d, app, "touched", Json::object())->text,
            R"([["k1",[{"text":"a","tone":"calm","count":2,"quiet":true}]],["k2",[]]])");
  struct Case {
    const char* known;
    const char* text;
  };
  for (const Case& c : {Case{"", "null"}, Case{"s1", R"({"same":true})"}, Case{"s2", R"({"text":"s2","tone":null})"}})
    EXPECT_EQ(ondrel::testing::dispatch_and_wait(d, app, "poll", Json{{"known", c.known}})->text, c.text) << c.known;
}

namespace {

// A key that is left out, null or a text: three answers of one field.
struct Maybe {
  std::optional<std::optional<std::string>> code;

  static constexpr std::string_view record_name = "Maybe";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() { return std::tuple{field("code", &Maybe::code, Omit::when_none)}; }
};

}  // namespace

TEST(CommandContracts, AKeyLeftOutDiffersFromANullOne) {
  Dispatcher d;
  FakeApp app;
  d.sync("maybe", {"how"}, [](std::string how) -> std::expected<Maybe, std::string> {
    if (how == "out") return Maybe{};
    if (how == "null") return Maybe{std::optional<std::string>()};
    return Maybe{std::optional<std::string>(how)};
  });
  EXPECT_EQ(d.contract("maybe")->answer(), "{ code?: string | null }");
  struct Case {
    const char* how;
    const char* text;
  };
  for (const Case& c : {Case{"out", "{}"}, Case{"null", R"({"code":null})"}, Case{"x", R"({"code":"x"})"}})
    EXPECT_EQ(ondrel::testing::dispatch_and_wait(d, app, "maybe", Json{{"how", c.how}})->text, c.text) << c.how;
}
