// Token commands: the close of a session into the token ledger, the tasks
// the ledger knows and the token account.
#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/tokens/ledger.hpp"
#include "features/tokens/task_merges.hpp"
#include "features/tokens/token_account.hpp"

namespace ondrel::tokens {

void register_commands(Dispatcher& d) {
  d.async("token_ledger_close", {"session", "project"},
          [](AppState& s, SessionIn session, std::string project) -> Answer {
            try {
              TRY(Runtime::global().block_on([&] { return record_closed_session(s.data_dir, session, project); }));
              return Json(nullptr);
            } catch (const std::exception& e) {
              return std::unexpected(std::string(e.what()));
            }
          });
  d.async("token_ledger_tasks", {}, [](AppState& s) -> Answer {
    try {
      return Runtime::global().block_on([&] {
        Json out = Json::array();
        for (const auto& [task, cwd] : ledger_task_list(read_token_ledger(s.data_dir / kLedgerFile)))
          out.push_back(Json::array({task, cwd}));
        return out;
      });
    } catch (const std::exception&) {
      return Json::array();
    }
  });
  d.async("token_account", {"list", "merges"},
          [](AppState& s, std::vector<SessionIn> list, std::vector<MergeReq> merges) -> Answer {
            try {
              return Runtime::global().block_on([&] { return token_account_body(s.data_dir, list, merges); });
            } catch (const std::exception&) {
              return empty_token_account();
            }
          });
}

}  // namespace ondrel::tokens
