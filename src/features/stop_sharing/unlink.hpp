// Stopping sharing a project: the local Ondrel service removes the folder's
// link to its vault; this side checks the folder, asks the service's
// "cloud.unlink" route with the application's launch key, and reads the
// answer into a form the interface words without guessing.
#pragma once

#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/companion/client/routes.hpp"

namespace ondrel {

// POSTs to the route of the kind with the header "x-ondrel-app-key" when
// this run made a launch key (no header otherwise).
ServiceReply app_key_header(std::string_view kind, const Json& body);

Json unlink_project(const std::string& folder);
// The answer read from the service's reply (for tests and the command).
Json read_unlink_reply(const ServiceReply& reply);

}  // namespace ondrel
