// Commands on remote hosts: folder checks and clones, the probe, the host
// registry, and closing a host's shared connection.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/remote/host_folders.hpp"
#include "features/remote/host_session.hpp"
#include "features/remote/probe.hpp"
#include "features/remote/registry.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel {

namespace {

void register_host_folder_commands(Dispatcher& d) {
  // The answer has three outcomes: a text, null, or a failure, and the check's result is passed on
  // unchanged.
  d.async("remote_is_dir", {"alias", "path"},
          // Plain text: a path with a NUL byte fails the path check like any
          // other control character, and answers null.
          [](std::string alias, std::string path) -> std::expected<std::optional<std::string>, Failure> {
            return Runtime::global().block_on([&] { return remote_is_dir_check(alias, path); });
          });
  d.async("remote_clone", {"alias", "url", "dest"},
          [](std::string alias, std::string url, std::string dest) -> std::expected<std::string, Failure> {
            return TRY(Runtime::global().block_on([&] { return remote_clone_repo(alias, url, dest); }));
          });
}

void register_probe_commands(Dispatcher& d) {
  d.async("remote_probe", {"alias", "force"},
          [](std::string alias, std::optional<bool> force) -> std::expected<ProbeResult, Failure> {
            // Comes before both the cache and the probe, so a name that fails the check reaches
            // neither.
            if (!is_valid_host_name(alias)) return std::unexpected(std::string("invalid host"));
            // A missing force counts as false. The cache is asked with a limit of 30 seconds, and
            // a hit returns without contacting the host; true goes straight to a new probe.
            if (!force.value_or(false))
              if (auto cached = probe_cache_get(alias, std::chrono::seconds(30))) return cached->written();
            // Written out in the same way as a cached result, so the caller cannot tell the two
            // apart by form.
            return Runtime::global().block_on([&] { return probe_host(alias); }).written();
          });
}

// The registry as written, and the host names of the person's ssh
// configuration.
struct HostsLoaded {
  WrittenRegistry registry;
  std::vector<std::string> aliases;

  static constexpr std::string_view record_name = "HostsLoaded";
  // Two, the count of the required fields below.
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("registry", &HostsLoaded::registry), required("aliases", &HostsLoaded::aliases)};
  }
};

void register_remote_hosts_commands(Dispatcher& d) {
  // The host names are read on each load and returned beside the registry, not merged into it.
  // These two commands are synchronous and take the data folder from the application state.
  d.sync("remote_hosts_load", {}, [](AppState& s) -> std::expected<HostsLoaded, Failure> {
    return HostsLoaded{written_registry(load_remote_hosts(s.data_dir)), ssh_config_aliases()};
  });
  d.sync("remote_hosts_save", {"registry"},
         [](AppState& s, HostRegistry registry) -> std::expected<WrittenRegistry, Failure> {
           // Answers with the registry that the save returned, not the one that was sent, in the
           // same written form as a load. A failed save leaves through TRY.
           return written_registry(TRY(save_remote_hosts(s.data_dir, std::move(registry))));
         });
}

void register_ssh_commands(Dispatcher& d) {
  d.async("remote_disconnect", {"alias"}, [](std::string alias) -> NullAnswer {
    // No result of the closing is read, so the command answers null once the call has returned.
    Runtime::global().block_on([&] { close_host_master(alias); });
    return nullptr;
  });
}

// Typing into and watching agent sessions that run in a host's private tmux
// server, without a terminal attached.
void register_host_session_commands(Dispatcher& d) {
  // Names and parameters are matched by position, as "delayMs" and delay show. A missing delay is
  // passed on as none, leaving the choice to remote_submit_text.
  d.async("remote_submit", {"host", "id", "text", "delayMs"},
          [](std::string host, std::string id, std::string text, std::optional<uint32_t> delay) -> NullAnswer {
            // A failure returns from the handler through TRY, so null means that the call
            // succeeded.
            TRY(Runtime::global().block_on([&] { return remote_submit_text(host, id, text, delay); }));
            return nullptr;
          });
  d.async("remote_enter", {"host", "id"}, [](std::string host, std::string id) -> NullAnswer {
    TRY(Runtime::global().block_on([&] { return remote_press_enter(host, id); }));
    return nullptr;
  });
  // Gives back the bool of the call, so false is an answer and a failure stays apart from it.
  d.async("remote_interrupt_if_frozen", {"host", "id"},
          [](std::string host, std::string id) -> std::expected<bool, Failure> {
            return TRY(Runtime::global().block_on([&] { return remote_interrupt_if_frozen(host, id); }));
          });
  // Takes several ids of one host in a single call and answers with a list of strings.
  d.async("remote_live_sessions", {"alias", "ids"},
          [](std::string alias, std::vector<std::string> ids) -> std::expected<std::vector<std::string>, Failure> {
            return TRY(Runtime::global().block_on([&] { return remote_live_sessions(alias, ids); }));
          });
}

}  // namespace

namespace remote {

// The group functions above are local to this file and are called only from here, so a new group
// needs its own call in this list before its commands are registered.
void register_commands(Dispatcher& d) {
  register_ssh_commands(d);
  register_remote_hosts_commands(d);
  register_probe_commands(d);
  register_host_folder_commands(d);
  register_host_session_commands(d);
}

}  // namespace remote

}  // namespace ondrel
