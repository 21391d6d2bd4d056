// The code editor's commands: the project's file list and folder entries,
// reading and saving files through the companion tool, the status of open
// files, and the count of unsaved files that holds a quit.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "features/code/code.hpp"
#include "features/code/file_reads.hpp"
#include "features/code/file_tree.hpp"
#include "features/code/open_files.hpp"
#include "features/code/save.hpp"

namespace ondrel {

namespace {

template <class F>
auto on_pool(F&& f) {
  return Runtime::global().block_on(std::forward<F>(f));
}

void register_code_commands(Dispatcher& d) {
  d.sync("code_unsaved", {"n"}, [](uint32_t n) -> NullAnswer {
    // The count is replaced, not added to: 3 followed by 1 leaves 1.
    set_unsaved_count(n);
    return nullptr;
  });
  d.sync("code_quit", {}, [](AppHandle& app) -> NullAnswer {
    // Cleared first: a count above zero holds a quit, so app.quit has to find it at 0.
    set_unsaved_count(0);
    app.quit(0);
    return nullptr;
  });
}

// Each of these handlers settles the host before it takes the pool, so a bad host ends the command
// through TRY with no file work begun. The pool jobs capture the arguments by reference, which
// holds because block_on gives the result back before the handler returns.
void register_file_commands(Dispatcher& d) {
  d.async("code_tree", {"cwd", "host"},
          [](AppState& s, std::string cwd, std::optional<std::string> host) -> std::expected<code::FileList, Failure> {
            auto place = TRY(normalize_host_arg(host));
            // TRY takes the list out and the return wraps it again in the handler's own result
            // type; a Failure leaves through TRY.
            return TRY(on_pool([&] { return code::list_project_files(*s.host_files, place, cwd); }));
          });
  d.async("code_dir", {"cwd", "dir", "host"},
          [](AppState& s, std::string cwd, std::string dir, std::optional<std::string> host)
              -> std::expected<std::variant<code::FolderListed, code::FolderUnlisted>, Failure> {
            auto place = TRY(normalize_host_arg(host));
            return TRY(on_pool([&] { return code::folder_entries(*s.host_files, place, cwd, dir); }));
          });
  d.async("code_read", {"cwd", "path", "rev", "host"},
          [](AppState& s, std::string cwd, std::string path, std::optional<std::string> rev,
             std::optional<std::string> host) -> std::expected<code::FileRead, Failure> {
            auto place = TRY(normalize_host_arg(host));
            return on_pool([&]() -> std::expected<code::FileRead, Failure> {
              // A rev that is absent, empty or only spaces means the file as it is now. The trim
              // here only decides; read_file_version gets the untrimmed text and trims it itself.
              if (rev && !text::trim(*rev).empty())
                return code::read_file_version(*s.host_files, place, cwd, *rev, path);
              return code::read_editor_file(*s.host_files, place, cwd, path);
            });
          });
  d.async("code_write", {"cwd", "path", "text", "base", "host"},
          [](AppState& s, std::string cwd, std::string path, std::string text, std::string base,
             std::optional<std::string> host) -> std::expected<code::SaveAnswer, Failure> {
            auto place = TRY(normalize_host_arg(host));
            return on_pool([&] {
              // The channel is asked for anew on each save, and first, since save_file takes it as
              // an argument.
              auto channel = code::check_save_channel(*s.host_files, place);
              return code::save_file(*s.host_files, place, cwd, path, text, base, channel);
            });
          });
  d.async("code_stat", {"cwd", "paths", "host"},
          [](AppState& s, std::string cwd, std::vector<std::string> paths,
             std::optional<std::string> host) -> std::expected<std::vector<code::OpenFileStat>, Failure> {
            auto place = TRY(normalize_host_arg(host));
            return TRY(on_pool([&] { return code::open_file_stats(*s.host_files, place, cwd, paths); }));
          });
}

}  // namespace

namespace code {

void register_commands(Dispatcher& d) {
  register_code_commands(d);
  register_file_commands(d);
}

}  // namespace code

}  // namespace ondrel
