// The cloud status command: this computer's, or a project folder's.
#include <exception>

#include "app/dispatch.hpp"
#include "base/places.hpp"
#include "features/cloud/status_view.hpp"

namespace ondrel::cloud {

namespace {

Json failed(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("cloud_status", {"cwd", "host", "force"},
          [](std::optional<PathArg> cwd, std::optional<std::string> host, std::optional<bool> force) -> Answer {
            auto h = normalize_host_arg(host);
            if (!h) return failed(h.error());
            // Reading the status through a host's file service is not part of
            // this build: say so rather than answer this computer's status.
            if (*h) {
              Json a = failed("This build reads the cloud status of projects on this computer only.");
              a["host"] = **h;
              return a;
            }
            std::optional<std::string> project;
            if (cwd) project = cwd->text;
            try {
              return Runtime::global().block_on([&] { return cloud_status_view(project, force.value_or(false)); });
            } catch (const std::exception& e) {
              return failed(e.what());
            }
          });
}

}  // namespace ondrel::cloud
