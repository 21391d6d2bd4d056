// The managed-device configuration: the root-only reader and validation.
#include "features/managed/managed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app_api/app_config.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

// Runs the reader, the validation, the origin rule, the updater change and the JSON record of the
// managed configuration. The fixture tests write a real managed.toml into a sandbox folder, hand
// it to read_managed_toml and, for the validation, pass the result on to read_managed_config. The
// reader answers with one of three things: absent, parsed JSON or an error sentence. The plain
// tests at the end build their values in memory, so they also run without root.
class ManagedConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. Files made by another user would all be
    // refused for their owner before the rule under test is reached.
    if (geteuid() != 0) GTEST_SKIP() << "the reader accepts only root-owned files";
  }

  // A root-owned, root-only folder; the reader's ownership rules need root.
  fs::path managed_dir() {
    fs::path d = sandbox_.path("managed");
    // ValidatesMembers comes here once per row, so the file of the row before must go first.
    fs::remove_all(d);
    fs::create_directories(d);
    // The mode is set outright because the one from creation depends on the umask: with 002 the
    // folder would be 0775, which the reader refuses.
    chmod(d.c_str(), 0755);
    return d;
  }

  ManagedInfo info_for(const std::string& toml) {
    auto dir = managed_dir();
    auto path = dir / "managed.toml";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is read.
    std::ofstream(path) << toml;
    chmod(path.c_str(), 0644);
    return read_managed_config(path, read_managed_toml(path), false);
  }

 private:
  ondrel::testing::Sandbox sandbox_;
};

TEST_F(ManagedConfig, ValidatesMembers) {
  // Rows that expect an error name only the text and the error. The members left out become
  // nullopt and are not compared.
  struct Case {
    std::string toml;
    std::optional<std::string> error;
    std::optional<std::string> feed;
    std::optional<std::string> held;
  } cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"# only a comment\n", std::nullopt, std::nullopt, std::nullopt},
      {"schema = \"ondrel.managed-config/v1\"\n[cloud]\norg = \"  acme  \"\nurl = \"https://cloud.acme.dev/\"\n"
       "[updates]\nmode = \"cloud\"\nfeed_base = \"https://up.acme.dev/o///\"\n",
       std::nullopt, "https://up.acme.dev/o/latest.json", std::nullopt},
      {"[updates]\nmode = \"mdm\"\n", std::nullopt, std::nullopt,
       "Your organization installs Ondrel updates through its device management."},
      {"schema = \"ondrel.managed-config/v2\"\n", "member `schema` must be ondrel.managed-config/v1"},
      {"[cloud]\norg = \"ac me\"\n", "member `cloud.org` must be an org id without whitespace"},
      {"[cloud]\norg = \"" + std::string(129, 'a') + "\"\n", "member `cloud.org` must be an org id without whitespace"},
      {"[cloud]\norg = 5\n", "member `cloud.org` must be a non-empty string"},
      {"[cloud]\norg = \"   \"\n", "member `cloud.org` must be a non-empty string"},
      // A date is no string, whatever its text.
      {"[cloud]\norg = 2024-01-01\n", "member `cloud.org` must be a non-empty string"},
      {"schema = 2024-01-01\n", "member `schema` must be a non-empty string"},
      {"[updates]\nmode = \"\u3000mdm\"\n", std::nullopt, std::nullopt,
       "Your organization installs Ondrel updates through its device management."},
      {"\"cloud.org\" = \"b\"\n[cloud]\norg = \"a\"\n", "member `cloud.org` is set twice"},
      {"[updates]\nmode = \"MDM\"\n", "member `updates.mode` must be one of mdm, cloud, user"},
      {"[updates]\nfeed_base = \"https://x/?a\"\n", "member `updates.feed_base` must be an https URL without query"},
      {"[updates]\nfeed_base = \"https://\"\n", "member `updates.feed_base` must be an https URL without query"},
      {"[cloud]\nurl = \"http://example.com\"\n",
       "member `cloud.url` must be an https origin (http only for loopback), without path or query"},
      {"unknown = 1\n", std::nullopt},
      // The table named "" holds the unknown member ".schema".
      {"[\"\"]\nschema = \"x\"\n", std::nullopt},
      {"schema = \"ondrel.managed-config/v1\"\n[\"\"]\nschema = \"x\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = info_for(c.toml);
    EXPECT_EQ(info.error, c.error) << c.toml;
    if (c.error) {
      // A refused configuration holds updates back instead of being ignored, and the sentence
      // carries the validation error in brackets.
      EXPECT_EQ(info.held,
                "Ondrel does not update itself while your organization's managed configuration is "
                "refused (" +
                    *c.error + ").");
      EXPECT_FALSE(info.org);
    } else {
      EXPECT_EQ(info.feed, c.feed) << c.toml;
      EXPECT_EQ(info.held, c.held) << c.toml;
    }
  }
  // Tables without a value in them are no members.
  for (const char* none : {"", "[cloud]\n", "[cloud]\n[updates]\n", "x = {}\n", "[a.b]\n"}) {
    auto info = info_for(none);
    EXPECT_FALSE(info.managed) << none;
    EXPECT_FALSE(info.location) << none;
  }
  // An unknown member passes validation, yet it is a value and so makes the device managed.
  EXPECT_TRUE(info_for("unknown = 1\n").managed);
  EXPECT_TRUE(info_for("[\"\"]\nschema = \"x\"\n").managed);
  EXPECT_EQ(info_for("[cloud]\norg = \"  acme \"\n").org, "acme");
  // U+00A0 is a no-break space, so trimming goes beyond ASCII blanks.
  EXPECT_EQ(info_for("[cloud]\norg = \"acme\u00A0\"\n").org, "acme");
}

TEST_F(ManagedConfig, ReaderRefusesWhatRootDoesNotOwnOrWhatIsTooLarge) {
  auto dir = managed_dir();
  auto path = dir / "managed.toml";
  // Gives an empty string when the file is absent or parses, so a wrong outcome shows up as a
  // failed comparison and not as an exception.
  auto read_error = [&]() -> std::string {
    auto r = read_managed_toml(path);
    auto* e = std::get_if<std::string>(&r);
    return e ? *e : std::string();
  };
  // A missing file and a missing folder are both "absent", not errors.
  EXPECT_TRUE(std::holds_alternative<ManagedAbsent>(read_managed_toml(path)));
  EXPECT_TRUE(std::holds_alternative<ManagedAbsent>(read_managed_toml(dir / "none" / "managed.toml")));

  // The 7 bytes beside the filler are the five of `a = "` plus the closing quote and the newline,
  // which makes the file exactly as large as allowed.
  std::ofstream(path) << "a = \"" << std::string(65536 - 7, 'x') << "\"\n";
  EXPECT_EQ(fs::file_size(path), 65536u);
  EXPECT_TRUE(std::holds_alternative<Json>(read_managed_toml(path)));
  // One more byte gives 65537, the first size refused.
  std::ofstream(path, std::ios::app) << " ";
  EXPECT_EQ(read_error(), path.string() + " is larger than 65536 bytes");

  std::ofstream(path, std::ios::trunc) << "a = 1\n";
  chmod(path.c_str(), 0664);
  EXPECT_EQ(read_error(), path.string() + " must be owned by root and writable only by root");
  chmod(path.c_str(), 0644);
  // The mode is back at 0644 here, so the owner alone causes the refusal.
  chown(path.c_str(), 65534, 0);
  EXPECT_EQ(read_error(), path.string() + " must be owned by root and writable only by root");
  // The name must be free before a link can be made under it.
  fs::remove(path);
  fs::create_symlink("/etc/hostname", path);
  EXPECT_EQ(read_error(), path.string() + " is not a regular file");
  fs::remove(path);
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
  std::ofstream(path) << "\xff\xfe = 1\n";
  EXPECT_EQ(read_error(), path.string() + " is not UTF-8");
  std::ofstream(path, std::ios::trunc) << "a = = 1\n";
  // Only the path prefix is compared, so the parser's own wording may change.
  EXPECT_TRUE(read_error().starts_with(path.string() + ": "));
  chmod(dir.c_str(), 0775);
  // The file still holds the broken TOML, so this answer shows that the folder is judged before
  // the content.
  EXPECT_EQ(read_error(), dir.string() + " must be owned by root and writable only by root");
  chmod(dir.c_str(), 0755);
  auto link = dir.string() + "-link";
  fs::remove(link);
  fs::create_directory_symlink(dir, link);
  auto r = read_managed_toml(fs::path(link) / "managed.toml");
  // The link leads to a folder that passes, but the link itself is judged.
  EXPECT_EQ(std::get<std::string>(r), link + " is not a folder");
}

TEST(ManagedOrigins, CloudOriginRule) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://cloud.acme.dev", true},
      {"https://cloud.acme.dev:8443/", true},
      {"https://cloud.acme.dev/x", false},
      {"https://u@cloud.acme.dev", false},
      {"https://cloud.acme.dev?q", false},
      {"http://localhost:8080", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:9", true},
      {"http://example.com", false},
      {"HTTPS://cloud.acme.dev", false},
      {"https://", false},
      {"cloud.acme.dev", false},
  };
  // One trailing slash and a port are fine; a path, a user or a query is not. The scheme is
  // matched in lower case only, and a host must follow it.
  for (const auto& c : cases) EXPECT_EQ(cloud_origin_ok(c.url), c.ok) << c.url;
}

TEST(ManagedUpdates, FeedOrHoldReplacesTheEndpoints) {
  // One context goes through all three calls, so each starts from the endpoints the previous one
  // left.
  auto ctx = generate_app_context({});
  ManagedInfo none;
  apply_managed_updates(ctx, none);
  EXPECT_EQ(ctx.config.plugins["updater"]["endpoints"].size(), 1u);
  ManagedInfo feed;
  feed.feed = "https://up/latest.json";
  apply_managed_updates(ctx, feed);
  // The feed takes the place of the generated endpoint and is not added beside it.
  EXPECT_EQ(ctx.config.plugins["updater"]["endpoints"], Json::array({"https://up/latest.json"}));
  ManagedInfo held;
  held.held = "x";
  apply_managed_updates(ctx, held);
  // A hold empties the list, including the feed set just before.
  EXPECT_TRUE(ctx.config.plugins["updater"]["endpoints"].empty());
}

TEST(ManagedInfoAnswer, KeysInTheirOrderWithNulls) {
  ManagedInfo none;
  // The dumped text is compared because comparing parsed JSON might not notice a changed key
  // order.
  EXPECT_EQ(json::dump(write_record(none)),
            R"({"managed":false,"location":null,"org":null,"url":null,"updates_mode":null,"feed":null,)"
            R"("error":null,"enrollment":false,"held":null})");
}
