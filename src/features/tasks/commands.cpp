// The task commands: local task lists, proposals, actions through the
// rate-limit queue, priority and labels, capabilities, bringing local tasks
// into the vault, and task pickup.
#include <exception>
#include <string>
#include <type_traits>
#include <variant>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/cloud/cloud_tasks.hpp"
#include "features/cloud/vault_proof.hpp"
#include "features/tasks/action_queue.hpp"
#include "features/tasks/bring.hpp"
#include "features/tasks/priority.hpp"
#include "features/tasks/propose.hpp"
#include "features/tasks/task_list.hpp"
#include "features/tasks/worker.hpp"
#include "records/record.hpp"

namespace ondrel::tasks {

namespace {

// Runs the work on the blocking pool; a job that fails answers `on_fail`
// with the failure's text.
template <class F, class G>
auto blocking(F&& work, G&& on_fail) -> std::invoke_result_t<F> {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (const std::exception& e) {
    return on_fail(std::string(e.what()));
  } catch (...) {
    return on_fail(std::string("the task failed"));
  }
}

// The answer of a job that failed, where the page reads a failed form.
struct TaskFailed {
  Always<false> ok;
  std::string error;
  static constexpr std::string_view record_name = "TaskFailed";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &TaskFailed::ok), field("error", &TaskFailed::error)};
  }
};

// The typed form of blocking(): the work's value, else the failed form.
template <class T, class F>
std::expected<std::variant<T, TaskFailed>, Failure> blocking_typed(F&& work) {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (const std::exception& e) {
    return TaskFailed{{}, std::string(e.what())};
  } catch (...) {
    return TaskFailed{{}, std::string("the task failed")};
  }
}

Json three_keys(const std::string& error) { return Json{{"ok", false}, {"error", error}, {"tasks", Json::array()}}; }
Json two_keys(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }
Json coded(const char* code, const std::string& error) { return Json{{"ok", false}, {"code", code}, {"error", error}}; }

void register_list_commands(Dispatcher& d) {
  // The folder is plain text here: one holding a NUL is answered by the
  // folder check as not found, like any other folder that is not there.
  d.async("local_tasks", {"cwd", "host", "linked"},
          [](AppState& s, std::string cwd, std::optional<std::string> host, std::optional<bool> linked) -> Answer {
            auto h = normalize_host_arg(host);
            if (!h) return three_keys(h.error());
            return blocking([&] { return list_project_tasks(*s.host_files, *h, cwd, linked.value_or(false)); },
                            three_keys);
          });
  d.async("task_caps", {"force"},
          [](AppState& s, std::optional<bool> force) -> std::expected<std::variant<TaskCaps, TaskFailed>, Failure> {
            return blocking_typed<TaskCaps>([&] { return task_caps_record(*s.host_files, force.value_or(false)); });
          });
  // A plain-text folder as for the list: one holding a NUL is not found.
  d.async("task_bring", {"cwd", "host", "vault"},
          [](AppState& s, std::string cwd, std::optional<std::string> host,
             std::string vault) -> std::expected<BringAnswer, Failure> {
            auto failed = [](const std::string& e) -> BringAnswer {
              return BringFailed{{}, std::nullopt, e, std::nullopt};
            };
            auto h = normalize_host_arg(host);
            if (!h) return failed(h.error());
            return blocking(
                [&] {
                  BringAnswer answer = bring_local_tasks_to_vault(*s.host_files, *h, cwd, vault);
                  if (auto* report = std::get_if<BringReport>(&answer); report && report->ok)
                    (void)record_vault_cloud_proof(*s.host_files, *h, cwd, vault);
                  return answer;
                },
                failed);
          });
}

void register_shared_commands(Dispatcher& d) {
  // A plain-text folder as for the local list: one holding a NUL is not found.
  d.async("cloud_tasks", {"cwd", "host", "force"},
          [](AppState& s, std::string cwd, std::optional<std::string> host, std::optional<bool> force) -> Answer {
            auto h = normalize_host_arg(host);
            if (!h) return three_keys(h.error());
            return blocking([&] { return cloud_tasks_body(*s.host_files, *h, cwd, force.value_or(false)); },
                            three_keys);
          });
  // The folder is plain text: the show always answers, and one holding a NUL
  // is not found.
  d.async("cloud_task_show", {"cwd", "host", "number"},
          [](AppState& s, std::string cwd, std::optional<std::string> host, uint64_t number) -> Answer {
            auto h = normalize_host_arg(host);
            if (!h) return two_keys(h.error());
            return blocking([&] { return cloud_task_show_body(*s.host_files, *h, cwd, number); }, two_keys);
          });
}

// A proposal answers the tool's text as it printed it; a failure rejects the
// call with the text.
std::expected<std::string, Failure> propose_answer(HostFileService& host_files, const std::optional<std::string>& host,
                                                   const std::string& folder, bool shared, const std::string& title,
                                                   const std::string& goal, const std::string& acceptance) {
  auto h = TRY(normalize_host_arg(host));
  std::expected<std::string, std::string> r;
  try {
    r = Runtime::global().block_on(
        [&] { return propose_task(host_files, h, folder, shared, title, goal, acceptance); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

void register_change_commands(Dispatcher& d) {
  // The host is checked before the folder, so the folder is plain text: one
  // holding a NUL is not found.
  d.async("cloud_task_propose", {"cwd", "host", "title", "goal", "acceptance"},
          [](AppState& s, std::string cwd, std::optional<std::string> host, std::string title,
             std::optional<std::string> goal, std::string acceptance) -> std::expected<std::string, Failure> {
            return propose_answer(*s.host_files, host, cwd, true, title, goal.value_or(""), acceptance);
          });
  d.async("local_task_propose", {"cwd", "title", "goal", "acceptance", "host"},
          [](AppState& s, PathArg cwd, std::string title, std::optional<std::string> goal, std::string acceptance,
             std::optional<std::string> host) -> std::expected<std::string, Failure> {
            return propose_answer(*s.host_files, host, cwd.text, false, title, goal.value_or(""), acceptance);
          });
  // The folders are plain text here too: a change answers one holding a NUL
  // as not found, like any other folder that is not there.
  d.async("task_act", {"cwd", "host", "verb", "number", "accept", "reason"},
          [](AppState& s, std::string cwd, std::optional<std::string> host, std::string verb, uint64_t number,
             std::optional<bool> accept, std::optional<std::string> reason) -> Answer {
            TaskAction action{verb, accept, reason.value_or("")};
            return blocking([&] { return task_action_queue(*s.host_files, cwd, host, number, action); },
                            [](const std::string& e) { return coded("failed", e); });
          });
  d.async("task_priority", {"cwd", "host", "local", "number", "priority", "labels"},
          [](AppState& s, std::string cwd, std::optional<std::string> host, bool local, uint64_t number,
             std::string priority, std::optional<std::vector<std::string>> labels) -> Answer {
            return blocking(
                [&] { return task_priority_set(*s.host_files, cwd, host, local, number, priority, labels); },
                [](const std::string& e) { return coded("unknown", e); });
          });
}

void register_worker_commands(Dispatcher& d) {
  using Status = std::expected<WorkerStatusAnswer, Failure>;
  auto failed = [](const std::string& e) -> WorkerStatusAnswer {
    return WorkerStatusFailed{{}, "failed", e, std::nullopt};
  };
  // A folder holding a NUL is no folder: the status is read at home.
  d.async("worker_state", {"cwd"}, [failed](std::optional<std::string> cwd) -> Status {
    return blocking([&] { return worker_status(cwd.value_or("")); }, failed);
  });
  d.async("worker_resume", {}, [failed]() -> Status { return blocking([] { return resume_worker_mode(); }, failed); });
  // The folder is plain text here: one holding a NUL gets the plan refusal
  // like any other folder that is not there.
  d.async("worker_turn_on_plan", {"cwd"}, [](std::string cwd) -> std::expected<WorkerPlanAnswer, Failure> {
    try {
      return Runtime::global().block_on([&] { return turn_on_plan(cwd); });
    } catch (...) {
      return worker_plan_failure();
    }
  });
}

}  // namespace

void register_commands(Dispatcher& d) {
  register_list_commands(d);
  register_shared_commands(d);
  register_change_commands(d);
  register_worker_commands(d);
}

}  // namespace ondrel::tasks
