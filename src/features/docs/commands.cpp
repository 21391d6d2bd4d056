// The docs commands: a project's page list, one page, and one file of the
// project for the page reader's preview.
#include <exception>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/docs/answers.hpp"
#include "features/docs/doc_file.hpp"
#include "features/docs/sources.hpp"

namespace ondrel::docs {

namespace {

// Hands the work to the runtime's block_on and turns an exception into an error string, so a
// command answers instead of throwing. When the work itself returns an expected, the result is
// nested: the outer error tells of a throw, the inner one of the work's own failure.
template <class F>
auto on_pool(F&& work) -> std::expected<std::invoke_result_t<F>, std::string> {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the read failed"));
  }
}

// For the two project commands a refusal is a value of the answer type, not a Failure: the reason
// travels inside the answer.
DocsRefused list_failure(const std::string& reason) { return {{}, reason, {}}; }
DocRefused page_failure(const std::string& reason) { return {{}, reason}; }

}  // namespace

// The folders are plain text: one holding a NUL byte is answered by the
// place checks as a folder that is not there.
void register_commands(Dispatcher& d) {
  d.async("project_docs", {"cwd", "force", "query", "limit", "host"},
          [](AppState& s, std::string cwd, std::optional<bool> force, std::optional<std::string> query,
             std::optional<uint64_t> limit, std::optional<std::string> host) -> std::expected<DocsListAnswer, Failure> {
            auto h = normalize_host_arg(host);
            if (!h) return list_failure(h.error());
            // The limit is compared at its full 64 bits before it is narrowed. None, or one at or
            // above kMaxListedPages, gives kMaxListedPages; a smaller one stands, 0 included.
            const size_t cap = limit && *limit < kMaxListedPages ? static_cast<size_t>(*limit) : kMaxListedPages;
            auto answer = on_pool(
                [&] { return project_docs_body(*s.host_files, *h, cwd, force.value_or(false), query, cap); });
            if (!answer) return list_failure(answer.error());
            return *answer;
          });
  d.async("project_doc", {"cwd", "id", "force", "host"},
          [](AppState& s, std::string cwd, std::string id, std::optional<bool> force,
             std::optional<std::string> host) -> std::expected<DocsPageAnswer, Failure> {
            auto h = normalize_host_arg(host);
            if (!h) return page_failure(h.error());
            // The work captures the arguments by reference, so they must stay alive until block_on
            // has returned its result.
            auto answer = on_pool([&] { return project_doc_body(*s.host_files, *h, cwd, id, force.value_or(false)); });
            if (!answer) return page_failure(answer.error());
            return *answer;
          });
  d.async("doc_file", {"cwd", "path", "host"},
          [](AppState& s, std::string cwd, std::string path,
             std::optional<std::string> host) -> std::expected<FileContent, Failure> {
            auto h = TRY(normalize_host_arg(host));
            // The inner TRY passes on what on_pool caught, the outer one the Failure read_doc_file
            // returned. Here both leave as the command's error.
            return TRY(TRY(on_pool([&] { return read_doc_file(*s.host_files, h, cwd, path); })));
          });
}

}  // namespace ondrel::docs
