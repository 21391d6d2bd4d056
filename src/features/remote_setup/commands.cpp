// Adding a computer: the connection test, host keys, SSH keys and the SSH
// config alias, and the cancel of set-up jobs.
#include "app/dispatch.hpp"
#include "base/places.hpp"
#include "features/companion/setup/setup_runner.hpp"
#include "features/remote_setup/alias.hpp"
#include "features/remote_setup/connect.hpp"
#include "features/remote_setup/host_keys.hpp"
#include "features/remote_setup/jobs.hpp"
#include "features/remote_setup/keys.hpp"

namespace ondrel {

namespace {

void register_connection_commands(Dispatcher& d) {
  d.async("setup_connect", {"target"}, [](std::string target) -> Answer {
    try {
      return Runtime::global().block_on([&] { return run_connection_test(target); }).to_json();
    } catch (const std::exception&) {
      // A test that fails without returning still answers the result's shape.
      ConnectResult empty;
      empty.resolved.port = 0;
      return empty.to_json();
    }
  });
}

void register_job_commands(Dispatcher& d) {
  // One cancel for every set-up job: the companion tool's installation here
  // and the scripts on hosts.
  d.async("setup_cancel", {"job"}, [](std::string job) -> Answer {
    Runtime::global().block_on([&] {
      setup_cancel(job);
      cancel_setup_job(job);
    });
    return nullptr;
  });
}

void register_host_key_commands(Dispatcher& d) {
  d.async("setup_scan_host", {"target"}, [](std::string target) -> Answer {
    auto keys = Runtime::global().block_on([&] { return scan_host_keys(target); });
    if (!keys) return std::unexpected(keys.error());
    Json list = Json::array();
    for (const auto& k : *keys) list.push_back(k.to_json());
    return list;
  });
  d.async("setup_trust_host", {"target", "fingerprint"}, [](std::string target, std::string fingerprint) -> Answer {
    auto trusted = Runtime::global().block_on([&] { return trust_host_key(target, fingerprint); });
    if (!trusted) return std::unexpected(trusted.error());
    return nullptr;
  });
}

void register_key_commands(Dispatcher& d) {
  d.async("setup_create_key", {}, []() -> Answer {
    auto key = Runtime::global().block_on([] { return create_app_key(); });
    if (!key) return std::unexpected(key.error());
    return key->to_json();
  });
  d.async("setup_public_key", {"path"}, [](PathArg path) -> Answer {
    auto key = Runtime::global().block_on([&] { return public_key_info(path.text); });
    if (!key) return std::unexpected(key.error());
    return key->to_json();
  });
}

void register_alias_commands(Dispatcher& d) {
  d.sync("setup_alias_lines", {"name", "host", "user", "port", "identity"},
         [](std::string name, std::string host, std::string user, uint16_t port,
            std::optional<std::string> identity) -> Answer {
           auto block = ssh_alias_block({std::move(name), std::move(host), std::move(user), port, std::move(identity)});
           if (!block) return std::unexpected(block.error());
           return *block;
         });
  d.sync("setup_alias_write", {"name", "host", "user", "port", "identity"},
         [](std::string name, std::string host, std::string user, uint16_t port,
            std::optional<std::string> identity) -> Answer {
           auto written =
               host_ssh_alias_write({std::move(name), std::move(host), std::move(user), port, std::move(identity)});
           if (!written) return std::unexpected(written.error());
           return *written;
         });
}

}  // namespace

namespace remote_setup {

void register_commands(Dispatcher& d) {
  register_connection_commands(d);
  register_job_commands(d);
  register_host_key_commands(d);
  register_key_commands(d);
  register_alias_commands(d);
}

}  // namespace remote_setup

}  // namespace ondrel
