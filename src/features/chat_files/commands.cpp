// The attachment commands: checking picked or dropped files, storing pasted
// data, and copying a message's files to a session's host.
#include <exception>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "base/failure.hpp"
#include "features/chat_files/entries.hpp"
#include "features/chat_files/host_copy.hpp"

namespace ondrel::chat_files {

namespace {

template <class F>
Answer on_pool(F&& work) {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the attachment job failed"));
  }
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("attach_check", {"paths", "remote"}, [](AppState& s, std::vector<std::string> paths, bool remote) -> Answer {
    auto folder = TRY(cloud_attachments_dir(s.workspace_path));
    return on_pool([&]() -> Answer {
      Json items = Json::array();
      for (const auto& p : paths) {
        Json item = Json::object();
        auto f = check_attachment(p, remote, folder);
        item["file"] = f ? f->to_json() : Json(nullptr);
        item["error"] = f ? Json(nullptr) : Json(f.error());
        items.push_back(std::move(item));
      }
      return items;
    });
  });
  d.sync("save_attachment", {"name", "data"}, [](AppState& s, std::string name, std::string data) -> Answer {
    auto folder = TRY(cloud_attachments_dir(s.workspace_path));
    auto saved = TRY(save_pasted_attachment(folder, name, data));
    return saved.to_json();
  });
  d.async("remote_attach", {"host", "id", "paths"},
          [](std::string host, std::string id, std::vector<std::string> paths) -> Answer {
            return on_pool([&]() -> Answer {
              auto copied = TRY(copy_files_to_host(host, id, paths));
              return Json(copied);
            });
          });
}

}  // namespace ondrel::chat_files
