// The cloud sign-in and its cancel, the signed task proposal and the signed
// turn-on of task pickup.
#include <filesystem>

#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/cloud/task_reads.hpp"
#include "features/signin/cloud_signin.hpp"
#include "features/signin/pickup_optin.hpp"
#include "features/signin/sign_in.hpp"
#include "features/signin/task_propose.hpp"

namespace ondrel {

namespace {

// Runs `f` on the blocking pool; a throw there becomes `on_throw(what)`.
template <class R = Answer, class F, class G>
R on_pool(F&& f, G&& on_throw) {
  try {
    return Runtime::global().block_on(std::forward<F>(f));
  } catch (const std::exception& e) {
    return on_throw(std::string(e.what()));
  } catch (...) {
    return on_throw(std::string("the work stopped unexpectedly"));
  }
}

void register_cloud_signin_commands(Dispatcher& d) {
  d.async("cloud_trial_start", {"run", "signIn", "url"},
          [](AppHandle& app, uint64_t run, [[maybe_unused]] std::optional<bool> sign_in,
             std::optional<std::string> url) -> std::expected<signin::SignInOutcome, Failure> {
            using Outcome = std::expected<signin::SignInOutcome, Failure>;
            auto address = TRY(signin::cloud_address_check(url));
            signin::LineSink emit = [&app](const std::string& line) { app.emit(events::cloud_signin_line, line); };
            return on_pool<Outcome>([&]() -> Outcome { return TRY(signin::cloud_connect_run(run, address, emit)); },
                                    [](std::string what) -> Outcome { return std::unexpected(what); });
          });
  d.sync("cloud_trial_cancel", {"run"}, [](uint64_t run) -> NullAnswer {
    raise_cancelled_run_mark(run);
    return nullptr;
  });
}

void register_signed_task_commands(Dispatcher& d) {
  d.async("task_propose_signed", {"cwd", "title", "goal", "acceptance"},
          [](std::string cwd, std::string title, std::optional<std::string> goal, std::string acceptance) -> Answer {
            Json answer = on_pool(
                              [&]() -> Answer {
                                signin::CompanionProposeService service;
                                signin::KeyringProposeKeys keys;
                                return signin::propose_task_signed(service, keys, cwd, title, goal, acceptance);
                              },
                              [](std::string) -> Answer {
                                return signin::propose_error("unknown", signin::kProposeStopped);
                              })
                              .value();
            if (answer.value("ok", Json()) == Json(true)) forget_project_tasks(cwd);
            return answer;
          });
  d.async("worker_turn_on_signed", {"cwd", "vaults", "dailyBudget", "prevOptinId"},
          [](std::string cwd, std::vector<std::string> vaults, std::optional<Json> daily_budget,
             std::optional<std::string> prev_optin_id) -> std::expected<signin::OptinAnswer, Failure> {
            using Turned = std::expected<signin::OptinAnswer, Failure>;
            std::error_code ec;
            if (cwd.empty() || !std::filesystem::is_directory(cwd, ec))
              return signin::optin_error(
                  "no_folder", "Open a project folder first, then turn task pickup on. Task pickup was not turned on.");
            const Json vault_list = vaults;
            const std::optional<Json> prev = prev_optin_id ? std::optional<Json>(*prev_optin_id) : std::nullopt;
            return on_pool<Turned>(
                [&]() -> Turned {
                  signin::CompanionOptinService service(cwd);
                  signin::KeyringOptinKeys keys;
                  return signin::turn_on_task_pickup(service, keys, vault_list, daily_budget, prev);
                },
                [](std::string what) -> Turned { return signin::optin_error("unknown", what); });
          });
}

}  // namespace

namespace signin {

void register_commands(Dispatcher& d) {
  register_cloud_signin_commands(d);
  register_signed_task_commands(d);
}

}  // namespace signin

}  // namespace ondrel
