/*
 * Covers a small JSON file that remembers, for each vault name, which cloud origin it was proven
 * against and when. An address is first reduced to its origin, a save then rewrites the file with
 * the new entry, and a load looks a name up again. Saves and loads bring names to the same
 * trimmed, lowercase form, so spelling does not create a second entry. A file that breaks the
 * expected shape reads as empty. The last test covers the step before a save, which takes a vault
 * name from a status or declines to.
 */
#include "features/cloud/vault_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "features/cloud/status_object.hpp"
#include "features/cloud/vault_proof.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

// A clock that always reads `ms`.
std::function<uint64_t()> clock(uint64_t ms) {
  return [ms] { return ms; };
}

TEST(VaultStore, CloudOrigin) {
  // Scheme and host are lowercased, the port is kept, and path, query, fragment and outer spaces
  // go. In the next case everything up to the last @ is user information, so "user:pw@x@" is
  // dropped whole.
  EXPECT_EQ(cloud_origin("  HTTPS://Cloud.Example.ORG:8443/a/b?q=1#f "), "https://cloud.example.org:8443");
  EXPECT_EQ(cloud_origin("https://user:pw@x@Host.org/path"), "https://host.org");
  EXPECT_EQ(cloud_origin("https://host.org"), "https://host.org");
  // Without a scheme or without a host there is no origin: these lack the scheme, have an empty
  // one, or have nothing before the path or the query.
  for (const char* none : {"cloud.example.org", "://host", "https:///path", "https://?q"})
    EXPECT_EQ(cloud_origin(none), std::nullopt) << none;
}

TEST(VaultStore, SavesOneEntryPerVaultPrivately) {
  testing::Sandbox sb;
  auto file = sb.mkdir("data") / "vault-clouds.json";
  // A blank vault name and an address without an origin are both ignored, and the file is not even
  // created.
  save_vault_cloud_proof_at(file, "   ", "https://a.org", clock(1));
  save_vault_cloud_proof_at(file, "v", "no-origin", clock(1));
  EXPECT_FALSE(std::filesystem::exists(file));

  // Both spellings come down to "team-notes", so the second save replaces the first: one entry
  // remains, with the later cloud and the time 7.
  save_vault_cloud_proof_at(file, "  Team-Notes ", "https://A.org/x", clock(5));
  save_vault_cloud_proof_at(file, "team-notes", "https://b.org", clock(7));
  EXPECT_EQ(testing::read_text(file),
            "{\n  \"v\": 2,\n  \"vaults\": {\n    \"team-notes\": {\n      \"cloud\": "
            "\"https://b.org\",\n      \"at\": 7\n    }\n  }\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_vault_clouds_at(file, "TEAM-NOTES "), "https://b.org");
  EXPECT_EQ(load_vault_clouds_at(file, "other"), std::nullopt);
}

TEST(VaultStore, OldestGoesPastTheLimit) {
  testing::Sandbox sb;
  auto file = sb.mkdir("data") / "vault-clouds.json";
  // The first two entries share the time 1 and the others get 10 + i, so v1000 and v1001 tie for
  // oldest. The names have four digits so that the order of the keys follows i.
  for (size_t i = 0; i < kVaultProofLimit; ++i)
    save_vault_cloud_proof_at(file, "v" + std::to_string(1000 + i), "https://a.org", clock(i < 2 ? 1 : 10 + i));
  save_vault_cloud_proof_at(file, "new", "https://a.org", clock(9999));
  EXPECT_EQ(load_vault_clouds_at(file, "v1000"), std::nullopt);  // equal oldest: the first key goes
  EXPECT_EQ(load_vault_clouds_at(file, "v1001"), "https://a.org");
  EXPECT_EQ(load_vault_clouds_at(file, "new"), "https://a.org");
}

TEST(VaultStore, DamagedFilesReadEmptyAndTheNextSaveReplacesThem) {
  // Each text breaks one rule: the version, a missing time, a negative one, one above the unsigned
  // 64-bit range, a repeated member, entries written as arrays, or text after the document.
  for (std::string bad :
       {R"({"v":1,"vaults":{}})", R"({"v":2,"vaults":{"a":{"cloud":"https://a.org"}}})",
        R"({"v":2,"vaults":{"a":{"cloud":"https://a.org","at":-1}}})",
        R"({"v":2,"vaults":{"a":{"cloud":"https://a.org","at":18446744073709551616}}})",
        R"({"v":2,"vaults":{"a":{"cloud":"https://a.org","cloud":"https://b.org","at":1}}})",
        R"({"v":2,"vaults":{"a":["https://a.org",1,2]}})", R"({"v":2,"vaults":{"a":["https://a.org"]}})",
        R"({"v":2,"vaults":{"a":["https://a.org",1]}})",
        R"({"v":2,"vaults":{"a":{"cloud":"https://a.org","at":1}}} x)"}) {
    testing::Sandbox sb;
    auto file = sb.mkdir("data") / "vault-clouds.json";
    testing::write_text(file, bad);
    EXPECT_EQ(load_vault_clouds_at(file, "a"), std::nullopt) << bad;
    // Written again so that the save meets the damaged text itself, whatever the load before it
    // did.
    testing::write_text(file, bad);
    save_vault_cloud_proof_at(file, "b", "https://b.org", clock(3));
    EXPECT_EQ(load_vault_clouds_at(file, "b"), "https://b.org");
    EXPECT_EQ(load_vault_clouds_at(file, "a"), std::nullopt);
    // The damaged text is replaced outright; no copy is left beside it.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".damaged")) << bad;
  }
  testing::Sandbox sb;
  auto file = sb.mkdir("data") / "vault-clouds.json";
  // Unknown members do not count as damage, at the top or in an entry. They are not carried along
  // either: the next save writes the file without them.
  testing::write_text(file, R"({"x":1,"v":2,"vaults":{"a":{"cloud":"https://a.org","at":1,"y":2}}})");
  EXPECT_EQ(load_vault_clouds_at(file, "a"), "https://a.org");
  save_vault_cloud_proof_at(file, "b", "https://b.org", clock(3));
  EXPECT_EQ(testing::read_text(file).find("\"y\""), std::string::npos);

  // "at" takes the whole unsigned range, its members in any order.
  testing::write_text(
      file,
      R"({"v":2,"vaults":{"a":{"cloud":"https://a.org","at":18446744073709551615},"c":{"at":2,"cloud":"https://c.org"}}})");
  EXPECT_EQ(load_vault_clouds_at(file, "a"), "https://a.org");
  EXPECT_EQ(load_vault_clouds_at(file, "c"), "https://c.org");
}

// Long entries do not stop the saves: the file has no size limit of its own.
TEST(VaultStore, LongEntriesAreSavedAndRead) {
  testing::Sandbox sb;
  auto file = sb.mkdir("data") / "vault-clouds.json";
  // Each address is 3012 characters long, so 400 of them make over 1.2 million bytes, which is
  // above the 1048576 checked below.
  const std::string cloud = "https://" + std::string(3000, 'h') + ".org";
  Json vaults = Json::object();
  for (int i = 0; i < 400; ++i) vaults["vault-" + std::to_string(i)] = Json{{"cloud", cloud}, {"at", i + 1}};
  testing::write_text(file, Json{{"v", 2}, {"vaults", vaults}}.dump());
  ASSERT_GT(std::filesystem::file_size(file), 1u << 20);
  EXPECT_EQ(load_vault_clouds_at(file, "vault-0"), cloud);
  save_vault_cloud_proof_at(file, "new", cloud, clock(9999));
  EXPECT_EQ(load_vault_clouds_at(file, "new"), cloud);
  EXPECT_EQ(load_vault_clouds_at(file, "vault-399"), cloud);
}

TEST(VaultProof, TheStatusDecides) {
  // The argument is raw JSON text for the project member, so a case can give a null or an empty
  // vault as it would arrive.
  auto status = [](const char* project) {
    return Json::parse(std::string(R"({"ok":true,"connected":true,"cloud":"https://a.org","project":)") + project +
                       "}");
  };
  EXPECT_EQ(proven_vault(status(R"({"vault":"team-notes"})"), std::nullopt), "team-notes");
  // With a null vault the foreign name is taken instead.
  EXPECT_EQ(proven_vault(status(R"({"vault":null,"foreign":"theirs"})"), std::nullopt), "theirs");
  EXPECT_EQ(proven_vault(status(R"({"vault":"team-notes"})"), std::string("Team-Notes ")), "team-notes");
  // A requested name must match as a whole after trimming and lowercasing; sharing the beginning
  // is not enough.
  EXPECT_EQ(proven_vault(status(R"({"vault":"team-notes"})"), std::string("team-notes-2")), std::nullopt);
  EXPECT_EQ(proven_vault(status(R"({"vault":""})"), std::nullopt), std::nullopt);
  // The vault name alone proves nothing: the status must also be connected and name a cloud.
  Json off = status(R"({"vault":"v"})");
  off["connected"] = false;
  EXPECT_EQ(proven_vault(off, std::nullopt), std::nullopt);
  Json no_cloud = status(R"({"vault":"v"})");
  no_cloud["cloud"] = "";
  EXPECT_EQ(proven_vault(no_cloud, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace ondrel
