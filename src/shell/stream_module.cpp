/*
 * Finds the first usable module beside the program or in the installed layout, then makes sure of
 * the data folder, and only then copies the module into it and answers the copy's folder.
 */
#include "shell/stream_module.hpp"

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/own_files.hpp"

namespace ondrel::shell {

namespace fs = std::filesystem;

std::expected<fs::path, Failure> stream_module_folder(const fs::path& exe, const fs::path& data) {
  const fs::path dir = exe.parent_path();
  for (const fs::path& candidate : {dir / "web-extensions", dir / "../lib/ondrel-workspace/web-extensions"}) {
    auto own = open_own_file(candidate / kStreamExtensionFile);
    // Only not_installed moves on to the next folder; a build-folder module refused for another
    // reason ends the search, with no fallback to the installed one.
    if (!own && own.error().code == ErrorCode::not_installed) continue;
    if (!own) return std::unexpected(own.error());
    if (auto made = open_private_folder(data, /*follow_link=*/true); !made)
      return std::unexpected(system_failure(made.error(), data.string() + ": " + error_kind_text(made.error())));
    const fs::path folder = data / "web-extensions";
    TRY(copy_own_file(*own, folder, kStreamExtensionFile, 0600, 64u << 20));
    return folder;
  }
  return std::unexpected(Failure(ErrorCode::not_installed, std::string(kStreamExtensionFile) + " is not there"));
}

}  // namespace ondrel::shell
