// The policy layers' commands; each runs on the blocking pool.
#include <string>

#include "app_api/dispatch.hpp"
#include "features/policy_layers/changes.hpp"
#include "features/policy_layers/layers.hpp"

namespace ondrel::policy_layers {

namespace {

// Runs the body through the runtime and returns its result, so the body is done by then and may
// refer to the caller's locals.
template <class F>
Answer off_main(F&& body) {
  return Runtime::global().block_on([&]() -> Answer { return body(); });
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("policy_layers", {"cwd"}, [](std::string cwd) -> std::expected<std::variant<LayersDoc, LayersMiss>, Failure> {
    return Runtime::global().block_on([&] { return policy_layers_answer(cwd); });
  });
  // The argument names follow the order of the lambda's parameters.
  d.async("policy_change", {"cwd", "level", "expectedRevision", "op", "rule"},
          [](std::string cwd, std::string level, std::string revision, std::string op, Json rule) -> Answer {
            return off_main([&]() -> Answer {
              // The braces fill ChangeRequest by position, and its first four members are all
              // strings: a swapped pair would still compile. The arguments are moved from, so the
              // body can run only once.
              return change_policy_rule(
                  {std::move(cwd), std::move(level), std::move(revision), std::move(op), std::move(rule)});
            });
          });
  d.async("policy_history", {"cwd"}, [](std::string cwd) -> std::expected<context::RouteRead, Failure> {
    return Runtime::global().block_on([&] { return policy_history(cwd); });
  });
}

}  // namespace ondrel::policy_layers
