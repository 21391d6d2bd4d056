// Renderings of media files with Debian's own programs: PDF facts and pages
// with poppler-utils (`pdfinfo`, `pdftoppm`), whole HEIC and HEIF images as
// JPEG with libheif's `heif-convert`, thumbnails with ImageMagick
// (`convert`). Each rendering is written once into its media cache file
// (under a temporary name, then renamed) and answered from there; the
// scheme answers with its bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace ondrel::media {

inline constexpr std::string_view kNoPdfRenderer =
    "PDF pages need pdftoppm (poppler-utils) \u2014 open the PDF instead.";
inline constexpr std::string_view kUnreadablePdf = "This PDF could not be read \u2014 open it instead.";
inline constexpr std::string_view kNoConverter = "no converter";
inline constexpr std::string_view kCancelled = "cancelled";

// The folders the programs are looked up in (as PATH lists them); none:
// the person's PATH.
using ProgramSearch = std::optional<std::string>;

// Page count and the first page's width-to-height ratio, or the note the
// viewer shows instead of pages.
struct PdfFacts {
  uint32_t pages = 0;
  double aspect = 0;
};
std::expected<PdfFacts, std::string> pdf_page_facts(const std::filesystem::path& pdf,
                                                    const ProgramSearch& programs = std::nullopt);

// Asked while a rendering runs; true stops it with "cancelled" (code
// cancelled).
using CancelCheck = std::function<bool()>;

// The cache file of page `page` (from 0) of `pdf` at `width` pixels,
// rendered when it is not there yet.
std::expected<std::filesystem::path, Failure> render_pdf_page(const std::filesystem::path& pdf,
                                                              const std::filesystem::path& cache, uint32_t page,
                                                              uint32_t width, const CancelCheck& cancelled = {},
                                                              const ProgramSearch& programs = std::nullopt);
// The cache file of a JPEG of `image` (MIME type `mime`): a thumbnail
// `width` pixels wide at most when `thumb`, else the whole image (HEIC and
// HEIF only). Fails with "no converter" when the program it needs is not
// installed.
std::expected<std::filesystem::path, Failure> convert_image(const std::filesystem::path& image, std::string_view mime,
                                                            const std::filesystem::path& cache, bool thumb,
                                                            uint32_t width, const CancelCheck& cancelled = {},
                                                            const ProgramSearch& programs = std::nullopt);

}  // namespace ondrel::media
