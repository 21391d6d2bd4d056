/*
 * Runs looks_like_secret over a table of paths and expected verdicts. The paths are plain strings;
 * no files are created for them.
 */
#include "features/remote_move/secrets.hpp"

#include <gtest/gtest.h>

using namespace ondrel::move;

TEST(SecretLooking, NamesAreJudgedByTheirTextAlone) {
  struct Case {
    const char* path;
    bool secret;
  };
  // Letter case does not matter (server.PEM), and a folder such as .ssh marks what is in it.
  // Endings can clear a name: .env.sample and id_ed25519.pub are not secret, and service-account
  // counts with .json or .key but not with .txt.
  const Case cases[] = {
      {"config/.ENV.Local", true},
      {".env", true},
      {"app/.env", true},
      {".env.production.example", false},
      {".env.defaults", false},
      {".env.sample", false},
      {"deploy/.ssh/config", true},
      {".ssh/", true},
      {"home/.aws/config", true},
      {".gnupg/pubring.kbx", true},
      {"keys/server.PEM", true},
      {"vault.kdbx", true},
      {"cert.p12", true},
      {"service-account-prod.json", true},
      {"service-account.txt", false},
      {"service-account.key", true},
      {"id_ed25519_work", true},
      {"id_ed25519.pub", false},
      {"id_rsa", true},
      {".npmrc", true},
      {"sub/credentials.json", true},
      {"known_hosts", true},
      {"src/main.cpp", false},
      {"README.md", false},
      {"environment.ts", false},
      {"keyboard.js", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_secret(c.path), c.secret) << c.path;
}
