// Adding a computer: the connection test, host keys, SSH keys and the SSH
// config alias, and the cancel of set-up jobs.
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/companion/setup/setup_runner.hpp"
#include "features/remote_setup/alias.hpp"
#include "features/remote_setup/computers.hpp"
#include "features/remote_setup/connect.hpp"
#include "features/remote_setup/git_access.hpp"
#include "features/remote_setup/host_facts.hpp"
#include "features/remote_setup/host_installs.hpp"
#include "features/remote_setup/host_keys.hpp"
#include "features/remote_setup/jobs.hpp"
#include "features/remote_setup/keys.hpp"
#include "features/remote_setup/machines.hpp"

namespace ondrel {

namespace {

// A null answer once the step is done.

template <class E>
NullAnswer done_or_error(const std::expected<void, E>& r) {
  TRY(r);
  return nullptr;
}

void register_connection_commands(Dispatcher& d) {
  d.async("setup_connect", {"target"}, [](std::string target) -> std::expected<ConnectResult, Failure> {
    try {
      return Runtime::global().block_on([&] { return run_connection_test(target); });
    } catch (const std::exception&) {
      // A test that fails without returning still answers the result's shape.
      ConnectResult empty;
      empty.resolved.port = 0;
      return empty;
    }
  });
}

void register_job_commands(Dispatcher& d) {
  // One cancel for every set-up job: the companion tool's installation here
  // and the scripts on hosts.
  d.async("setup_cancel", {"job"}, [](std::string job) -> NullAnswer {
    Runtime::global().block_on([&] { cancel_setup_job(job); });
    return nullptr;
  });
}

void register_host_key_commands(Dispatcher& d) {
  d.async("setup_scan_host", {"target"}, [](std::string target) -> std::expected<std::vector<ScannedKey>, Failure> {
    return TRY(Runtime::global().block_on([&] { return scan_host_keys(target); }));
  });
  d.async("setup_trust_host", {"target", "fingerprint"}, [](std::string target, std::string fingerprint) -> NullAnswer {
    return done_or_error(Runtime::global().block_on([&] { return trust_host_key(target, fingerprint); }));
  });
}

void register_key_commands(Dispatcher& d) {
  d.async("setup_create_key", {}, []() -> std::expected<SshKeyInfo, Failure> {
    return TRY(Runtime::global().block_on([] { return create_app_key(); }));
  });
  d.async("setup_public_key", {"path"}, [](PathArg path) -> std::expected<SshKeyInfo, Failure> {
    return TRY(Runtime::global().block_on([&] { return public_key_info(path.text); }));
  });
}

void register_alias_commands(Dispatcher& d) {
  d.sync("setup_alias_lines", {"name", "host", "user", "port", "identity"},
         [](std::string name, std::string host, std::string user, uint16_t port,
            std::optional<std::string> identity) -> std::expected<std::string, Failure> {
           return TRY(ssh_alias_block({std::move(name), std::move(host), std::move(user), port, std::move(identity)}));
         });
  // Reads the configuration and its includes, writes with a backup and asks
  // `ssh -G`; answered once all of that has ended.
  d.sync("setup_alias_write", {"name", "host", "user", "port", "identity"},
         [](std::string name, std::string host, std::string user, uint16_t port,
            std::optional<std::string> identity) -> std::expected<std::string, Failure> {
           return TRY(
               host_ssh_alias_write({std::move(name), std::move(host), std::move(user), port, std::move(identity)}));
         });
}

// Runs the work on the blocking pool; a failure of the task itself answers
// its text.
template <class F, class R = std::invoke_result_t<F>>
std::expected<typename R::value_type, Failure> on_pool(F&& work) {
  try {
    return TRY(Runtime::global().block_on(std::forward<F>(work)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void register_host_prepare_commands(Dispatcher& d) {
  d.async("setup_facts", {"alias"}, [](std::string alias) -> std::expected<HostFacts, Failure> {
    return on_pool([&] { return host_machine_facts(alias); });
  });
  d.async("setup_folders", {"alias"}, [](std::string alias) -> NullAnswer {
    return on_pool([&] { return done_or_error(host_folders_make(alias)); });
  });
  d.async("setup_install", {"alias", "job", "what"},
          [](AppHandle& app, std::string alias, std::string job,
             std::string what) -> std::expected<SetupJobResult, Failure> {
            return on_pool(
                [&] { return host_install(emit_setup_progress(app), alias, job, what, host_install_pins()); });
          });
  d.async("setup_clone", {"alias", "job", "url", "dest"},
          [](AppHandle& app, std::string alias, std::string job, std::string url,
             std::string dest) -> std::expected<SetupJobResult, Failure> {
            return on_pool([&] { return host_clone(emit_setup_progress(app), alias, job, url, dest); });
          });
}

void register_git_access_commands(Dispatcher& d) {
  d.async("setup_git_test", {"alias", "urls"},
          [](std::string alias, std::vector<std::string> urls) -> std::expected<std::vector<GitCheck>, Failure> {
            return on_pool([&] { return host_git_remote_test(alias, urls); });
          });
  d.async("setup_git_scan", {"alias", "url"},
          [](std::string alias, std::string url) -> std::expected<std::vector<ScannedKey>, Failure> {
            return on_pool([&] { return scan_git_server_keys(alias, url); });
          });
  d.async("setup_git_trust", {"alias", "url", "fingerprint"},
          [](std::string alias, std::string url, std::string fingerprint) -> NullAnswer {
            return on_pool([&] { return done_or_error(trust_git_server_key(alias, url, fingerprint)); });
          });
  d.sync("setup_git_config_lines", {"hosts"},
         [](std::vector<std::string> hosts) -> std::expected<std::string, Failure> {
           return TRY(host_git_key_lines(hosts));
         });
  d.async("setup_git_config_write", {"alias", "hosts"},
          [](std::string alias, std::vector<std::string> hosts) -> NullAnswer {
            return on_pool([&] { return done_or_error(host_git_config_write(alias, hosts)); });
          });
  d.sync("setup_key_page", {"url", "kind"},
         [](std::string url, std::string kind) -> NullAnswer { return done_or_error(setup_key_page_run(url, kind)); });
}

void register_machine_commands(Dispatcher& d) {
  d.async("machine_suggestions", {}, []() -> std::expected<MachineSuggestions, Failure> {
    return on_pool([]() -> std::expected<MachineSuggestions, Failure> { return machine_suggestions(); });
  });
  d.async("cloud_computers", {}, []() -> std::expected<ComputersAnswer, Failure> {
    return Runtime::global().block_on_or([] { return list_cloud_computers_record(); },
                                         [](std::string error) {
                                           ComputersAnswer failed;
                                           failed.offered = true;
                                           failed.code = "internal";
                                           failed.error = std::move(error);
                                           return failed;
                                         });
  });
  d.async("cloud_computer_write", {"action", "id", "name", "role", "requestId", "yes"},
          [](std::string action, std::optional<std::string> id, std::optional<std::string> name,
             std::optional<std::string> role, std::string request_id,
             bool yes) -> std::expected<ComputerWriteAnswer, Failure> {
            ComputerWriteArgs args{std::move(action), std::move(id),         std::move(name),
                                   std::move(role),   std::move(request_id), yes};
            return Runtime::global().block_on_or([&] { return write_cloud_computer_record(args); },
                                                 [](std::string error) -> ComputerWriteAnswer {
                                                   return ComputerRefusal{
                                                       {}, "internal", std::move(error), true, std::nullopt};
                                                 });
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
  register_host_prepare_commands(d);
  register_git_access_commands(d);
  register_machine_commands(d);
}

}  // namespace remote_setup

}  // namespace ondrel
