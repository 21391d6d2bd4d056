// The policy layers' commands; each runs on the blocking pool.
#include <string>

#include "app/dispatch.hpp"
#include "features/policy_layers/layers.hpp"

namespace ondrel::policy_layers {

void register_commands(Dispatcher& d) {
  d.async("policy_layers", {"cwd"}, [](std::string cwd) -> Answer {
    return Runtime::global().block_on([&]() -> Answer { return policy_layers_answer(cwd); });
  });
}

}  // namespace ondrel::policy_layers
