#include "features/plans/start.hpp"

#include "features/plans/decisions.hpp"

namespace ondrel::plans {

void start(const std::filesystem::path& data) { remove_stale_decisions_sent(data); }

}  // namespace ondrel::plans
