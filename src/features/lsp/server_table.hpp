// The running language servers, at most one per host, project folder and
// server id: found by key, kept once started, taken out with their project
// or at exit, and dropped when their output ends (which also wakes every
// request still waiting on them).
#pragma once

#include <string>
#include <vector>

#include "features/lsp/server.hpp"

namespace ondrel::lsp {

// The server of this key while it is alive, or none.
ServerPtr alive_in_table(const ServerKey& key);
// Keeps the server under its key, in place of any other.
void keep_in_table(const ServerPtr& server);
// Takes every server of the project folder out of the table.
std::vector<ServerPtr> take_project_servers(const std::string& host, const std::string& cwd);
// Takes every server out of the table.
std::vector<ServerPtr> take_all_servers();

// Drops the table's entry for the server's key when it is this server.
void forget_server(const ServerPtr& server);

// The server's output has ended: it is marked ended, its link reaps what is
// left of it, every request still waiting gives up at once, and the table
// drops it when it still holds this very server.
void lsp_server_ended(const ServerPtr& server);

}  // namespace ondrel::lsp
