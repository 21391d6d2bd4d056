// Token commands: the close of a session into the token ledger, the tasks
// the ledger knows and the token account.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/tokens/ledger.hpp"
#include "features/tokens/task_merges.hpp"
#include "features/tokens/token_account.hpp"

namespace ondrel::tokens {

namespace {}  // namespace

void register_commands(Dispatcher& d) {
  // A failure reaches the caller here, unlike in the two reading commands below: nullptr is
  // answered once the record is stored, otherwise the Failure from the write or the text of an
  // exception.
  d.async("token_ledger_close", {"session", "project"},
          [](AppState& s, SessionIn session, std::string project) -> NullAnswer {
            try {
              TRY(Runtime::global().block_on(
                  [&] { return record_closed_session(*s.host_files, s.data_dir, session, project); }));
              return nullptr;
            } catch (const std::exception& e) {
              return std::unexpected(std::string(e.what()));
            }
          });
  using Tasks = std::vector<std::pair<uint64_t, std::string>>;
  // An exception ends as an empty list, so the caller cannot tell it from a ledger without tasks.
  // A missing or damaged ledger comes to the same answer without one, because read_token_ledger
  // returns no records for it.
  d.async("token_ledger_tasks", {}, [](AppState& s) -> std::expected<Tasks, Failure> {
    try {
      return Runtime::global().block_on([&] { return ledger_task_list(read_token_ledger(s.data_dir / kLedgerFile)); });
    } catch (const std::exception&) {
      return Tasks{};
    }
  });
  d.async("token_account", {"list", "merges"},
          [](AppState& s, std::vector<SessionIn> list,
             std::vector<MergeReq> merges) -> std::expected<TokenAccount, Failure> {
            try {
              return Runtime::global().block_on(
                  [&] { return read_token_account(*s.host_files, s.data_dir, list, merges); });
            } catch (const std::exception&) {
              // Built from empty inputs, so the answer keeps the shape of a full account, with
              // zero totals and empty lists.
              return token_account_of({}, {}, {});
            }
          });
}

}  // namespace ondrel::tokens
