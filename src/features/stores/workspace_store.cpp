#include "features/stores/workspace_store.hpp"

#include "base/failure.hpp"
#include "base/json_store.hpp"

namespace ondrel {

namespace {

// Saved often, so without a flush; private, as it holds the person's
// sessions, folders and commands. Only its text is kept, so any JSON is
// taken, however deep; a blank file is taken as it is. A person
// may keep the file elsewhere behind a link: it is read through the link.
// A save whose rename fails keeps the new document in the temporary file.
constexpr JsonStoreRules kWorkspaceStore{.max_bytes = kWorkspaceFileMax,
                                         .blank_allowed = true,
                                         .text_only = true,
                                         .follow_link = true,
                                         .flush = JsonStoreFlush::none,
                                         .temp_kept_when_rename_fails = true};

}  // namespace

std::expected<void, Failure> write_workspace_file(const std::filesystem::path& path, const std::string& json) {
  TRY(json::check(json));
  if (auto written = write_json_store(path, json, kWorkspaceStore); !written)
    return std::unexpected(written.error().failure());
  return {};
}

std::string read_workspace_file(const std::filesystem::path& path) {
  auto read = read_json_store(path, kWorkspaceStore);
  if (!read || !read->stored) return {};
  return std::move(read->stored->text);
}

}  // namespace ondrel
