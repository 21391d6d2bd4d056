/*
 * Holds shared pointers to servers in one map guarded by one mutex, so a server taken out or
 * dropped lives on while a caller still uses it. The take functions only hand servers over;
 * stopping them is left to the caller.
 */
#include "features/lsp/server_table.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace ondrel::lsp {

namespace {

std::mutex g_manager_table_mu;
std::map<ServerKey, ServerPtr> g_table;

}  // namespace

ServerPtr alive_in_table(const ServerKey& key) {
  std::lock_guard lk(g_manager_table_mu);
  auto it = g_table.find(key);
  if (it == g_table.end() || !it->second->alive.load()) return nullptr;
  return it->second;
}

void keep_in_table(const ServerPtr& server) {
  std::lock_guard lk(g_manager_table_mu);
  g_table[server->key] = server;
}

std::vector<ServerPtr> take_project_servers(const std::string& host, const std::string& cwd) {
  std::vector<ServerPtr> taken;
  std::lock_guard lk(g_manager_table_mu);
  for (auto it = g_table.begin(); it != g_table.end();) {
    if (it->first.host == host && it->first.cwd == cwd) {
      taken.push_back(it->second);
      it = g_table.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<ServerPtr> take_all_servers() {
  std::vector<ServerPtr> all;
  std::lock_guard lk(g_manager_table_mu);
  for (auto& [key, server] : g_table) all.push_back(server);
  g_table.clear();
  return all;
}

void forget_server(const ServerPtr& server) {
  std::lock_guard lk(g_manager_table_mu);
  auto it = g_table.find(server->key);
  // A newer server may already sit under this key; comparing pointers keeps the old one's end from
  // removing it.
  if (it != g_table.end() && it->second == server) g_table.erase(it);
}

void lsp_server_ended(const ServerPtr& server) {
  // Marked first so that lsp_request refuses new requests before the waiting ones are dropped.
  server->alive.store(false);
  server->link->ended();
  std::map<int64_t, std::shared_ptr<Waiter>> dropped;
  {
    std::lock_guard lk(server->pending_mu);
    // Swapping empties the map under the lock, and the waiters are then woken without holding it.
    dropped.swap(server->pending);
  }
  for (auto& [id, waiter] : dropped) {
    std::lock_guard lk(waiter->mu);
    waiter->dropped = true;
    waiter->cv.notify_all();
  }
  forget_server(server);
}

}  // namespace ondrel::lsp
