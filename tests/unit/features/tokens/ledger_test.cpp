#include "features/tokens/ledger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/places.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "features/remote/ssh.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

Closed closed(const std::string& key, uint64_t at, const std::string& name = "s") {
  Closed c;
  c.key = key;
  c.name = name;
  c.closed_at = at;
  c.tokens = Tokens{1, 2, 3, 4};
  return c;
}
std::vector<std::string> keys(const std::vector<Closed>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.key);
  return out;
}

TEST(TokenLedger, KeepsOrderOneRecordPerKeyAndTheNewestThousand) {
  testing::Sandbox sb;
  const auto path = sb.path("data/sub/token-ledger.json");  // the folders are made by the first close
  ASSERT_TRUE(ledger_record_closed(path, closed("b", 20)));
  ASSERT_TRUE(ledger_record_closed(path, closed("a", 10)));
  ASSERT_TRUE(ledger_record_closed(path, closed("c", 20)));  // same second: after b
  EXPECT_EQ(keys(read_token_ledger(path)), (std::vector<std::string>{"a", "b", "c"}));

  Closed again = closed("a", 30, "renamed");
  again.tokens.reset();
  ASSERT_TRUE(ledger_record_closed(path, again));
  auto records = read_token_ledger(path);
  EXPECT_EQ(keys(records), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(records.back().name, "renamed");
  EXPECT_FALSE(records.back().tokens);
  EXPECT_EQ(sb.read("data/sub/token-ledger.json").find(' '), std::string::npos);  // compact

  // A full ledger of 1000 (the file written at once: a close per record
  // would flush the disk a thousand times).
  std::vector<Closed> full;
  for (uint64_t i = 0; i < 1000; ++i) full.push_back(closed("k" + std::to_string(i), 100 + i));
  sb.write("data/sub/token-ledger.json", record_text(full));
  ASSERT_TRUE(ledger_record_closed(path, closed("new", 5000)));
  records = read_token_ledger(path);
  EXPECT_EQ(records.size(), 1000u);
  EXPECT_EQ(records.front().key, "k1");
  EXPECT_EQ(records.back().key, "new");
}

TEST(TokenLedger, ReadsDefaultsAndRefusesBrokenRecords) {
  testing::Sandbox sb;
  const auto path = sb.path("token-ledger.json");
  sb.write("token-ledger.json", R"([{"key":"k","name":"n","extra":1}])");
  auto r = read_token_ledger(path);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cwd, "");
  EXPECT_EQ(r[0].closed_at, 0u);
  EXPECT_EQ(r[0].claude_id, "");
  EXPECT_FALSE(r[0].proxy);
  for (const char* text : {R"([{"name":"n"}])", R"([{"key":"k"}])",
                           R"([{"key":"k","name":"n","tokens":{"input":1,"cache_read":1,"cache_write":1}}])",
                           R"([{"key":"k","key":"j","name":"n"}])", "[", R"({"key":"k"})"}) {
    sb.write("token-ledger.json", text);
    EXPECT_TRUE(read_token_ledger(path).empty()) << text;
  }
}

// A ledger that does not parse would otherwise be overwritten by the next
// close with a file of one record.
TEST(TokenLedger, ADamagedLedgerIsSetAsideBeforeTheNextClose) {
  testing::Sandbox sb;
  const auto path = sb.path("token-ledger.json");
  sb.write("token-ledger.json", "[{\"key\":\"old\",\"name\":\"n\",");
  ASSERT_TRUE(ledger_record_closed(path, closed("a", 1)));
  EXPECT_EQ(keys(read_token_ledger(path)), std::vector<std::string>{"a"});
  EXPECT_EQ(sb.read("token-ledger.json.damaged"), "[{\"key\":\"old\",\"name\":\"n\",");
}

// A close keeps every record the readers see, also through a link at the
// ledger's name; it writes through a temporary name of this process, so a
// stray "token-ledger.json.tmp" does not stop it.
TEST(TokenLedger, ACloseKeepsTheRecordsOfALinkedLedger) {
  testing::Sandbox sb;
  const auto path = sb.path("token-ledger.json");
  sb.write("elsewhere/ledger.json", record_text(std::vector<Closed>{closed("a", 1), closed("b", 2)}));
  std::filesystem::create_symlink(sb.path("elsewhere/ledger.json"), path);
  sb.mkdir("token-ledger.json.tmp");
  ASSERT_EQ(read_token_ledger(path).size(), 2u);
  ASSERT_TRUE(ledger_record_closed(path, closed("c", 3)));
  EXPECT_EQ(keys(read_token_ledger(path)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TokenLedger, TranscriptUsageIsSummed) {
  HostFileService host_files;
  // One reply in two lines (a text block and a tool call) counts once.
  std::string text =
      R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":3,"cache_read_input_tokens":5,"cache_creation_input_tokens":7,"output_tokens":11}}})"
      "\n"
      R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":3,"cache_read_input_tokens":5,"cache_creation_input_tokens":7,"output_tokens":11}}})"
      "\n"
      R"({"type":"assistant","message":{"id":"m2","usage":{"input_tokens":-1,"output_tokens":1.5,"cache_read_input_tokens":2}}})"
      "\nnot json with \"usage\"\n"
      R"({"type":"user","message":{"content":"hi"}})";

  testing::Sandbox sb;
  sb.set_env("CLAUDE_CONFIG_DIR", sb.path("claude").string());
  const std::string project = sb.mkdir("proj").string();
  const std::string id = "0123abcd-0000-0000-0000-000000000001";
  sb.write("claude/projects/" + project_folder_name(project) + "/" + id + ".jsonl", text);
  SessionIn s{"key", "name", std::nullopt, std::nullopt, project, id, std::nullopt};
  EXPECT_EQ(find_session_transcript(host_files, s), (Tokens{3, 7, 7, 11}));
  s.id = "0123abcd-0000-0000-0000-000000000002";
  EXPECT_EQ(find_session_transcript(host_files, s), std::nullopt);

  // A close stores the project folder (not the folder the agent ran in), the
  // agent's id and no proxy part (the session was not attached in this run).
  s.id = id;
  s.cwd = "/on/the/host";
  s.host = "local";
  ASSERT_TRUE(record_closed_session(host_files, sb.path("data"), s, project));
  auto r = read_token_ledger(sb.path("data/token-ledger.json"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cwd, project);
  EXPECT_EQ(r[0].claude_id, id);
  EXPECT_FALSE(r[0].proxy);
  EXPECT_EQ(r[0].tokens, (Tokens{3, 7, 7, 11}));  // found among the moved sessions' folders
  EXPECT_GT(r[0].closed_at, 1'700'000'000u);
}

}  // namespace
}  // namespace ondrel

namespace ondrel {
namespace {

// A session on a host: its transcript is read there through the host file
// service, and a host that cannot be reached or read gives no tokens and one
// line on standard error.
TEST(TokenLedger, HostTranscriptIsReadThroughTheHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  ondrel::HostFileService host_files;
  const std::string cwd = rig->home() + "/" + rig->scratch() + "/tokens";
  const std::string id = "0a1b2c3d-0000-4000-8000-0000000000b2";
  const std::string line =
      R"({"type":"assistant","message":{"usage":{"input_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4,"output_tokens":5}}})"
      "\n";
  const std::string folder = rig->home() + "/.claude/projects/" + project_folder_name(cwd);
  rig->host_bash("mkdir -p '" + folder + "' && printf '%s%s' '" + line + "' '" + line + "' > '" + folder + "/" + id +
                 ".jsonl'");
  SessionIn s{"key", "name", std::nullopt, std::nullopt, cwd, id, std::string(testing::SshRig::kAlias)};
  struct Case {
    const char* host;
    std::optional<Tokens> tokens;
    std::string said;
  };
  const Case cases[] = {
      {testing::SshRig::kAlias, Tokens{4, 6, 8, 10}, ""},
      {testing::SshRig::kRefused, std::nullopt, "remote transcript rig-refused: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    s.host = c.host;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(find_session_transcript(host_files, s), c.tokens);
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.said.ends_with('\n')) EXPECT_EQ(said, c.said);
    else EXPECT_TRUE(said.starts_with(c.said)) << said;
  }
}

// A ledger the system will not let be written keeps its sentence, with the
// system's code.
TEST(TokenLedger, AWriteTheSystemRefusesCarriesItsCode) {
  testing::Sandbox sb;
  struct Case {
    std::filesystem::path folder;
    Failure failure;
  };
  std::vector<Case> cases = {{testing::folder_never_there(), {ErrorCode::missing, "No such file or directory"}}};
  if (auto shut = testing::folder_not_writable(sb))
    cases.push_back({*shut, {ErrorCode::permission_denied, "Permission denied"}});
  for (const auto& c : cases) {
    auto r = ledger_record_closed(c.folder / "token-ledger.json", closed("a", 1));
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error(), c.failure) << c.folder;
  }
}

}  // namespace
}  // namespace ondrel
