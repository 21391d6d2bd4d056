// Cloud runs, CI runners, vault proofs and the team exchange audit: each
// command checks its arguments and does its work on the blocking pool.
#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/places.hpp"
#include "features/cloud/status_object.hpp"
#include "features/cloud/vault_proof.hpp"
#include "features/cloud/vault_store.hpp"
#include "features/cloud_runs/ci_runners.hpp"
#include "features/cloud_runs/cloud_run.hpp"
#include "features/cloud_runs/exchange_audit.hpp"
#include "features/cloud_runs/run_caps.hpp"

namespace ondrel::cloud_runs {

namespace {

// The work on the blocking pool; `failed` answers when it throws.
template <class F, class G, class R = std::invoke_result_t<F&>>
std::expected<R, Failure> blocking(F&& work, G&& failed) {
  // R is whatever work returns, and failed must give something that converts to it. A throw thus
  // comes back as an ordinary answer inside the expected, and this helper itself returns no
  // Failure. With plain_failure, an exception whose text is "disk full" becomes {ok: false, error:
  // "disk full"}.
  try {
    return Runtime::global().block_on([&] { return R(work()); });
  } catch (const std::exception& e) {
    return R(failed(std::string(e.what())));
  } catch (...) {
    // What was thrown is no std::exception and has no what() to quote, so fixed words stand in for
    // it.
    return R(failed(std::string("the work stopped")));
  }
}

Json plain_failure(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }
// Unlike plain_failure this adds a code; the three runner commands use it, so their answers carry
// "unknown" when the work threw.
Json unknown_failure(const std::string& text) { return Json{{"ok", false}, {"code", "unknown"}, {"error", text}}; }

}  // namespace

// The names in braces pair by position with the lambda's parameters, so both must change together.
// AppState comes from the dispatcher and has no name in the list.
void register_commands(Dispatcher& d) {
  // The cloud status's vault step asks the proof store from now on.
  set_vault_cloud_lookup(&load_vault_clouds);

  d.async("cloud_run_caps", {}, []() -> std::expected<RunCapsAnswer, Failure> {
    // The explicit RunCapsAnswer makes R the variant; with a plain RunCaps the WorkFailed of the
    // second lambda would not convert to it.
    return blocking([] { return RunCapsAnswer(cloud_run_caps_answer()); },
                    [](std::string error) { return WorkFailed{{}, std::move(error)}; });
  });
  d.async("cloud_run_start", {"cwd", "task", "agent", "access", "computer", "yes"},
          [](std::string cwd, std::string task, std::string agent, std::string access,
             std::optional<std::string> computer, bool yes) -> Answer {
            // A folder that cannot be one is the start's own refusal.
            return blocking([&] { return start_cloud_run(cwd, task, agent, access, computer, yes); }, plain_failure);
          });
  d.async("cloud_run_list", {},
          []() -> Answer { return blocking([] { return cloud_run_list_body(); }, plain_failure); });
  d.async("cloud_run_status", {"id"}, [](std::string id) -> Answer {
    return blocking([&] { return cloud_run_body("status", id, std::chrono::seconds(60)); }, plain_failure);
  });
  d.async("cloud_run_stop", {"id"}, [](std::string id) -> Answer {
    return blocking([&] { return cloud_run_body("stop", id, std::chrono::seconds(60)); }, plain_failure);
  });
  d.async("cloud_run_fetch", {"id"}, [](std::string id) -> Answer {
    // A fetch gets five minutes where status and stop get one.
    return blocking([&] { return cloud_run_body("fetch", id, std::chrono::seconds(300)); }, plain_failure);
  });
  d.async("cloud_run_events", {"id", "since"}, [](std::string id, std::optional<uint64_t> since) -> Answer {
    return blocking([&] { return cloud_run_events_body(id, since); }, plain_failure);
  });

  d.async("cloud_runners_list", {},
          []() -> Answer { return blocking([] { return runners_list(); }, unknown_failure); });
  d.async("cloud_runner_add", {"form", "token"}, [](Json form, std::optional<std::string> token) -> Answer {
    auto f = read_add_form(form);
    // A form that cannot be read is a command error and stops here, before the pool; a throw
    // inside runner_add comes back as an answer instead.
    if (!f) return std::unexpected("invalid args `form` for command `cloud_runner_add`: " + f.error());
    return blocking([&] { return runner_add(*f, token); }, unknown_failure);
  });
  d.async("cloud_runner_remove", {"id", "request_id"},
          [](std::string id, std::optional<std::string> request_id) -> Answer {
            return blocking([&] { return runner_remove(id, request_id); }, unknown_failure);
          });

  // Whether the proof was recorded; any failure answers false.
  d.async("cloud_vault_proof", {"cwd", "host"},
          [](AppState& s, PathArg cwd, std::optional<std::string> host) -> std::expected<bool, Failure> {
            auto h = normalize_host_arg(host);
            // A host that cannot be normalized counts as a proof not recorded, so the caller sees
            // false and no error.
            if (!h) return false;
            try {
              return Runtime::global().block_on(
                  [&] { return record_vault_cloud_proof(*s.host_files, *h, cwd.text, std::nullopt); });
            } catch (...) {
              return false;
            }
          });
  d.async("exchange_audit", {}, []() -> std::expected<AuditAnswer, Failure> {
    // exchange_audit_read already returns the variant, so R is AuditAnswer. The exception's text
    // is dropped and the caller gets only the code unavailable.
    return blocking([] { return exchange_audit_read(); },
                    [](const std::string&) -> AuditAnswer { return audit_code_only("unavailable"); });
  });
}

}  // namespace ondrel::cloud_runs
