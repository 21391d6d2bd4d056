#include "features/media/cache.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/named_thread.hpp"
#include "features/review/screening.hpp"

namespace ondrel::media {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
std::optional<fs::path> g_data_dir;

void feed_u64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), sizeof v); }

}  // namespace

unsigned __int128 file_mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

std::optional<fs::path> media_data_dir() {
  std::lock_guard lk(g_mu);
  return g_data_dir;
}

void set_media_data_dir_for_tests(const std::optional<fs::path>& dir) {
  std::lock_guard lk(g_mu);
  g_data_dir = dir;
}

std::optional<fs::path> media_cache_path(const std::string& source, uint64_t size, unsigned __int128 mtime_ns,
                                         std::string_view variant, std::string_view ext) {
  auto data = media_data_dir();
  if (!data) return std::nullopt;
  fs::path folder = *data / "media-cache";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return std::nullopt;
  // SipHash-1-3 with zero keys, as the review's text hash. The name only
  // has to be equal for equal inputs within one run: the folder is rotated
  // at every start.
  std::string bytes;
  feed_u64(bytes, source.size());
  bytes += source;
  feed_u64(bytes, size);
  feed_u64(bytes, static_cast<uint64_t>(mtime_ns));
  feed_u64(bytes, static_cast<uint64_t>(mtime_ns >> 64));
  bytes += variant;
  const uint64_t h = review::text_hash(bytes);
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  return folder / (std::string(name) + "." + std::string(ext));
}

std::string page_variant(uint32_t page, uint32_t width) {
  return "p" + std::to_string(page) + "w" + std::to_string(width);
}

std::string thumb_variant(bool thumb, uint32_t width, std::string_view key) {
  return thumb ? "t" + std::to_string(width) : std::string(key);
}

void rotate_media_cache(const fs::path& data_dir) {
  {
    std::lock_guard lk(g_mu);
    if (!g_data_dir) g_data_dir = data_dir;
  }
  fs::path current = data_dir / "media-cache";
  std::error_code ec;
  if (!fs::exists(current, ec)) return;
  fs::path old = data_dir / ("media-cache.old-" + std::to_string(::getpid()));
  fs::rename(current, old, ec);
  if (ec) return;
  // Without a thread the old copy stays until a later start's rotation fails
  // on it; the run itself goes on with a fresh folder either way.
  (void)start_named_thread("media-cache", [old] {
    std::error_code ignored;
    fs::remove_all(old, ignored);
  });
}

}  // namespace ondrel::media
