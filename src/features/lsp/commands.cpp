// The editor's language-server commands: opening a file with its server,
// whole-text changes, closing, hover and definition, and stopping a
// project's servers.
#include "app/app_handle.hpp"
#include "app/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/lsp/documents.hpp"
#include "features/lsp/manager.hpp"

namespace ondrel::lsp {

namespace {

template <class F>
Answer on_pool(F&& f) {
  return Runtime::global().block_on(std::forward<F>(f));
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("lsp_open", {"cwd", "path", "text", "host"},
          [](AppHandle& app, std::string cwd, std::string path, std::string text,
             std::optional<std::string> host) -> Answer {
            auto place = TRY(normalize_host_arg(host));
            EventSink sink = [&app](std::string_view event, const Json& payload) { app.emit(event, payload); };
            return on_pool([&]() -> Answer { return open_document(place, cwd, path, text, sink); });
          });
  d.async("lsp_stop", {"cwd", "host"}, [](std::string cwd, std::optional<std::string> host) -> Answer {
    auto place = TRY(normalize_host_arg(host));
    return on_pool([&]() -> Answer {
      stop_project(place, cwd);
      return nullptr;
    });
  });
  d.async("lsp_change", {"cwd", "path", "text", "host"},
          [](std::string cwd, std::string path, std::string text, std::optional<std::string> host) -> Answer {
            auto place = TRY(normalize_host_arg(host));
            return on_pool([&]() -> Answer {
              change_document(place, cwd, path, text);
              return nullptr;
            });
          });
  d.async("lsp_close", {"cwd", "path", "host"},
          [](std::string cwd, std::string path, std::optional<std::string> host) -> Answer {
            auto place = TRY(normalize_host_arg(host));
            return on_pool([&]() -> Answer {
              close_document(place, cwd, path);
              return nullptr;
            });
          });
  d.async("lsp_hover", {"cwd", "path", "line", "character", "host"},
          [](std::string cwd, std::string path, uint32_t line, uint32_t character,
             std::optional<std::string> host) -> Answer {
            auto place = TRY(normalize_host_arg(host));
            return on_pool([&]() -> Answer { return hover_at(place, cwd, path, line, character); });
          });
  d.async("lsp_definition", {"cwd", "path", "line", "character", "host"},
          [](std::string cwd, std::string path, uint32_t line, uint32_t character,
             std::optional<std::string> host) -> Answer {
            auto place = TRY(normalize_host_arg(host));
            return on_pool([&]() -> Answer { return definition_at(place, cwd, path, line, character); });
          });
}

}  // namespace ondrel::lsp
