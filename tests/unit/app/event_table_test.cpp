// The event table against the code that emits and the page that listens:
// every event the core sends is an entry, each entry is sent by the folders
// it names and no other, and the page's event contract is the one the table
// gives. ONDREL_WRITE_COMMANDS_GEN=1 writes the contract again
// (`cmake --build build --target commands_gen`).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_api/app_handle.hpp"
#include "app_api/command_contract.hpp"
#include "app_api/events.hpp"
#include "base/files.hpp"
#include "support/test_dirs.hpp"
#include "support/test_support.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

const std::string kContractPath = std::string(ONDREL_TEST_SOURCE_DIR) + "/web/src/core/events.gen.ts";

struct Row {
  std::string name;
  std::string owners;
  std::string type;
};

std::vector<Row> table_rows() {
  std::vector<Row> rows;
  std::apply(
      [&](const auto*... e) {
        (rows.push_back(
             {std::string(e->name()), std::string(e->owners()),
              contract::ts_type<typename std::remove_cvref_t<decltype(*e)>::Payload, contract::Side::out>()}),
         ...);
      },
      events::all);
  return rows;
}

std::string contract_text() {
  std::string out =
      "// The events the core sends the page, with their payload's type: written\n"
      "// from the core's event table (src/app_api/events.hpp) by the unit test\n"
      "// EventContracts.TheGeneratedContractIsCurrent (`cmake --build build --target\n"
      "// commands_gen` writes it again). Do not edit.\n"
      "export interface Events {\n";
  for (const auto& r : table_rows()) out += "  \"" + r.name + "\": " + r.type + ";\n";
  out += "}\n";
  return out;
}

std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::string w;
  for (char c : text + " ") {
    if (c != ' ') w += c;
    else if (!w.empty()) out.insert(std::exchange(w, ""));
  }
  return out;
}

// The folder a source file belongs to, as the table's owners name it.
std::string folder_of(const fs::path& src, const fs::path& file) {
  auto rel = fs::relative(file, src);
  auto it = rel.begin();
  if (it == rel.end()) return "";
  std::string top = it->string();
  if (top == "features" && ++it != rel.end()) return it->string();
  return top;
}

}  // namespace

TEST(EventContracts, TheGeneratedContractIsCurrent) {
  const std::string want = contract_text();
  if (const char* w = std::getenv("ONDREL_WRITE_COMMANDS_GEN"); w && std::string(w) == "1") {
    auto written = write_file_atomic(kContractPath, want);
    ASSERT_TRUE(written) << written.error();
  }
  auto have = read_file_text(kContractPath);
  ASSERT_TRUE(have) << kContractPath << " is missing; build the target commands_gen";
  EXPECT_EQ(*have, want) << kContractPath << " is out of date; build the target commands_gen";
}

// Names are sorted and unique, each entry's identifier is its name, and its
// owners are folders of the core.
TEST(EventTable, EntriesAreNamedOnceByRealFolders) {
  const fs::path src = fs::path(ONDREL_TEST_SOURCE_DIR) / "src";
  auto rows = table_rows();
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].name, rows[i].name) << "the table is not sorted";
  for (const auto& r : rows) {
    EXPECT_TRUE(std::regex_match(r.name, std::regex("[a-z]+(-[a-z]+)*"))) << r.name;
    ASSERT_FALSE(words(r.owners).empty()) << r.name << " names no folder";
    for (const auto& owner : words(r.owners))
      EXPECT_TRUE(owner == "app" || owner == "shell" || fs::is_directory(src / "features" / owner))
          << r.name << ": " << owner << " is not a folder of the core";
    EXPECT_EQ(find_event(r.name)->name(), r.name);
  }
  EXPECT_FALSE(find_event("agent_event"));
  EXPECT_FALSE(find_event("Agent-Event"));
}

// Reads every source file of the core: no event is sent under a written
// name, each entry is named only in the folders it lists as owners, and
// every owner names it.
TEST(EventTable, EmitSitesAreTheTablesOwners) {
  const fs::path src = fs::path(ONDREL_TEST_SOURCE_DIR) / "src";
  std::map<std::string, Row> by_id;
  for (auto& r : table_rows()) {
    std::string id = r.name;
    std::replace(id.begin(), id.end(), '-', '_');
    by_id[id] = r;
  }
  // A send whose event is written out: emit("x", ...), a sink's
  // ("x", ...), ask_ui_and_wait(app, "x", ...).
  const std::regex literal_send(R"re(\b(emit\w*|sink|ask_ui_and_wait)\s*\(\s*(\w+\s*,\s*)?"[a-z]+(-[a-z]+)+")re");
  const std::regex entry_use(R"(\bevents::([a-z_]+))");
  // The check finds what it is for.
  for (const char* sent : {R"(app.emit("agent-event", envelope);)", R"(ask_ui_and_wait(app, "queen-tool", p, limit))",
                           R"(server.sink("lsp-diagnostics", *event);)", R"(r.app.emit_json ( "pty-exit", p))"})
    EXPECT_TRUE(std::regex_search(sent, literal_send)) << sent;
  for (const char* sent : {"app.emit(events::agent_event, envelope);", R"(start_detached("overlap-check", run))"})
    EXPECT_FALSE(std::regex_search(sent, literal_send)) << sent;
  std::map<std::string, std::set<std::string>> named_in;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    if (e.path() == src / "app" / "events.hpp") continue;
    auto text = read_file_text(e.path());
    ASSERT_TRUE(text) << e.path();
    const std::string folder = folder_of(src, e.path());
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find('"') != std::string::npos &&
          (line.find("emit") != std::string::npos || line.find("sink") != std::string::npos ||
           line.find("ask_ui_and_wait") != std::string::npos))
        for (std::sregex_iterator m(line.begin(), line.end(), literal_send), end; m != end; ++m)
          ADD_FAILURE() << e.path() << " sends an event by a written name: " << m->str();
      if (line.find("events::") == std::string::npos) continue;
      for (std::sregex_iterator m(line.begin(), line.end(), entry_use), end; m != end; ++m) {
        const std::string id = (*m)[1];
        auto row = by_id.find(id);
        if (row == by_id.end()) continue;  // another namespace's events, or `all`
        named_in[id].insert(folder);
        EXPECT_TRUE(words(row->second.owners).contains(folder))
            << e.path() << " sends \"" << row->second.name << "\", which the table gives to " << row->second.owners;
      }
    }
  }
  for (const auto& [id, row] : by_id)
    for (const auto& owner : words(row.owners))
      EXPECT_TRUE(named_in[id].contains(owner)) << owner << " is an owner of \"" << row.name << "\" but never sends it";
}

// A sink that hands events on by name reaches the page only with names of
// the table; an entry's payload goes out as its record writes it.
TEST(EventTable, SendsGoOutAsTheTableSays) {
  ondrel::testing::FakeApp app;
  AppHandle& handle = app;
  EXPECT_FALSE(emit_named(handle, "agent_event", Json::object()));
  EXPECT_TRUE(emit_named(handle, "menu-help", "keys"));
  handle.emit(events::pty_exit, {"s1", std::nullopt});
  handle.emit(events::pty_exit, {"s2", "the host went away"});
  handle.emit(events::code_quit_asked, 2);
  handle.emit(events::menu_settings, nullptr);
  std::vector<std::pair<std::string, std::string>> want{{"menu-help", R"("keys")"},
                                                        {"pty-exit", R"({"id":"s1"})"},
                                                        {"pty-exit", R"({"id":"s2","reason":"the host went away"})"},
                                                        {"code-quit-asked", "2"},
                                                        {"menu-settings", "null"}};
  ASSERT_EQ(app.events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(app.events[i].first, want[i].first);
    EXPECT_EQ(app.events[i].second.dump(), want[i].second);
  }
}

// A payload built as JSON is held against its entry's type; the tests'
// application checks every event it is sent this way.
TEST(EventTable, APayloadWrittenAsJsonIsHeldAgainstItsType) {
  const Json files = Json::array({{{"file", ".git::a.txt"}, {"path", "/r/a.txt"}}});
  const Json overlap = {
      {"ws_session", "s1"}, {"agent_session_id", nullptr}, {"tool", "Edit"}, {"files", files}, {"id", 3}};
  Json wrong_id = overlap;
  wrong_id["id"] = "three";
  struct Case {
    const EventSpec& entry;
    Json payload;
    bool reads;
  };
  const Case cases[] = {
      {events::overlap_check, overlap, true},
      {events::overlap_check, Json{{"ws_session", "s1"}, {"tool", "Edit"}, {"files", files}, {"id", 3}}, false},
      {events::overlap_check, wrong_id, false},
      {events::menu_settings, nullptr, true},
      {events::menu_settings, "now", false},
      {events::menu_help, "keys", true},
      {events::ondrel_event, {{"anything", 1}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!c.entry.misfit(c.payload).has_value(), c.reads) << c.entry.name() << " " << c.payload.dump();
}
