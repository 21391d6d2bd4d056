/*
 * Follows a Lead token through its life: created, replaced, kept across a restart, revoked, and
 * checked against a caller. The token itself is handed out in the answer to its creation, while
 * lead-token.json keeps its SHA-256 hash and the caller check works from that hash. A folder has
 * to be given with load_lead_token before a token can be created. The state outlives a test, so
 * LeadWorld clears it at both ends, and a reset followed by a load acts as a restart.
 */
#include "features/orchestrator/lead_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "features/caller/caller_registry.hpp"
#include "features/caller/identify.hpp"
#include "features/queen/refusal_log.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::read_text;
using ondrel::testing::Sandbox;
using ondrel::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Collects logbook entries in `logged` instead of writing them. The hook holds this object's
// address, so the refusal log is reset again in the destructor, before `logged` goes away.
struct LeadWorld : Sandbox {
  std::vector<Json> logged;
  LeadWorld() {
    reset_lead_token_for_tests();
    reset_refusal_log_for_tests();
    init_refusal_log(root, root / "logbook");
    set_logbook_append([this](const fs::path&, const Json& e) -> std::expected<void, std::string> {
      logged.push_back(e);
      return {};
    });
  }
  ~LeadWorld() {
    reset_lead_token_for_tests();
    reset_refusal_log_for_tests();
  }
  fs::path file() const { return root / "lead-token.json"; }
};

}  // namespace

TEST(LeadToken, CreateReplaceAndRevoke) {
  LeadWorld w;
  // Nothing is loaded yet: creating is refused, but revoking succeeds because there is no token to
  // take away.
  EXPECT_EQ(lead_token_state().dump(), R"({"active":false,"created":null})");
  EXPECT_EQ(create_lead_token().error().sentence, "The app's data directory is not set up yet.");
  EXPECT_TRUE(revoke_lead_token());
  load_lead_token(w.root);

  // Under this mask a file created with 0600 would end up as 0400, so the check of the bits below
  // fails unless they are set explicitly. The mask belongs to the whole process and is put back
  // right after the call.
  const mode_t old_mask = ::umask(0277);  // the bits do not follow the umask
  auto first = lead_token_create_command();
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error();
  const std::string token = (*first)["token"].get<std::string>();
  EXPECT_EQ(token.size(), 75u);
  EXPECT_TRUE(token.starts_with(kLeadTokenPrefix));
  EXPECT_EQ((*first)["active"], true);
  EXPECT_EQ(first->begin().key(), "active");
  // Only the hash is written, compactly, with the bits 0600.
  struct stat st{};
  ASSERT_EQ(::stat(w.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_text(w.file());
  EXPECT_EQ(text, R"({"sha256":")" + sha256_hex(token) + R"(","created":)" + (*first)["created"].dump() + "}");
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(lead_token_hash(), sha256_hex(token));
  // The token can't be asked for again; the later state leaves it out.
  EXPECT_FALSE(lead_token_state().contains("token"));

  auto second = lead_token_create_command();
  ASSERT_TRUE(second);
  EXPECT_NE(lead_token_hash(), sha256_hex(token));
  EXPECT_EQ(lead_token_hash(), sha256_hex((*second)["token"].get<std::string>()));
  // Just the two commands are logged; the refused creation and the early revoke at the top left no
  // entry.
  ASSERT_EQ(w.logged.size(), 2u);
  EXPECT_EQ(w.logged[0].dump(), R"({"kind":"lead.created","by":"the person","summary":"Created a Lead token."})");
  EXPECT_EQ(w.logged[1]["summary"], "Replaced the Lead token; the old one no longer works.");

  // A restart comes back with the kept hash.
  reset_lead_token_for_tests();
  load_lead_token(w.root);
  EXPECT_EQ(lead_token_hash(), sha256_hex((*second)["token"].get<std::string>()));

  auto revoked = lead_token_revoke_command();
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->dump(), R"({"active":false,"created":null})");
  EXPECT_FALSE(fs::exists(w.file()));
  EXPECT_FALSE(lead_token_hash());
  // Again, with neither token nor file: still answered and logged.
  EXPECT_TRUE(lead_token_revoke_command());
  EXPECT_EQ(w.logged.back()["kind"], "lead.revoked");
  // Two creations and two revokes, the second of which had nothing to remove.
  EXPECT_EQ(w.logged.size(), 4u);
}

TEST(LeadToken, LoadingTheFile) {
  LeadWorld w;
  const std::string hex(64, 'a');
  // A hash is taken in either case and kept in lower case. A missing, negative or fractional
  // `created` becomes 0 and the token stays valid. A hash of 63 or 65 digits, or with a g in it,
  // means no token at all.
  struct Case {
    std::string text;
    std::optional<std::string> hash;
    Json created;
  } cases[] = {
      {R"({"sha256":")" + std::string(64, 'A') + R"(","created":12})", hex, 12},
      {R"({"sha256":")" + hex + R"("})", hex, 0},
      {R"({"sha256":")" + hex + R"(","created":-3})", hex, 0},
      {R"({"sha256":")" + hex + R"(","created":1.5})", hex, 0},
      {R"({"sha256":")" + std::string(63, 'a') + R"("})", std::nullopt, nullptr},
      {R"({"sha256":")" + std::string(65, 'a') + R"("})", std::nullopt, nullptr},
      {R"({"sha256":")" + std::string(63, 'a') + R"(g"})", std::nullopt, nullptr},
      {R"({"sha256":12})", std::nullopt, nullptr},
      {"not json", std::nullopt, nullptr},
  };
  // The loads share one process state, so the first bad text after the good ones also shows that a
  // load forgets the hash held before.
  for (const auto& c : cases) {
    write_text(w.file(), c.text);
    load_lead_token(w.root);
    EXPECT_EQ(lead_token_hash(), c.hash) << c.text;
    EXPECT_EQ(lead_token_state()["created"], c.created) << c.text;
    EXPECT_EQ(read_text(w.file()), c.text);  // never rewritten by a load
  }
}

TEST(LeadToken, ARevokedTokenDoesNotComeBackWhenTheFileCannotBeRemoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files in any folder";
  LeadWorld w;
  const fs::path data = w.mkdir("data");
  load_lead_token(data);
  ASSERT_TRUE(create_lead_token());
  // Removing a file needs write permission on its folder, so this makes the removal fail while
  // reading still works.
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  auto revoked = revoke_lead_token();
  // Given back before the assertions, since a failing ASSERT would otherwise leave a folder that
  // can't be emptied.
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), Failure(ErrorCode::permission_denied, "Permission denied"));
  // The revoke reports its failure, yet the token is out of use at once, and loading the same
  // folder again doesn't revive it.
  EXPECT_FALSE(lead_token_hash());
  load_lead_token(data);
  EXPECT_FALSE(lead_token_hash());
}

TEST(LeadToken, TheCallerCheckTakesTheIssuedTokenOnly) {
  LeadWorld w;
  load_lead_token(w.root);
  auto made = create_lead_token();
  ASSERT_TRUE(made);
  CallerProbe probe;
  // The probe asks for the hash at each check, so the revoke further down takes effect without a
  // new probe.
  probe.lead_token_hash = [] { return lead_token_hash(); };
  auto verdict = [&](const std::string& lead) {
    CallerRequest r;
    r.lead = lead;
    return identify_caller(r, std::nullopt, probe);
  };
  auto who = verdict(*made);
  ASSERT_TRUE(std::holds_alternative<CallerIdentity>(who));
  EXPECT_EQ(std::get<CallerIdentity>(who).kind, CallerKind::lead);
  std::string other = *made;
  // Changing just the last character keeps the prefix and the length, so the refusal has to come
  // from the hash.
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_TRUE(std::holds_alternative<CallerRefusal>(verdict(other)));
  ASSERT_TRUE(revoke_lead_token());
  EXPECT_TRUE(std::holds_alternative<CallerRefusal>(verdict(*made)));
}
