// The editor's language-server commands: opening a file with its server,
// whole-text changes, closing, hover and definition, and stopping a
// project's servers.
#include "app_api/app_handle.hpp"
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/lsp/documents.hpp"
#include "features/lsp/manager.hpp"

namespace ondrel::lsp {

namespace {

// Hands the work to the global runtime and returns its result. The lambdas below capture the
// handler's locals by reference, which holds only because this call does not return before they
// have run.
template <class F>
auto on_pool(F&& f) {
  return Runtime::global().block_on(std::forward<F>(f));
}

}  // namespace

// Each handler normalizes the host argument first, and TRY returns a failure there before a
// language server is touched; then the work goes through on_pool. The names in braces follow the
// order of the lambda's parameters, without AppState and AppHandle, so both lists must change
// together.
void register_commands(Dispatcher& d) {
  d.async("lsp_open", {"cwd", "path", "text", "host"},
          [](AppState& s, AppHandle& app, std::string cwd, std::string path, std::string text,
             std::optional<std::string> host) -> std::expected<OpenedDocument, Failure> {
            auto place = TRY(normalize_host_arg(host));
            // The sink keeps a reference to app, so app must outlive every copy of the sink.
            EventSink sink = [&app](std::string_view event, const Json& payload) { emit_named(app, event, payload); };
            return on_pool([&] { return open_document_with_server(s.host_files, place, cwd, path, text, sink); });
          });
  d.async("lsp_stop", {"cwd", "host"}, [](std::string cwd, std::optional<std::string> host) -> NullAnswer {
    auto place = TRY(normalize_host_arg(host));
    return on_pool([&]() -> NullAnswer {
      stop_project(place, cwd);
      return nullptr;
    });
  });
  d.async("lsp_change", {"cwd", "path", "text", "host"},
          [](std::string cwd, std::string path, std::string text, std::optional<std::string> host) -> NullAnswer {
            auto place = TRY(normalize_host_arg(host));
            return on_pool([&]() -> NullAnswer {
              // A change for a file that has no server or is not open is dropped silently, so the
              // null answer does not prove that the server got the text.
              change_document(place, cwd, path, text);
              return nullptr;
            });
          });
  d.async("lsp_close", {"cwd", "path", "host"},
          [](std::string cwd, std::string path, std::optional<std::string> host) -> NullAnswer {
            auto place = TRY(normalize_host_arg(host));
            return on_pool([&]() -> NullAnswer {
              close_document(place, cwd, path);
              return nullptr;
            });
          });
  d.async("lsp_hover", {"cwd", "path", "line", "character", "host"},
          [](std::string cwd, std::string path, uint32_t line, uint32_t character,
             std::optional<std::string> host) -> std::expected<std::optional<std::string>, Failure> {
            auto place = TRY(normalize_host_arg(host));
            // hover_text_at reports a failure as a plain string; the inner TRY unwraps it so that
            // it can become this handler's Failure, while an empty optional stays a success.
            return TRY(on_pool([&] { return hover_text_at(place, cwd, path, line, character); }));
          });
  d.async("lsp_definition", {"cwd", "path", "line", "character", "host"},
          [](AppState& s, std::string cwd, std::string path, uint32_t line, uint32_t character,
             std::optional<std::string> host) -> std::expected<Definition, Failure> {
            auto place = TRY(normalize_host_arg(host));
            return TRY(on_pool([&] { return find_definition(*s.host_files, place, cwd, path, line, character); }));
          });
}

}  // namespace ondrel::lsp
