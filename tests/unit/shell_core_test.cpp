// The parts of the desktop shell that need no display: asset resolution, the
// page capability, the application context and the first-show flag.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "app/app_config.hpp"
#include "shell/first_show.hpp"
#include "app/dispatch.hpp"
#include "shell/acl.hpp"
#include "base/assets.hpp"
#include "support/command_call.hpp"
#include "support/test_support.hpp"

using namespace ondrel;

namespace {

// Brotli-compresses text so that the test tables hold packed bytes, as the resolver expects to
// unpack them.
std::string compress(const std::string& s) {
  // Room for the worst case, since short or dense input can come out longer than it went in.
  size_t n = BrotliEncoderMaxCompressedSize(s.size());
  std::string out(n, '\0');
  // n goes in as the room in out and comes back as the number of bytes written, so the resize has
  // to follow this call.
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Owns the bytes that the asset entries point to, so it must stay alive for as long as a table
// made from it is read. A second table takes a second Fixture: blobs and entries keep growing,
// while the index below starts at 0 again.
struct Fixture {
  std::vector<std::string> blobs;
  std::vector<EmbeddedAsset> entries;
  AssetTable table(std::vector<std::pair<const char*, std::string>> files) {
    // All blobs go in before the first pointer is taken. Growing the vector moves its strings, and
    // a short string keeps its bytes inside itself, so an earlier pointer would dangle.
    for (auto& [p, c] : files) blobs.push_back(compress(c));
    for (size_t i = 0; i < files.size(); ++i)
      entries.push_back({files[i].first, reinterpret_cast<const unsigned char*>(blobs[i].data()), blobs[i].size()});
    return AssetTable(entries);
  }
};

}  // namespace

TEST(Assets, ResolutionFallsBackToThePage) {
  Fixture f;
  // The woff2 content passes its length, 10, because a plain literal would end at its first zero
  // byte.
  auto t = f.table({{"/index.html", "<html>page</html>"},
                    {"/assets/xterm-DpOFNz9t.js", "export const x = 1;"},
                    {"/assets/index-BOm2KjTX.css", "body{}"},
                    {"/assets/font-AAAAAAAA.woff2", std::string("wOF2\0\0rest", 10)},
                    {"/assets/font-BBBBBBBB.woff", "wOFFrest"},
                    {"/docs.html", "docs"},
                    {"/guide/index.html", "guide"}});
  struct Case {
    const char* req;
    const char* path;
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/sessions", "/index.html", "text/html"},
      {"/assets/xterm-DpOFNz9t.js", "/assets/xterm-DpOFNz9t.js", "text/javascript"},
      {"/assets/index-BOm2KjTX.css", "/assets/index-BOm2KjTX.css", "text/css"},
      {"/assets/font-AAAAAAAA.woff2", "/assets/font-AAAAAAAA.woff2", "application/font-woff"},
      {"/assets/font-BBBBBBBB.woff", "/assets/font-BBBBBBBB.woff", "application/font-woff"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = t.resolve(c.req);
    ASSERT_TRUE(r) << c.req;
    EXPECT_EQ(r->path, c.path) << c.req;
    EXPECT_EQ(r->content_type, c.type) << c.req;
  }
  // The bytes come back unpacked, equal to the text given to the fixture.
  EXPECT_EQ(t.resolve("/assets/xterm-DpOFNz9t.js")->bytes, "export const x = 1;");
  // With no /index.html in the table there is nothing to fall back to, so even / resolves to
  // nothing.
  Fixture empty;
  EXPECT_FALSE(empty.table({{"/a.js", "x"}}).resolve("/"));
}

TEST(Acl, OnlyTheMainWindowsLocalPageGetsTheGrantedPluginCommands) {
  // Pins the size of the list, so a grant added or dropped shows up even when no case below names
  // it.
  EXPECT_EQ(acl_row_count(), 120u);
  // A refusal can come from the command (not granted, or misspelt as in set_titel), from another
  // window label, or from a page that is not local.
  struct Case {
    const char* cmd;
    const char* label;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|set_title", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:process|exit", "main", true, false},
      {"plugin:window|set_titel", "main", true, false},
      {"plugin:window|set_title", "other", true, false},
      {"plugin:window|set_title", "main", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(acl_allows(c.cmd, c.label, c.local), c.allowed) << c.cmd << " " << c.label;
  EXPECT_EQ(acl_refusal("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

TEST(AppContext, HoldsTheFixedIdentity) {
  auto ctx = generate_app_context({});
  EXPECT_EQ(ctx.config.identifier, "com.ondrel.workspace");
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 5u);
  EXPECT_EQ(ctx.package.version.patch, 2u);
  EXPECT_TRUE(ctx.package.version.pre.empty());
  EXPECT_EQ(ctx.window_icon.size(), 4096u);
  // The window starts hidden; the first window_ground command shows it.
  EXPECT_FALSE(ctx.config.main_window.visible);
  EXPECT_EQ(ctx.config.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  // A leading zero and a missing patch number are both refused. A build part after the plus sign
  // is accepted but kept out of pre.
  EXPECT_FALSE(parse_semver("1.02.3"));
  EXPECT_FALSE(parse_semver("1.2"));
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b5")->pre, "rc.1");
}

// The first window_ground shows the window; later calls only recolour.
TEST(FirstShow, WindowGroundShowsOnceAndRecolours) {
  // The flag is shared by the whole process, so an earlier test could have used it up.
  reset_first_show_for_tests();
  Dispatcher d;
  register_folder(d, "shell", shell::register_commands);
  ondrel::testing::FakeApp app;
  auto call = [&](bool light) {
    Call c;
    c.name = "window_ground";
    c.body = Json{{"light", light}};
    c.app = &app;
    c.window = &app.main;
    c.reply = std::make_shared<Reply>([](bool, std::string) {});
    d.dispatch(std::move(c));
  };
  call(true);
  call(false);
  EXPECT_EQ(app.main.shows, 1);
  // The colour of the second call, with light false, so the later call still recolours.
  EXPECT_EQ(app.main.ground, (std::vector<uint8_t>{0x0E, 0x0E, 0x0B}));
  // The dispatched command has already claimed the flag, so a direct claim fails.
  EXPECT_FALSE(claim_first_show());
}
