// Adding a computer: the connection test, host keys, SSH keys and the SSH
// config alias, and the cancel of set-up jobs.
#include "app/dispatch.hpp"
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
    Runtime::global().block_on([&] { cancel_setup_job(job); });
    return nullptr;
  });
}

void register_host_key_commands(Dispatcher& d) {
  d.async("setup_scan_host", {"target"}, [](std::string target) -> Answer {
    auto keys = TRY(Runtime::global().block_on([&] { return scan_host_keys(target); }));
    Json list = Json::array();
    for (const auto& k : keys) list.push_back(k.to_json());
    return list;
  });
  d.async("setup_trust_host", {"target", "fingerprint"}, [](std::string target, std::string fingerprint) -> Answer {
    TRY(Runtime::global().block_on([&] { return trust_host_key(target, fingerprint); }));
    return nullptr;
  });
}

void register_key_commands(Dispatcher& d) {
  d.async("setup_create_key", {}, []() -> Answer {
    auto key = TRY(Runtime::global().block_on([] { return create_app_key(); }));
    return key.to_json();
  });
  d.async("setup_public_key", {"path"}, [](PathArg path) -> Answer {
    auto key = TRY(Runtime::global().block_on([&] { return public_key_info(path.text); }));
    return key.to_json();
  });
}

void register_alias_commands(Dispatcher& d) {
  d.sync("setup_alias_lines", {"name", "host", "user", "port", "identity"},
         [](std::string name, std::string host, std::string user, uint16_t port,
            std::optional<std::string> identity) -> Answer {
           auto block = TRY(
               ssh_alias_block({std::move(name), std::move(host), std::move(user), port, std::move(identity)}));
           return block;
         });
  d.sync("setup_alias_write", {"name", "host", "user", "port", "identity"},
         [](std::string name, std::string host, std::string user, uint16_t port,
            std::optional<std::string> identity) -> Answer {
           auto written = TRY(
               host_ssh_alias_write({std::move(name), std::move(host), std::move(user), port, std::move(identity)}));
           return written;
         });
}

// Runs the work on the blocking pool; a failure of the task itself answers
// its text.
template <class F>
Answer on_pool(F&& work) {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

template <class T>
Answer json_list(const std::expected<std::vector<T>, std::string>& items) {
  if (!items) return std::unexpected(items.error());
  Json list = Json::array();
  for (const auto& item : *items) list.push_back(item.to_json());
  return list;
}

Answer done_or_error(const std::expected<void, std::string>& r) {
  TRY(r);
  return nullptr;
}

void register_host_prepare_commands(Dispatcher& d) {
  d.async("setup_facts", {"alias"}, [](std::string alias) -> Answer {
    return on_pool([&]() -> Answer {
      auto facts = TRY(host_machine_facts(alias));
      return facts.to_json();
    });
  });
  d.async("setup_folders", {"alias"}, [](std::string alias) -> Answer {
    return on_pool([&]() -> Answer { return done_or_error(host_folders_make(alias)); });
  });
  d.async("setup_install", {"alias", "job", "what"},
          [](AppHandle& app, std::string alias, std::string job, std::string what) -> Answer {
            return on_pool([&]() -> Answer {
              auto r = TRY(host_install(emit_setup_progress(app), alias, job, what, host_install_pins()));
              return r.to_json();
            });
          });
  d.async("setup_clone", {"alias", "job", "url", "dest"},
          [](AppHandle& app, std::string alias, std::string job, std::string url, std::string dest) -> Answer {
            return on_pool([&]() -> Answer {
              auto r = TRY(host_clone(emit_setup_progress(app), alias, job, url, dest));
              return r.to_json();
            });
          });
}

void register_git_access_commands(Dispatcher& d) {
  d.async("setup_git_test", {"alias", "urls"}, [](std::string alias, std::vector<std::string> urls) -> Answer {
    return on_pool([&]() -> Answer { return json_list(host_git_remote_test(alias, urls)); });
  });
  d.async("setup_git_scan", {"alias", "url"}, [](std::string alias, std::string url) -> Answer {
    return on_pool([&]() -> Answer { return json_list(scan_git_server_keys(alias, url)); });
  });
  d.async("setup_git_trust", {"alias", "url", "fingerprint"},
          [](std::string alias, std::string url, std::string fingerprint) -> Answer {
            return on_pool([&]() -> Answer { return done_or_error(trust_git_server_key(alias, url, fingerprint)); });
          });
  d.sync("setup_git_config_lines", {"hosts"}, [](std::vector<std::string> hosts) -> Answer {
    auto block = TRY(host_git_key_lines(hosts));
    return block;
  });
  d.async("setup_git_config_write", {"alias", "hosts"},
          [](std::string alias, std::vector<std::string> hosts) -> Answer {
            return on_pool([&]() -> Answer { return done_or_error(host_git_config_write(alias, hosts)); });
          });
  d.sync("setup_key_page", {"url", "kind"},
         [](std::string url, std::string kind) -> Answer { return done_or_error(setup_key_page_run(url, kind)); });
}

void register_machine_commands(Dispatcher& d) {
  d.async("machine_suggestions", {},
          []() -> Answer { return on_pool([]() -> Answer { return machine_suggestions(); }); });
  d.async("cloud_computers", {}, []() -> Answer {
    try {
      return Runtime::global().block_on([] { return list_cloud_computers(); });
    } catch (const std::exception& e) {
      return Json{
          {"ok", false}, {"offered", true}, {"code", "internal"}, {"error", e.what()}, {"computers", Json::array()}};
    }
  });
  d.async("cloud_computer_write", {"action", "id", "name", "role", "requestId", "yes"},
          [](std::string action, std::optional<std::string> id, std::optional<std::string> name,
             std::optional<std::string> role, std::string request_id, bool yes) -> Answer {
            ComputerWriteArgs args{std::move(action), std::move(id),         std::move(name),
                                   std::move(role),   std::move(request_id), yes};
            try {
              return Runtime::global().block_on([&] { return write_cloud_computer(args); });
            } catch (const std::exception& e) {
              return Json{{"ok", false}, {"code", "internal"}, {"error", e.what()}, {"sent", true}};
            }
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
