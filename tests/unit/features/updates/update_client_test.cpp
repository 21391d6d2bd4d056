/*
 * Runs the update client against packages signed on the spot and a feed served from a sandbox
 * folder. TestKey makes a minisign key pair and signs, feed() wraps a version, address and
 * signature as JSON, and FeedServer publishes both over loopback HTTP. The signature, version,
 * address and feed parsing checks need no server. The last test takes a client through check,
 * download and install in that order, since install refuses until a download has passed the
 * signature check.
 */
#include "features/updates/update_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <regex>

#include "base/process.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::process;
namespace fs = std::filesystem;
using ondrel::testing::Sandbox;

namespace {

// sodium's encoded length counts the closing NUL, so the buffer is one longer than the text and is
// cut back afterwards: "hello" (5 bytes) needs 9, of which 8 remain.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A test signing key in minisign's formats.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // Eight raw bytes, none of them zero, because a zero in the literal would end the string early.
  // The key file's comment shows them as one little-endian number, hence 0807060504030201.
  std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  TestKey() {
    // Must come before any other sodium call. It returns 1 when the library is already set up, as
    // for a second key in one test, so just a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  // As the application carries it: Base64 of the key file.
  std::string public_setting() const {
    // The key line packs the tag "Ed", 8 id bytes and the 32-byte key, 42 bytes in all, into 56
    // Base64 characters. The finished two-line file is then encoded once more.
    std::string file = "untrusted comment: minisign public key 0807060504030201\n" +
                       b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n";
    return b64(file);
  }
  std::string sign_raw(std::string_view msg) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return sig;
  }
  // As the feed gives it: Base64 of the signature file; `prehashed` is "ED".
  std::string signature(std::string_view content, bool prehashed = true,
                        std::string comment = "timestamp:1700000000\tfile:Ondrel.AppImage") const {
    std::string msg(content);
    if (prehashed) {
      // The 64-byte BLAKE2b digest replaces the content as the message to sign. Overwriting msg
      // does no harm to the hash input, which is read from the caller's content.
      msg.assign(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(msg.data()), msg.size(),
                         reinterpret_cast<const unsigned char*>(content.data()), content.size(), nullptr, 0);
    }
    std::string sig = sign_raw(msg);
    // The second signature covers the 64 raw bytes of the first followed by the comment text,
    // without the "trusted comment: " label in front of it.
    std::string global = sign_raw(sig + comment);
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       b64(std::string(prehashed ? "ED" : "Ed") + id + sig) + "\ntrusted comment: " + comment + "\n" +
                       b64(global) + "\n";
    return b64(file);
  }
};

std::string feed(const std::string& version, const std::string& url, const std::string& sig) {
  // The platform key is the one of the machine running the test, so an offer is found wherever the
  // tests run.
  return Json{{"version", version},
              {"notes", "Fixes"},
              {"pub_date", "2026-12-17T10:00:00Z"},
              {"platforms", {{update_platform(), {{"url", url}, {"signature", sig}}}}}}
      .dump();
}

// A loopback web server over a folder.
struct FeedServer {
  Child child;
  int port = 0;
  explicit FeedServer(const fs::path& dir) {
    // Port 0 lets the system pick a free port, which the server then prints. Without -u Python
    // would hold that line back in its buffer, as stdout is a pipe, and the read below would wait
    // for it.
    Command c = Command::argv("python3",
                              {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.string()});
    auto started = spawn(c, Stdio::Null, Stdio::Pipe, Stdio::Null);
    // A failed start leaves port at 0, which the test checks before it uses the server.
    if (!started) return;
    child = std::move(*started);
    std::string line;
    char ch;
    while (::read(child.stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    std::smatch m;
    if (std::regex_search(line, m, std::regex("port ([0-9]+)"))) port = std::stoi(m[1]);
  }
  ~FeedServer() {
    // The server never ends by itself, so it is killed first; waiting before that would hang.
    child.kill_group(SIGKILL);
    child.wait();
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }
};

}  // namespace

TEST(UpdateClient, SignatureChecks) {
  TestKey key, other;
  Sandbox sb;
  const auto file = sb.write("pkg", "the package bytes");
  struct Case {
    const char* what;
    std::string signature;
    bool ok;
  } cases[] = {
      {"prehashed", key.signature("the package bytes"), true},
      {"whole file", key.signature("the package bytes", false), true},
      {"other bytes", key.signature("the package bytes!"), false},
      {"other key", other.signature("the package bytes"), false},
      {"not a signature", b64("hello"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(file, key.public_setting(), c.signature);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!c.ok) {
      // One sentence covers all refusals, whether the signature is wrong, malformed or empty.
      EXPECT_EQ(r.error(), "The downloaded update is not signed with Ondrel's key, so it was not installed.");
    }
  }
  // The trusted comment is signed too: changing it breaks the signature.
  std::string sig_file;
  {
    std::string text(4096, '\0');
    size_t len = 0;
    std::string s = key.signature("the package bytes");
    sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), s.data(), s.size(), nullptr, &len,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    text.resize(len);
    sig_file = std::regex_replace(text, std::regex("timestamp:1700000000"), "timestamp:1800000000");
  }
  EXPECT_FALSE(verify_minisign(file, key.public_setting(), sig_file));
  EXPECT_FALSE(verify_minisign(file, "not a key", key.signature("the package bytes")));
}

TEST(UpdateClient, FeedVersionsAndAddresses) {
  EXPECT_TRUE(version_newer("0.5.3", "0.5.2"));
  // Parts compare as numbers: 10 is above 9, although "0.10.0" sorts before "0.9.9" as text. A
  // pre-release is older than its release, and a version that cannot be read is never newer.
  EXPECT_TRUE(version_newer("0.10.0", "0.9.9"));
  EXPECT_TRUE(version_newer("0.5.3", "0.5.3-beta.1"));
  EXPECT_FALSE(version_newer("0.5.2", "0.5.2"));
  EXPECT_FALSE(version_newer("0.5.1", "0.5.2"));
  EXPECT_FALSE(version_newer("garbage", "0.5.2"));

  for (auto [url, ok] :
       std::initializer_list<std::pair<const char*, bool>>{{"https://download.ondrel.dev/latest.json", true},
                                                           {"http://127.0.0.1:8080/latest.json", true},
                                                           {"http://localhost/x", true},
                                                           {"http://[::1]:9/x", true},
                                                           {"http://example.com/latest.json", false},
                                                           {"http://127.0.0.1.example.com/x", false},
                                                           {"http://user@127.0.0.1/x", false},
                                                           {"file:///etc/passwd", false},
                                                           {"ftp://127.0.0.1/x", false}}) {
    EXPECT_EQ(update_address_allowed(url), ok) << url;
  }

  auto offer = read_update_feed(feed("v0.5.3", "https://x/a", "sig"), "0.5.2", update_platform());
  // Two layers: the outer one tells whether the feed could be read, the inner one whether it
  // offers something newer. The "v" in front of the version is dropped.
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "0.5.3");
  EXPECT_EQ((*offer)->url, "https://x/a");
  auto same = read_update_feed(feed("0.5.2", "https://x/a", "sig"), "0.5.2", update_platform());
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // A newer version without a package for the platform is a failure, not an empty offer.
  auto elsewhere = read_update_feed(feed("0.5.3", "https://x/a", "sig"), "0.5.2", "linux-sparc");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(),
            Failure(ErrorCode::unsupported, "platform linux-sparc was not found in the update feed."));
  EXPECT_FALSE(read_update_feed("<html>", "0.5.2", update_platform()));
}

TEST(UpdateClient, ChecksDownloadsAndInstallsOnlyWhatTheKeySigned) {
  TestKey key;
  Sandbox sb;
  // Ends in the 11 bytes "new version", which the second case signs alone: a signature over part
  // of the package must not pass.
  const std::string package = std::string(200'000, 'n') + "new version";
  sb.write("feed/Ondrel.AppImage", package);
  FeedServer server(sb.path("feed"));
  ASSERT_GT(server.port, 0);
  const auto target = sb.write("apps/Ondrel.AppImage", "old version");

  struct Case {
    const char* what;
    std::string signature;
    bool installs;
  } cases[] = {
      {"signed by a stranger", TestKey().signature(package), false},
      {"signed for other bytes", key.signature("new version"), false},
      {"signed", key.signature(package), true},
  };
  // The order of the cases matters: the signed one replaces the target, so it comes last, while
  // the refused ones still expect "old version" there.
  for (const auto& c : cases) {
    // The server reads the file on each request, so rewriting it changes the feed without a
    // restart.
    sb.write("feed/latest.json", feed("0.5.3", server.url("Ondrel.AppImage"), c.signature));
    UpdateClient client({server.url("latest.json")}, key.public_setting(), "0.5.2", sb.path("work"));
    EXPECT_FALSE(client.install(target)) << c.what;  // nothing downloaded yet
    // The check succeeds for badly signed packages too; the refusal comes with the download.
    auto found = client.check();
    ASSERT_TRUE(found) << c.what << ": " << found.error();
    EXPECT_EQ((*found)["version"], "0.5.3");
    auto got = client.download();
    EXPECT_EQ(got.has_value(), c.installs) << c.what;
    if (got) {
      // This refusal must leave the downloaded package in place, as the next install still uses
      // it.
      EXPECT_FALSE(client.install(std::nullopt));  // not from an AppImage
      ASSERT_TRUE(client.install(target)) << c.what;
      EXPECT_EQ(sb.read("apps/Ondrel.AppImage"), package);
      EXPECT_EQ(ondrel::testing::mode_of(target) & 0777, 0755u);
    } else {
      EXPECT_FALSE(client.install(target)) << c.what;
      EXPECT_EQ(sb.read("apps/Ondrel.AppImage"), "old version") << c.what;
      // Neither the package nor its partial file may stay, or a later install could pick up
      // refused bytes from the work folder, which the cases share.
      EXPECT_FALSE(fs::exists(sb.path("work/package"))) << c.what;
      EXPECT_FALSE(fs::exists(sb.path("work/package.part"))) << c.what;
    }
  }
  // Nothing newer: no offer.
  sb.write("feed/latest.json", feed("0.5.2", server.url("Ondrel.AppImage"), key.signature(package)));
  UpdateClient current({server.url("latest.json")}, key.public_setting(), "0.5.2", sb.path("work"));
  auto none = current.check();
  ASSERT_TRUE(none);
  // Being up to date is a success that holds JSON null, so callers can tell it from a failed
  // check.
  EXPECT_TRUE(none->is_null());
  // A feed that does not answer is a sentence.
  UpdateClient unreachable({server.url("missing.json")}, key.public_setting(), "0.5.2", sb.path("work"));
  // The served folder has no missing.json, so the server replies 404, which check must turn into a
  // failure with this opening.
  auto failed = unreachable.check();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().sentence.starts_with("The update feed could not be read: ")) << failed.error();
}
