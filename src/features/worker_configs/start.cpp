/*
 * Hands the data folder straight to the worker MCP config sweep.
 */
#include "features/worker_configs/start.hpp"

#include "features/worker_configs/sweep.hpp"

namespace ondrel::worker_configs {

void start(const std::filesystem::path& data) { start_worker_mcp_sweep(data); }

}  // namespace ondrel::worker_configs
