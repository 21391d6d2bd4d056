// The project search command.
#include <exception>

#include "app_api/dispatch.hpp"
#include "features/search/search.hpp"

namespace ondrel::search {

void register_commands(Dispatcher& d) {
  d.async("search_run", {"cwd", "mode", "query", "opts", "seq"},
          [](std::string cwd, std::string mode, std::string query, std::optional<Json> opts,
             std::optional<uint64_t> seq) -> std::expected<SearchAnswer, Failure> {
            // Announced before the search starts. A missing `seq` counts as 0, and 0 is not
            // announced.
            if (seq && *seq > 0) announce_search(*seq);
            std::expected<SearchAnswer, std::string> answer;
            // An exception from the search becomes a failure with the same text, so the caller
            // sees a thrown error and a returned one in the same form. Only types derived from
            // std::exception are caught.
            try {
              answer = Runtime::global().block_on(
                  [&] { return run_project_search(cwd, mode, query, opts.value_or(Json()), seq.value_or(0)); });
            } catch (const std::exception& e) {
              return std::unexpected(std::string(e.what()));
            }
            if (!answer) return std::unexpected(std::move(answer.error()));
            return std::move(*answer);
          });
}

}  // namespace ondrel::search
