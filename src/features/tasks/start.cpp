/*
 * Passes the app handle to set_tasks_context and does nothing else.
 */
#include "features/tasks/start.hpp"

#include "features/tasks/action_queue.hpp"

namespace ondrel::tasks {

void start(AppHandle& app) { set_tasks_context(app); }

}  // namespace ondrel::tasks
