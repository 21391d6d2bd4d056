/*
 * Serves brotli-compressed assets from a table held in memory. The table is sorted once, when it
 * is built, because every lookup is a binary search over it. A request path goes through a chain
 * of fallbacks until an entry matches; that entry is then unpacked and its content type chosen
 * from its own path and unpacked bytes.
 */
#include "base/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"

namespace ondrel {

namespace {

bool debug_log() {
  // Read once, at the first call; any value turns logging on, even an empty one.
  static const bool on = std::getenv("ONDREL_DEBUG_ASSETS") != nullptr;
  return on;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> brotli_decompress(const unsigned char* data, size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  uint8_t buf[1 << 16];
  BrotliDecoderResult r;
  // Each pass drains up to 64 KiB. The whole input is supplied at the start, so a decoder asking
  // for more means a truncated stream: the loop ends and the partial output is dropped below.
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string asset_content_type(std::string_view path, std::string_view bytes) {
  // The signature is tested before the extension, so a font gets this type whatever its path ends
  // in.
  if (bytes.starts_with("wOFF") || bytes.starts_with("wOF2")) return "application/font-woff";
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".wasm")) return "application/wasm";
  return "application/octet-stream";
}

AssetTable::AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries.begin(), entries.end()) {
  // `find` relies on this byte order; sorting by another rule would make it miss entries.
  std::sort(entries_.begin(), entries_.end(),
            [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return std::strcmp(a.path, b.path) < 0; });
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
  // The search yields the first entry not below `path`, which may be a different one, so equality
  // is still checked.
  if (it == entries_.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

// "settings" is tried as "/settings", "/settings.html", "/settings/index.html" and last
// "/index.html". An unknown path therefore gets the index page; none is returned only when that is
// absent too or the entry found does not unpack.
std::optional<ResolvedAsset> AssetTable::resolve(std::string_view request_path) const {
  std::string path = request_path.empty() ? std::string("/index.html") : std::string(request_path);
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  const EmbeddedAsset* hit = find(path);
  if (!hit) {
    std::string html = path + ".html";
    if (debug_log()) log_line("assets", "Asset `%s` not found; fallback to %s", path.c_str(), html.c_str());
    hit = find(html);
  }
  if (!hit) {
    std::string index = path + "/index.html";
    if (debug_log()) log_line("assets", "Asset `%s` not found; fallback to %s", path.c_str(), index.c_str());
    hit = find(index);
  }
  if (!hit) {
    if (debug_log()) log_line("assets", "Asset `%s` not found; fallback to index.html", path.c_str());
    hit = find("/index.html");
  }
  if (!hit) return std::nullopt;
  auto bytes = brotli_decompress(hit->data, hit->size);
  if (!bytes) return std::nullopt;
  ResolvedAsset r;
  r.path = hit->path;
  // Uses the matched entry's path, so "/settings" answered by an .html entry is text/html. It must
  // run before the bytes are moved out.
  r.content_type = asset_content_type(r.path, *bytes);
  r.bytes = std::move(*bytes);
  return r;
}

}  // namespace ondrel
