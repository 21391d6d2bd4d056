/*
 * Keeps two process-wide tables, each behind its own mutex: driver objects by name, and running
 * session ids by driver name. Steering a session resolves its id to a name and then the name to
 * the object. Because sessions store only the name, a driver registered again under that name
 * serves them from the next lookup on.
 */
#include "features/agents/drivers.hpp"

#include <map>
#include <mutex>

namespace ondrel {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<AgentDriver>, std::less<>> drivers;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_agent_driver(std::shared_ptr<AgentDriver> driver) {
  if (!driver) return;
  // Read before the lock is taken, so the virtual call runs outside the mutex, and before the
  // pointer is moved away.
  std::string name = driver->name();
  std::lock_guard lk(registry().mu);
  registry().drivers[name] = std::move(driver);
}

std::expected<std::shared_ptr<AgentDriver>, std::string> find_agent_driver(std::string_view name) {
  std::lock_guard lk(registry().mu);
  auto it = registry().drivers.find(name);
  if (it == registry().drivers.end())
    return std::unexpected("The " + std::string(name) + " driver is not available in this build.");
  // The copied shared_ptr keeps the driver alive for the caller even if another replaces it in the
  // table.
  return it->second;
}

namespace {

struct SessionDrivers {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> by_session;
};

SessionDrivers& session_drivers() {
  static SessionDrivers table;
  return table;
}

}  // namespace

void remember_session_driver(const std::string& session_id, const std::string& driver_name) {
  std::lock_guard lk(session_drivers().mu);
  session_drivers().by_session[session_id] = driver_name;
}

void remove_agent_session(const std::string& session_id) { (void)take_agent_session(session_id); }

std::optional<std::string> take_agent_session(const std::string& session_id) {
  std::lock_guard lk(session_drivers().mu);
  // Finding and removing happen under one lock, so of two concurrent callers only one receives the
  // name.
  auto node = session_drivers().by_session.extract(session_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::expected<std::shared_ptr<AgentDriver>, std::string> running_agent_driver(const std::string& session_id) {
  std::string name;
  {
    // The inner block releases this lock before find_agent_driver takes the registry's, so the two
    // are never held together.
    std::lock_guard lk(session_drivers().mu);
    auto it = session_drivers().by_session.find(session_id);
    if (it == session_drivers().by_session.end()) return std::unexpected("This session's agent is not running.");
    name = it->second;
  }
  return find_agent_driver(name);
}

}  // namespace ondrel
