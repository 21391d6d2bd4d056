// The facts of a session's media file and the "cloudmedia" scheme that
// serves it by token.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "features/hostfs/media_check.hpp"
#include "features/hostfs/service.hpp"
#include "features/media/cache.hpp"
#include "features/media/info.hpp"
#include "features/media/registry.hpp"
#include "features/media/render.hpp"
#include "features/media/scheme.hpp"
#include "features/media/withhold.hpp"
#include "features/media_paths/media.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"

namespace ondrel::media {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Follows a session's media file from its facts to the bytes served for a "cloudmedia" address.
// media_info decides whether the file may be shown and hands out a token and a version;
// serve_media_request finds the file by the token, checks it again and answers with the file, a
// cached picture or a fresh rendering. Tokens, remembered withhold answers, allowed paths and the
// data folder are process-wide, so the fixture resets them around each test. The tests replace the
// asker to withhold a file or to change it in the middle of a request. The last fixture tests run
// real converters and fail where those are not installed.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "body";

class MediaInfoScheme : public ::testing::Test {
 protected:
  HostFileService host_files;
  void SetUp() override {
    forget_media_tokens_for_tests();
    // An answer remembered from an earlier test would keep the asker from being called.
    forget_withhold_answers_for_tests();
    forget_allowed_media_for_tests();
    set_media_data_dir_for_tests(box.path("data"));
    folder = box.mkdir("proj").string();
  }
  void TearDown() override {
    set_media_data_dir_for_tests(std::nullopt);
    forget_media_tokens_for_tests();
    forget_withhold_answers_for_tests();
    forget_allowed_media_for_tests();
  }
  // Uses whatever asker is set at the time of the call, so a test can swap it between the facts
  // and the serving.
  Json info(const std::string& path, const std::string& session = "s1", const ProgramSearch& programs = std::nullopt) {
    auto r = media_info(host_files, folder, session, path, std::nullopt, programs, asker);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  // Returns an empty string when the file is accepted, and uses the fixture's folder when none is
  // given.
  std::string refusal(const std::string& path, const std::string& in = "") {
    auto r = media_info(host_files, in.empty() ? folder : in, "s1", path, std::nullopt, std::nullopt, asker);
    return r ? "" : r.error();
  }
  MediaResponse serve(const std::string& uri, const ProgramSearch& programs = std::nullopt) {
    return serve_media_request(host_files, uri, programs, asker);
  }
  // The verdict depends on the end of the path, so a test picks it by naming its file masked.png.
  CtxReadAsker asker = [this](const auto&, const auto&, const Json& args, const std::string&) {
    ++asked;
    return args["path"].get<std::string>().ends_with("masked.png") ? WithholdVerdict::withheld : WithholdVerdict::shown;
  };
  static std::string url(const Json& j, const std::string& extra = "") {
    return "cloudmedia://localhost/" + j["token"].get<std::string>() + "?v=" + j["v"].get<std::string>() +
           (extra.empty() ? "" : "&" + extra);
  }
  // A header that is missing and one that is empty both give an empty string.
  static std::string header(const MediaResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return "";
  }
  Sandbox box;
  std::string folder;
  int asked = 0;
};

TEST_F(MediaInfoScheme, APngGetsATokenAndIsServedWithSafeHeaders) {
  auto path = box.write("proj/chart.png", kPng);
  Json j = info("chart.png");
  EXPECT_EQ(j["path"], folder + "/chart.png");
  EXPECT_EQ(j["name"], "chart.png");
  EXPECT_EQ(j["kind"], "image");
  EXPECT_EQ(j["size"], kPng.size());
  EXPECT_EQ(j["token"].get<std::string>().size(), 32u);
  EXPECT_TRUE(j["v"].get<std::string>().starts_with("c-"));
  EXPECT_EQ(j["hidden"], nullptr);
  // The relative name and the full path lead to one entry, so the token belongs to the file and
  // not to the call.
  EXPECT_EQ(info(path.string())["token"], j["token"]);

  auto r = serve(url(j));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPng);
  using H = std::vector<std::pair<std::string, std::string>>;
  // The reply may be kept for a year without asking again, so a changed file can only be seen
  // under another address, which is what the version in the query is for.
  EXPECT_EQ(r.headers, (H{{"Content-Type", "image/png"},
                          {"X-Content-Type-Options", "nosniff"},
                          {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"},
                          {"Cache-Control", "private, max-age=31536000, immutable"}}));
  // Two slashes before the token find the same entry.
  EXPECT_EQ(serve("cloudmedia://localhost//" + j["token"].get<std::string>()).status, 200);

  // Cancel marks refuse older generations only.
  cancel_media_requests(j["token"], 7);
  EXPECT_EQ(serve(url(j, "g=6")).status, 410);
  // The mark itself is still served: 6 is below 7 and refused, 7 is not. Requests without a
  // generation, as below, are not held back by it either.
  EXPECT_EQ(serve(url(j, "g=7")).status, 200);

  // The token was given out while the file was small, so the limit has to be checked again on
  // serving.
  fs::resize_file(path, kImageLimit + 1);
  auto grown = serve(url(j));
  EXPECT_EQ(grown.status, 404);
  // The refusal must not be cached under an address that may work again later.
  EXPECT_EQ(header(grown, "Cache-Control"), "no-store");
  EXPECT_EQ(grown.body, "");
  fs::remove(path);
  fs::create_directory(path);  // a folder where the file was
  EXPECT_EQ(serve(url(j)).status, 404);
  // A link or a pipe put in its place later is refused, never waited on.
  fs::remove(path);
  auto other = box.write("proj/other.png", kPng);
  // The link leads to a good picture in the same folder, so it is refused for being a link.
  fs::create_symlink(other, path);
  EXPECT_EQ(serve(url(j)).status, 404);
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // With no writer on the pipe, an open that waits would hold the request for good.
  EXPECT_EQ(serve(url(j)).status, 404);
  EXPECT_EQ(serve("cloudmedia://localhost/0123").status, 404);
}

TEST_F(MediaInfoScheme, FactsOfFilesThatCannotBeShown) {
  // No such file was written, so the kind is judged from the name before the disk is looked at.
  EXPECT_EQ(refusal("notes.txt"), kNotMedia);
  box.mkdir("proj/shots.png");
  // A folder with a picture's name is reported like a file that is not there.
  EXPECT_EQ(info("shots.png")["missing"], true);
  EXPECT_EQ(info("gone.png")["missing"], true);
  EXPECT_EQ(info("gone.png")["v"], "");

  auto big = box.write("proj/big.png", "");
  // Growing the file this way sets its size without writing the content.
  fs::resize_file(big, kImageLimit + 1);
  Json j = info("big.png");
  EXPECT_EQ(j["too_large"], true);
  EXPECT_EQ(j["size"], kImageLimit + 1);
  EXPECT_NE(j["v"], "");
  // The size and the version are still told, but without a token there is nothing to request.
  EXPECT_EQ(j["token"], "");
  // A PDF of that size is within its own limit; this one has no pages.
  auto pdf = box.write("proj/big.pdf", "%PDF-1.4");
  fs::resize_file(pdf, kImageLimit + 1);
  j = info("big.pdf");
  EXPECT_EQ(j["too_large"], false);
  // The header is right and the rest is zeros, so the PDF is refused for its content and not for
  // its size.
  EXPECT_EQ(j["note"], kUnreadablePdf);
  EXPECT_EQ(j["token"], "");
  EXPECT_EQ(j["pages"], nullptr);

  box.write("proj/.env-shot.png", kPng);
  // This name is hidden whatever the asker would say; masked.png below is hidden by the asker and
  // gets the other sentence.
  EXPECT_EQ(info(".env-shot.png")["hidden"], kSecretSentence);
  box.write("proj/masked.png", kPng);
  j = info("masked.png");
  EXPECT_EQ(j["hidden"], kWithheldSentence);
  EXPECT_EQ(j["token"], "");
}

TEST_F(MediaInfoScheme, OnlyTheSessionsFolderAttachmentsAndItsOwnFiles) {
  auto outside = box.write("else/out.png", kPng);
  auto attached = box.write("data/attachments/a/pic.png", kPng);
  fs::create_symlink("/etc/passwd", box.path("proj/a.png"));
  fs::create_symlink(outside, box.path("proj/b.png"));
  // Both links lie inside the folder, so their targets must be what is judged.
  EXPECT_EQ(refusal("a.png"), kNotSessionMedia);
  EXPECT_EQ(refusal("b.png"), kNotSessionMedia);
  EXPECT_EQ(refusal(outside.string()), kNotSessionMedia);
  // Attachments below the data folder may be shown although they are outside the session folder.
  EXPECT_NE(info(attached.string())["token"], "");
  EXPECT_EQ(refusal(outside.string(), "/"), kNotSessionMedia);  // "/" does not make every file showable

  allow_media_path("s1", outside.string());
  // The allowed path is the link's target, and the link is now accepted because it resolves to
  // that path.
  Json j = info("b.png");
  EXPECT_NE(j["token"], "");
  EXPECT_EQ(j["path"], folder + "/b.png");
  // The facts keep the name that was asked for, while the entry holds the target. Serving refuses
  // links, so it needs the resolved path.
  EXPECT_EQ(media_token_entry(j["token"])->path, outside.string());
  // The permission was given to s1 only.
  EXPECT_EQ(media_info(host_files, folder, "other", "b.png", std::nullopt, std::nullopt, asker).error(),
            kNotSessionMedia);
}

// The file is opened only once it may be shown: a withheld one is refused
// unopened, and a read the system refuses answers 422 with its words.
TEST_F(MediaInfoScheme, AFileIsOpenedOnlyOnceItMayBeShown) {
  auto path = box.write("proj/pic.png", kPng);
  Json j = info("pic.png");
  // The watch does not block, so reading it ends as soon as no event is left.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_OPEN), 0);
  // Reading empties the queue, so each call tells only about opens since the call before.
  auto opened = [&] {
    char events[4096];
    bool any = false;
    while (::read(watch.get(), events, sizeof events) > 0) any = true;
    return any;
  };
  // A tool that cannot be reached counts as a refusal, not as permission.
  WithholdVerdict verdict = WithholdVerdict::unreachable;  // the same file, withheld now
  bool opened_before_asked = false;
  asker = [&](const auto&, const auto&, const Json&, const std::string&) {
    // Asks the watch at the moment of the question, which proves the order and not just the
    // outcome.
    opened_before_asked = opened();
    return verdict;
  };
  // The facts above were given with the answer "shown", which would otherwise be used again
  // without asking.
  forget_withhold_answers_for_tests();
  auto r = serve(url(j));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(opened_before_asked);
  EXPECT_FALSE(opened());
  verdict = WithholdVerdict::shown;
  // Nothing was forgotten in between, so "unreachable" is not remembered and the tool is asked
  // again.
  EXPECT_EQ(serve(url(j)).body, kPng);
  EXPECT_FALSE(opened_before_asked);
  EXPECT_TRUE(opened());

  const auto locked = testing::file_not_openable();
  ASSERT_TRUE(fs::is_regular_file(locked));
  // Registering the file directly skips the checks of media_info, which leaves the refusal to the
  // serving.
  Json l{{"token", register_media_token(locked.string(), folder, "image", "image/png", std::nullopt)}, {"v", "x"}};
  r = serve(url(l));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "Permission denied");
  EXPECT_EQ(header(r, "Content-Type"), "text/plain");
  verdict = WithholdVerdict::withheld;
  forget_withhold_answers_for_tests();
  // The same file now answers 403 and not 422, so the verdict comes before any attempt to open it.
  EXPECT_EQ(serve(url(l)).status, 403);
}

// What happens to the file while the companion tool is asked about it: one
// that is gone by the read answers 422 with the system's words; one that
// is no longer the file that was screened is refused.
TEST_F(MediaInfoScheme, AFileChangedDuringItsCheckIsNotServed) {
  struct Case {
    const char* what;
    // Runs inside the asker, which is after the request was accepted and before the file is read.
    std::function<void(const fs::path&)> change;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"removed", [](const fs::path& p) { fs::remove(p); }, 422, "No such file or directory"},
      {"rewritten", [this](const fs::path&) { box.write("proj/pic.png", kPng + "x"); }, 404, ""},
      {"replaced by a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       404, ""},
      {"left alone", [](const fs::path&) {}, 200, kPng},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = box.write("proj/pic.png", kPng);
    // The asker of the previous round refers to that round's variables and would change the file
    // during the facts, so it is replaced first.
    asker = [](const auto&, const auto&, const Json&, const std::string&) { return WithholdVerdict::shown; };
    Json j = info("pic.png");
    // Without this, the answer from the facts would be used and the change would never run.
    forget_withhold_answers_for_tests();
    asker = [&](const auto&, const auto&, const Json&, const std::string&) {
      c.change(path);
      return WithholdVerdict::shown;
    };
    auto r = serve(url(j));
    // The rewritten file is one byte longer and is refused as a different file, while the row that
    // changes nothing shows that the detour alone does no harm.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // One row leaves a folder behind, which must go before the next row can write a file of that
    // name.
    fs::remove_all(path);
  }
}

// A PDF of blank pages, each `w` by `h` points.
std::string blank_pdf(int pages, int w, int h) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> at;
  auto object = [&](const std::string& body) {
    // The offset is taken before the text is added, so it points at the object's number.
    at.push_back(pdf.size());
    pdf += std::to_string(at.size()) + " 0 obj " + body + " endobj\n";
  };
  std::string kids;
  // The tree refers to pages that are written later: two pages give "3 0 R 4 0 R ".
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i)
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) + "] >>");
  size_t xref = pdf.size();
  // The table also has an entry 0, the head of the free list, hence one more than there are
  // objects.
  pdf += "xref\n0 " + std::to_string(at.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t off : at) {
    // An entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the letter, a
    // space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer << /Size " + std::to_string(at.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return pdf;
}

// Width and height of a PNG or a JPEG; {0, 0} for anything else.
std::pair<int, int> picture_size(const std::string& b) {
  // Without the unsigned type, bytes from 0x80 up would turn negative and spoil the shifts.
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() > 24 && b.starts_with("\x89PNG"))
    return {(u(16) << 24) | (u(17) << 16) | (u(18) << 8) | u(19), (u(20) << 24) | (u(21) << 16) | (u(22) << 8) | u(23)};
  // Skips the two bytes that open a JPEG and goes from segment to segment. The bound keeps every
  // read below, up to i + 8, inside the data.
  for (size_t i = 2; i + 9 < b.size() && u(0) == 0xFF && u(1) == 0xD8;) {
    if (u(i) != 0xFF) break;
    int marker = u(i + 1);
    // These frame headers hold the height before the width, so the two are swapped for the result.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2)
      return {(u(i + 7) << 8) | u(i + 8), (u(i + 5) << 8) | u(i + 6)};
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20.
    i += 2 + static_cast<size_t>((u(i + 2) << 8) | u(i + 3));
  }
  return {0, 0};
}

void make_picture(const std::vector<std::string>& args) {
  auto r = process::run(process::Command::argv(args[0], {args.begin() + 1, args.end()}));
  // A fatal failure here leaves only this helper, and the test that called it goes on.
  ASSERT_TRUE(r && r->success()) << args[0] << ": " << (r ? r->err : r.error());
}

TEST_F(MediaInfoScheme, WithoutRenderersImagesAreServedWholeAndPdfsGetANote) {
  // An empty folder as the only place to search means that no converter is found, whatever is
  // installed.
  const ProgramSearch none = box.mkdir("no-programs").string();
  // Hides the member of the same name, so that no request in this test can reach an installed
  // program.
  auto serve = [&](const std::string& uri) { return this->serve(uri, none); };
  auto small = box.write("proj/small.png", kPng);
  auto large = box.write("proj/large.png", kPng);
  // At 3 MiB the file is above the 1 MiB under which pictures are served whole, so a thumbnail
  // would be wanted.
  fs::resize_file(large, 3 * 1048576);
  auto heic = box.write("proj/photo.heic", "heic");
  Json s = info("small.png"), l = info("large.png"), h = info("photo.heic");
  struct stat st{};
  // Works out the name under which the server looks for a rendering. Size and modification time
  // are part of it, so this must be called after the source has its final content.
  auto cache_of = [&](const fs::path& p, const std::string& variant, const std::string& ext) {
    ::stat(p.c_str(), &st);
    return *media_cache_path(p.string(), static_cast<uint64_t>(st.st_size), file_mtime_ns(st), variant, ext);
  };

  auto r = serve(url(s, "thumb=320"));
  EXPECT_EQ(header(r, "Content-Type"), "image/png");  // under 1 MiB: served whole
  r = serve(url(l, "thumb=320"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "image/png");  // no converter: the image itself
  EXPECT_EQ(r.body.size(), 3u * 1048576);
  testing::write_text(cache_of(large, "t64", "jpg"), "thumb");
  // A width of 10 is raised to 64, which is why the planted "t64" picture is found.
  r = serve(url(l, "thumb=10"));
  EXPECT_EQ(header(r, "Content-Type"), "image/jpeg");
  EXPECT_EQ(r.body, "thumb");
  r = serve(url(h));
  EXPECT_EQ(header(r, "Content-Type"), "image/heic");
  testing::write_text(cache_of(heic, "full", "jpg"), "jpeg");
  // The planted JPEG is preferred to the HEIC bytes served just before.
  EXPECT_EQ(serve(url(h)).body, "jpeg");

  auto pdf = box.write("proj/doc.pdf", blank_pdf(1, 300, 600));
  // The PDF is sound, but without a renderer it gets a note and no token.
  Json j = info("doc.pdf", "s1", none);
  EXPECT_EQ(j["note"], kNoPdfRenderer);
  EXPECT_EQ(j["token"], "");
  // Registered by hand: pages already drawn are served, others are not.
  Json p{{"token", register_media_token(pdf.string(), folder, "pdf", "application/pdf", std::nullopt)}, {"v", "x"}};
  r = serve(url(p));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, kNoPdfRenderer);
  testing::write_text(cache_of(pdf, "p0w1200", "png"), "page");
  testing::write_text(cache_of(pdf, "p2w120", "png"), "small page");
  testing::write_text(cache_of(pdf, "p0w2400", "png"), "wide page");
  // A missing, negative or unreadable width falls back to 1200, and "+0" is read as page 0.
  for (const char* q : {"", "w=-5", "w=abc", "page=+0&w=1200"}) EXPECT_EQ(serve(url(p, q)).body, "page") << q;
  // A width of 50 is raised to 120. The document has a single page, so a cached page is served
  // without checking that it exists.
  EXPECT_EQ(serve(url(p, "page=2&w=50")).body, "small page");
  // Widths are capped at 2400.
  EXPECT_EQ(serve(url(p, "w=9999")).body, "wide page");
  EXPECT_EQ(header(serve(url(p, "w=9999")), "Content-Type"), "image/png");
}

TEST_F(MediaInfoScheme, PdfPagesAreDrawnAndCachedByPoppler) {
  box.write("proj/doc.pdf", blank_pdf(2, 300, 600));
  Json j = info("doc.pdf");
  EXPECT_EQ(j["pages"], 2);
  // The aspect is width by height: 300 / 600.
  EXPECT_DOUBLE_EQ(j["aspect"].get<double>(), 0.5);
  EXPECT_EQ(j["note"], nullptr);
  ASSERT_EQ(j["token"].get<std::string>().size(), 32u);

  auto r = serve(url(j, "page=1&w=200"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "Content-Type"), "image/png");
  // Pages count from 0, so this is the second one; at 200 wide its height is 400.
  EXPECT_EQ(picture_size(r.body), std::make_pair(200, 400));
  size_t cached = 0;
  for (const auto& e : fs::directory_iterator(box.path("data/media-cache"))) {
    // A name with ".part-" would be a rendering that was not finished or not cleaned up.
    EXPECT_FALSE(e.path().string().contains(".part-")) << e.path();
    ++cached;
  }
  EXPECT_EQ(cached, 1u);
  EXPECT_EQ(picture_size(serve(url(j, "page=1&w=200")).body), std::make_pair(200, 400));

  r = serve(url(j, "page=7"));
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(r.body.starts_with("pdftoppm failed")) << r.body;

  // A rendering whose viewer has moved on stops and leaves nothing behind.
  auto cache = *media_cache_path("/x/doc.pdf", 1, 1, "p0w1200", "png");
  // The last argument is asked whether to stop and says yes from the start.
  auto stopped = render_pdf_page(box.path("proj/doc.pdf"), cache, 0, 1200, [] { return true; });
  EXPECT_EQ(stopped.error(), Failure(ErrorCode::cancelled, std::string(kCancelled)));
  // Still the one page from above, so the repeated request, the page out of range and the stopped
  // rendering added no file.
  EXPECT_EQ(std::distance(fs::directory_iterator(box.path("data/media-cache")), {}), 1);

  // A rendering that cannot take the cache file's name says why the system
  // refused, and leaves no part file behind.
  auto taken = *media_cache_path("/x/doc.pdf", 1, 1, "p0w300", "png");
  // Writing a file below the cache name turns that name into a folder, which the finished
  // rendering cannot replace.
  testing::write_text(taken / "held", "x");
  auto refused = render_pdf_page(box.path("proj/doc.pdf"), taken, 0, 300);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Failure(ErrorCode::none, "The rendering could not be kept: Is a directory"));
  // The two entries are the first page and the folder made here.
  EXPECT_EQ(std::distance(fs::directory_iterator(box.path("data/media-cache")), {}), 2);

  box.write("proj/broken.pdf", "%PDF-1.4\nnot really");
  EXPECT_EQ(info("broken.pdf")["note"], kUnreadablePdf);
}

TEST_F(MediaInfoScheme, HeicImagesAndLargePicturesBecomeJpegs) {
  auto png = box.path("proj/photo.png").string();
  make_picture({"convert", "-size", "200x100", "xc:#3366cc", png});
  // The HEIC picture is made from the PNG, so the order of these two steps matters.
  make_picture({"heif-enc", "-q", "50", "-o", box.path("proj/photo.heic").string(), png});
  Json h = info("photo.heic");
  auto r = serve(url(h));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "Content-Type"), "image/jpeg");
  EXPECT_EQ(picture_size(r.body), std::make_pair(200, 100));
  r = serve(url(h, "thumb=64"));
  EXPECT_EQ(header(r, "Content-Type"), "image/jpeg");
  // The height follows the width: 200 by 100 becomes 64 by 32.
  EXPECT_EQ(picture_size(r.body), std::make_pair(64, 32));

  // Noise compresses badly: a PNG of several megabytes.
  make_picture({"convert", "-size", "1000x1000", "xc:", "+noise", "Random", box.path("proj/noise.png").string()});
  // Below this size the picture would be served whole and the thumbnail never tried.
  ASSERT_GT(fs::file_size(box.path("proj/noise.png")), 1048576u);
  Json n = info("noise.png");
  r = serve(url(n, "thumb=320"));
  EXPECT_EQ(header(r, "Content-Type"), "image/jpeg");
  EXPECT_EQ(picture_size(r.body), std::make_pair(320, 320));
  EXPECT_EQ(header(serve(url(n)), "Content-Type"), "image/png");  // no thumb asked: the file

  // A file that only claims to be a picture falls back to its own bytes.
  auto fake = box.write("proj/fake.heic", std::string(2 * 1048576, 'x'));
  // The file is 2 MiB large, so a conversion is attempted, and its failure is not passed on as an
  // error.
  r = serve(url(info("fake.heic"), "thumb=320"));
  EXPECT_EQ(header(r, "Content-Type"), "image/heic");
  EXPECT_EQ(r.body.size(), fs::file_size(fake));
}

TEST(MediaQueryText, NumbersParseStrictlyAndTheLastOneCounts) {
  auto q = parse_media_query("g=5&g=6&w=+40&page=-1&thumb=x&other=1&nokey&w");
  // The later g replaces the first one.
  EXPECT_EQ(q.g, 6u);
  // The plus sign is accepted, and the bare "w" at the end does not wipe out the 40.
  EXPECT_EQ(q.w, 40u);
  EXPECT_EQ(q.page, std::nullopt);
  EXPECT_EQ(q.thumb, std::nullopt);
  // One more than 32 bits can hold is dropped and does not wrap around to 0.
  EXPECT_EQ(parse_media_query("w=4294967296").w, std::nullopt);
  EXPECT_EQ(media_token_of_uri("cloudmedia://localhost"), "");
  // Leading slashes are skipped and the query is cut off.
  EXPECT_EQ(media_token_of_uri("cloudmedia://localhost///abc?v=1"), "abc");
}

}  // namespace
}  // namespace ondrel::media
