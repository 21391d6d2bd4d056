// A folder's project root and the project facts the interface shows.
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/project/project.hpp"

namespace ondrel {

namespace {

void register_project_commands(Dispatcher& d) {
  d.async("project_root", {"cwd", "vouched"},
          [](PathArg cwd,
             [[maybe_unused]] std::optional<bool> vouched) -> std::expected<std::optional<std::string>, Failure> {
            return Runtime::global().block_on([&] { return git_common_dir_root(cwd.text); });
          });
  // The folder is plain text here: one holding a NUL is answered as a
  // folder that is not there, like any other.
  d.async("project_info", {"root"}, [](std::string root) -> std::expected<ProjectInfo, Failure> {
    return Runtime::global().block_on([&] { return project_facts(root); });
  });
}

}  // namespace

namespace project {

void register_commands(Dispatcher& d) { register_project_commands(d); }

}  // namespace project

}  // namespace ondrel
