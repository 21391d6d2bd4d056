/*
 * Finds the poppler, libheif and ImageMagick programs, runs them, and turns their work into PDF
 * facts or a finished cache file. Both renderers follow one path: a cache file that is already
 * there is returned at once; otherwise a program writes under a fresh temporary name beside it,
 * and settle() renames the result into place. Renderer runs share one time limit and poll the
 * caller's cancel check, while pdfinfo has a shorter limit and no cancel check. Temporary names
 * are listed in a Cleanup before the program that writes them starts, so an early return removes
 * them too.
 */
#include "features/media/render.hpp"

#include <charconv>
#include <chrono>
#include <csignal>
#include <thread>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"

namespace ondrel::media {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counts per program run: a HEIC thumbnail runs heif-convert and then convert, each with its own
// 60 s.
constexpr auto kRenderLimit = 60s;
constexpr auto kFactsLimit = 15s;

std::optional<std::string> find_tool(const std::string& name, const ProgramSearch& programs) {
  return programs ? find_program_on_path(name, programs) : find_program_on_path(name);
}

// Keeps folders out of error texts: "/usr/bin/convert" becomes "convert".
std::string file_name_of_program(const std::string& program) { return fs::path(program).filename().string(); }

// The first line of a program's complaint, for the error text.
std::string first_line(std::string_view text) {
  // Trimming first skips leading blank lines, so "\n\nbad header\nmore" gives "bad header".
  // Without a newline, find gives npos and the whole text is kept.
  text = text::trim(text);
  return std::string(text.substr(0, text.find('\n')));
}

// Runs a renderer to its end. A cancel or the time limit kills its process
// group; the error is "cancelled" (code cancelled), or a sentence with the
// program's complaint.
std::expected<void, Failure> run_renderer(const std::string& program, std::vector<std::string> args,
                                          const CancelCheck& cancelled) {
  // Only stderr is piped, for the error text; the rendering itself goes to a file named in `args`.
  auto child = process::spawn(process::Command::argv(program, std::move(args)), process::Stdio::Null,
                              process::Stdio::Null, process::Stdio::Pipe);
  if (!child) return std::unexpected(file_name_of_program(program) + " could not start: " + child.error().sentence);
  std::string err;
  // The pipe is drained while the loop below polls. A program that filled an unread pipe would
  // block in its write and never exit.
  std::thread reader(
      [&err, pipe = std::move(child->stderr_pipe())]() mutable { err = process::read_pipe_to_end(std::move(pipe)); });
  const auto deadline = std::chrono::steady_clock::now() + kRenderLimit;
  std::optional<process::ExitStatus> status;
  bool stopped = false;
  while (true) {
    // Asked before each wait of up to 50 ms, so a request that is already cancelled is stopped on
    // the first pass.
    if ((cancelled && cancelled()) || std::chrono::steady_clock::now() > deadline) {
      // The group is killed, not just the child: a helper process left alive could hold stderr
      // open, and reader.join() would wait for it.
      child->kill_group(SIGKILL);
      status = child->wait();
      stopped = true;
      break;
    }
    if ((status = child->wait_for(50ms))) break;
  }
  // Both ways out of the loop come through here. `err` belongs to the reader until the join, and
  // destroying a thread that was not joined would end the whole process.
  reader.join();
  // The check is asked again to tell a cancel from the time limit; if both hold, the answer is
  // "cancelled".
  if (stopped)
    return std::unexpected(cancelled && cancelled() ? Failure(ErrorCode::cancelled, std::string(kCancelled))
                                                    : Failure(file_name_of_program(program) + " took too long."));
  // `status` holds a value here: without `stopped`, the loop ends only when wait_for has returned
  // one.
  if (!status->success()) {
    std::string why = first_line(process::utf8_lossy(err));
    return std::unexpected(file_name_of_program(program) + " failed" + (why.empty() ? "." : ": " + why));
  }
  return {};
}

// A fresh temporary name beside the cache file, ending in `suffix`.
fs::path temp_beside(const fs::path& cache, std::string_view suffix) {
  // The same folder keeps the later rename within one file system, and the random token keeps two
  // renderings of the same page from writing to one file.
  return cache.parent_path() / (cache.filename().string() + ".part-" + new_random_token() + std::string(suffix));
}

// Moves a finished rendering into place; the cache file then holds it.
std::expected<fs::path, Failure> settle(const fs::path& made, const fs::path& cache) {
  std::error_code ec;
  // A program's successful exit is not enough; the file itself must be there.
  if (!fs::is_regular_file(made, ec)) return std::unexpected(std::string("The rendering left no file."));
  // The rename replaces an existing cache file in one step, so a reader never meets a half-written
  // one, and of two racing renderings the later simply wins.
  fs::rename(made, cache, ec);
  if (ec) {
    // A second error code, because `ec` is still needed for the message below.
    std::error_code gone;
    fs::remove(made, gone);
    return std::unexpected(system_failure(ec.value(), "The rendering could not be kept: " + ec.message()));
  }
  return cache;
}

// Removes the listed files when the scope ends, whichever return is taken. A path that settle()
// has renamed away no longer exists, and removing it does nothing.
struct Cleanup {
  std::vector<fs::path> paths;
  ~Cleanup() {
    std::error_code ec;
    for (const auto& p : paths) fs::remove(p, ec);
  }
};

// ImageMagick's coder for a MIME type: naming it keeps ImageMagick from
// guessing the format (and its riskier coders) from the bytes.
std::optional<std::string_view> coder_of(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpeg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

// Reads the number a text begins with and ignores the rest: " 792 pts (letter)" gives 792. The
// trim is needed because from_chars does not skip blanks.
std::optional<double> number_at(std::string_view text) {
  text = text::trim(text);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<PdfFacts, std::string> pdf_page_facts(const fs::path& pdf, const ProgramSearch& programs) {
  auto info = find_tool("pdfinfo", programs);
  // pdftoppm is not run here, but without it the pages counted could not be drawn, so its absence
  // is reported already now.
  if (!info || !find_tool("pdftoppm", programs)) return std::unexpected(std::string(kNoPdfRenderer));
  process::RunOptions opts;
  opts.capture_stderr = false;
  opts.output_cap = 1u << 20;
  opts.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kFactsLimit);
  auto run = process::run(process::Command::argv(*info, {"-f", "1", "-l", "1", pdf.string()}), opts);
  // Tested before the general failure, so that a slow PDF gets its own sentence and not the one
  // for an unreadable file.
  if (run && run->timed_out)
    return std::unexpected(std::string("pdfinfo did not finish within 15 s — open the PDF instead."));
  if (!run || !run->success() || run->cut) return std::unexpected(std::string(kUnreadablePdf));
  PdfFacts facts;
  // "Pages:          3" and "Page    1 size: 612 x 792 pts (letter)"
  // ("Page size:" when no range is asked for).
  for (std::string_view line : text::lines(run->out)) {
    if (line.starts_with("Pages:")) {
      // The range is checked while the number is still a double, since casting one that does not
      // fit is undefined. A count outside 1 to 1000000 leaves `pages` at 0, which ends as
      // unreadable below.
      if (auto n = number_at(line.substr(6)); n && *n >= 1 && *n <= 1e6) facts.pages = static_cast<uint32_t>(*n);
    } else if (line.starts_with("Page") && line.find("size:") != std::string_view::npos && facts.aspect == 0) {
      // For "Page    1 size: 612 x 792 pts (letter)" this leaves " 612 x 792 pts (letter)"; the
      // split at " x " gives 612 and 792, an aspect of about 0.773.
      std::string_view dims = line.substr(line.find("size:") + 5);
      size_t x = dims.find(" x ");
      if (x == std::string_view::npos) continue;
      auto w = number_at(dims.substr(0, x));
      auto h = number_at(dims.substr(x + 3));
      if (w && h && *w > 0 && *h > 0) facts.aspect = *w / *h;
    }
  }
  // Only the page count is required; an aspect that was not found stays 0.
  if (facts.pages == 0) return std::unexpected(std::string(kUnreadablePdf));
  return facts;
}

std::expected<fs::path, Failure> render_pdf_page(const fs::path& pdf, const fs::path& cache, uint32_t page,
                                                 uint32_t width, const CancelCheck& cancelled,
                                                 const ProgramSearch& programs) {
  std::error_code ec;
  // A hit is returned unexamined, so the caller's cache name must differ for each file version,
  // page and width.
  if (fs::is_regular_file(cache, ec)) return cache;
  auto program = find_tool("pdftoppm", programs);
  if (!program) return std::unexpected(std::string(kNoPdfRenderer));
  // pdftoppm adds ".png" to the prefix it is given.
  fs::path prefix = temp_beside(cache, "");
  Cleanup tidy{{prefix.string() + ".png"}};
  // Pages count from 0 here and from 1 in pdftoppm. Widening first keeps the largest page number
  // from wrapping to 0.
  const std::string n = std::to_string(static_cast<uint64_t>(page) + 1);
  TRY(run_renderer(*program,
                   {"-png", "-f", n, "-l", n, "-scale-to-x", std::to_string(width), "-scale-to-y", "-1", "-singlefile",
                    pdf.string(), prefix.string()},
                   cancelled));
  return settle(prefix.string() + ".png", cache);
}

// HEIC is decoded to a JPEG first, and a whole image is finished there; a thumbnail goes on to
// ImageMagick. Other types go straight to ImageMagick and are meant to come with `thumb` set, as
// serve_media_request does.
std::expected<fs::path, Failure> convert_image(const fs::path& image, std::string_view mime, const fs::path& cache,
                                               bool thumb, uint32_t width, const CancelCheck& cancelled,
                                               const ProgramSearch& programs) {
  std::error_code ec;
  if (fs::is_regular_file(cache, ec)) return cache;
  const bool heic = mime == "image/heic" || mime == "image/heif";
  Cleanup tidy;
  // The input ImageMagick reads, with its coder named.
  std::string source;
  if (heic) {
    auto heif = find_tool("heif-convert", programs);
    if (!heif) return std::unexpected(std::string(kNoConverter));
    fs::path jpg = temp_beside(cache, ".jpg");
    // A file of several top-level images is written as "<name>-1.jpg" and
    // so on; the first is the primary one.
    fs::path first = jpg.parent_path() / (jpg.stem().string() + "-1.jpg");
    // For a cache file "a.jpg" these are "a.jpg.part-<token>.jpg" and "a.jpg.part-<token>-1.jpg".
    tidy.paths = {jpg, first};
    TRY(run_renderer(*heif, {"--quiet", "-q", "90", image.string(), jpg.string()}, cancelled));
    fs::path made = fs::is_regular_file(jpg, ec) ? jpg : first;
    if (!thumb) return settle(made, cache);
    source = "jpeg:" + made.string();
  } else {
    auto coder = coder_of(mime);
    if (!coder) return std::unexpected(std::string(kNoConverter));
    // The first frame of an animation.
    source = std::string(*coder) + ":" + image.string() + "[0]";
  }
  auto magick = find_tool("convert", programs);
  if (!magick) return std::unexpected(std::string(kNoConverter));
  fs::path out = temp_beside(cache, ".jpg");
  tidy.paths.push_back(out);
  // The image is turned upright before it is shrunk, so the width applies to the picture as seen.
  // "320x>" makes a 1000-pixel-wide image 320 wide and leaves a 200-pixel one alone. Transparency
  // is flattened onto white because JPEG has none.
  TRY(run_renderer(*magick,
                   {source, "-auto-orient", "-thumbnail", std::to_string(width) + "x>", "-background", "white",
                    "-alpha", "remove", "-alpha", "off", "-quality", "85", "jpeg:" + out.string()},
                   cancelled));
  return settle(out, cache);
}

}  // namespace ondrel::media
