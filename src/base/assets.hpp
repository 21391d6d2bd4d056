// The web interface's files, embedded in the executable Brotli-compressed,
// and the resolution of a page request to one of them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/index-1a2b3c4d.js"
  const unsigned char* data;
  size_t size;
};

// The table linked into the executable (generated at build time).
std::span<const EmbeddedAsset> embedded_asset_table();

// "'sha256-<Base64 digest>'" of every script in the table, sorted: what a
// content security policy would allow them by. None is configured, so the
// list is carried and applied nowhere; a policy added later also has to
// allow the inline theme script of index.html by its own hash.
std::span<const char* const> embedded_script_hashes();

struct ResolvedAsset {
  std::string path;   // the table path that answered
  std::string bytes;  // decompressed content
  std::string content_type;
};

// Brotli-decompresses a stored entry; none when the stream is damaged.
std::optional<std::string> brotli_decompress(const unsigned char* data, size_t size);

// Content type from the content's signature (fonts), else the extension.
std::string asset_content_type(std::string_view path, std::string_view bytes);

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> entries);
  const EmbeddedAsset* find(std::string_view path) const;
  // Resolves a request path: as given, then with ".html", then with
  // "/index.html", then "/index.html" itself. None only when the table has
  // no page at all.
  std::optional<ResolvedAsset> resolve(std::string_view request_path) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<EmbeddedAsset> entries_;  // sorted by path
};

}  // namespace ondrel
