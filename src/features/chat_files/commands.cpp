// The attachment commands: checking picked or dropped files, storing pasted
// data, and copying a message's files to a session's host.
#include <exception>
#include <type_traits>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "features/chat_files/entries.hpp"
#include "features/chat_files/host_copy.hpp"

namespace ondrel::chat_files {

namespace {

// One picked or dropped file: the file as it will be attached, or why not.
struct FileCheck {
  // Exactly one of the two is set by attach_check.
  std::optional<ChatFile> file;
  std::optional<std::string> error;

  static constexpr std::string_view record_name = "FileCheck";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("file", &FileCheck::file), required("error", &FileCheck::error)};
  }
};

// Waits for the work and returns its result; `work` must return an expected, whose value type
// becomes this one's. Exceptions end here as a Failure, so none reaches the dispatcher from the
// job.
template <class F>
std::expected<typename std::invoke_result_t<F>::value_type, Failure> on_pool(F&& work) {
  try {
    return TRY(Runtime::global().block_on(std::forward<F>(work)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the attachment job failed"));
  }
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("attach_check", {"paths", "remote"},
          [](AppState& s, std::vector<std::string> paths,
             bool remote) -> std::expected<std::vector<FileCheck>, Failure> {
            // Found before the job starts, so a missing folder rejects the whole call instead of
            // being repeated for each file.
            auto folder = TRY(cloud_attachments_dir(s.workspace_path));
            return on_pool([&]() -> std::expected<std::vector<FileCheck>, Failure> {
              std::vector<FileCheck> items;
              for (const auto& p : paths) {
                auto f = check_attachment(p, remote, folder);
                // A refused file does not stop the loop. Its sentence takes its place in the list,
                // so the results match `paths` in order and number.
                if (f) items.push_back({std::move(*f), std::nullopt});
                else items.push_back({std::nullopt, std::move(f.error().sentence)});
              }
              return items;
            });
          });
  // Runs without on_pool, so the exception handling there does not cover it.
  d.sync("save_attachment", {"name", "data"},
         [](AppState& s, std::string name, std::string data) -> std::expected<ChatFile, Failure> {
           auto folder = TRY(cloud_attachments_dir(s.workspace_path));
           return TRY(save_pasted_attachment(folder, name, data));
         });
  d.async("remote_attach", {"host", "id", "paths"},
          [](std::string host, std::string id,
             std::vector<std::string> paths) -> std::expected<std::vector<std::string>, Failure> {
            // Capturing by reference relies on on_pool blocking until the copy is done.
            return on_pool([&] { return copy_files_to_host(host, id, paths); });
          });
}

}  // namespace ondrel::chat_files
