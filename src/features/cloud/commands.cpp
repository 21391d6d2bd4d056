// The cloud commands: the status of this computer or of a project folder
// (here or on a host), signing this computer out and the metrics upload
// switch.
#include <exception>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/cloud/sign_out.hpp"
#include "features/cloud/status_view.hpp"

namespace ondrel::cloud {

namespace {

Json failed(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("cloud_status", {"cwd", "host", "force"},
          // The folder is taken as any text: one that names no folder (a NUL
          // inside included) is answered as such, not refused as an argument.
          [](AppState& s, std::optional<std::string> cwd, std::optional<std::string> host, bool force) -> Answer {
            auto h = normalize_host_arg(host);
            if (!h) return failed("invalid host");
            try {
              return Runtime::global().block_on([&] { return cloud_status_body(*s.host_files, *h, cwd, force); });
            } catch (const std::exception& e) {
              return failed(e.what());
            }
          });
  d.async("cloud_sign_out", {}, []() -> std::expected<std::string, Failure> {
    try {
      return sign_out_status(Runtime::global().block_on([] { return cloud_sign_out(); }));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
  d.async("cloud_metrics_upload", {"on"}, [](bool on) -> NullAnswer {
    std::expected<void, std::string> r;
    try {
      r = Runtime::global().block_on([&] { return cloud_metrics_upload(on); });
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    TRY(r);
    return nullptr;
  });
}

}  // namespace ondrel::cloud
