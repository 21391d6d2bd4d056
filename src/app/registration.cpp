// The feature folders that register commands. Each folder's commands.cpp
// holds its thin handlers and one register_commands function; a folder that
// starts registering commands gets one line here. A folder that sets what a
// session's end runs takes the terminal service in its register_commands.
#include "app/registration.hpp"

#include <array>

#include "app_api/dispatch.hpp"

namespace ondrel {

// clang-format off
namespace access { void register_commands(Dispatcher&); }
namespace tokens { void register_commands(Dispatcher&); }
namespace acp { void register_commands(Dispatcher&); }
namespace agents { void register_commands(Dispatcher&); }
namespace attach { void register_commands(Dispatcher&); }
namespace code { void register_commands(Dispatcher&); }
namespace companion { void register_commands(Dispatcher&); }
namespace desktop { void register_commands(Dispatcher&); }
namespace git { void register_commands(Dispatcher&); }
namespace hostfs { void register_commands(Dispatcher&); }
namespace host_sync { void register_commands(Dispatcher&); }
namespace hygiene { void register_commands(Dispatcher&); }
namespace intel { void register_commands(Dispatcher&); }
namespace launch { void register_commands(Dispatcher&, TerminalService&); }
namespace managed { void register_commands(Dispatcher&); }
namespace orchestrator { void register_commands(Dispatcher&); }
namespace plans { void register_commands(Dispatcher&); }
namespace plugins { void register_commands(Dispatcher&); }
namespace project { void register_commands(Dispatcher&); }
namespace remote { void register_commands(Dispatcher&); }
namespace remote_move { void register_commands(Dispatcher&); }
namespace remote_setup { void register_commands(Dispatcher&); }
namespace roles { void register_commands(Dispatcher&); }
namespace signin { void register_commands(Dispatcher&); }
namespace stores { void register_commands(Dispatcher&); }
namespace support { void register_commands(Dispatcher&); }
namespace terminals { void register_commands(Dispatcher&); }
namespace term_agent { void register_commands(Dispatcher&); }
namespace run { void register_commands(Dispatcher&); }
namespace updates { void register_commands(Dispatcher&); }
namespace session_data { void register_commands(Dispatcher&); }
namespace side_chat { void register_commands(Dispatcher&); }
namespace qv_session { void register_commands(Dispatcher&); }
namespace session_lifecycle { void register_commands(Dispatcher&); }
namespace forges { void register_commands(Dispatcher&); }
namespace pipelines { void register_commands(Dispatcher&); }
namespace rights { void register_commands(Dispatcher&, TerminalService&); }
namespace logbook { void register_commands(Dispatcher&); }
namespace directs { void register_commands(Dispatcher&); }
namespace needs_you { void register_commands(Dispatcher&); }
namespace bus { void register_commands(Dispatcher&); }
namespace answer_page { void register_commands(Dispatcher&); }
namespace secret_request { void register_commands(Dispatcher&); }
namespace tasks { void register_commands(Dispatcher&); }
namespace rewind { void register_commands(Dispatcher&); }
namespace context { void register_commands(Dispatcher&); }
namespace change_trace { void register_commands(Dispatcher&); }
namespace policy_layers { void register_commands(Dispatcher&); }
namespace knowledge { void register_commands(Dispatcher&); }
namespace presence { void register_commands(Dispatcher&); }
namespace chat_files { void register_commands(Dispatcher&); }
namespace bus_coord { void register_commands(Dispatcher&); }
namespace cloud { void register_commands(Dispatcher&); }
namespace host_hygiene { void register_commands(Dispatcher&, TerminalService&); }
namespace review { void register_commands(Dispatcher&); }
namespace team_stop { void register_commands(Dispatcher&); }
namespace team_chat { void register_commands(Dispatcher&); }
namespace device_keys { void register_commands(Dispatcher&); }
namespace members { void register_commands(Dispatcher&); }
namespace stop_sharing { void register_commands(Dispatcher&); }
namespace docs { void register_commands(Dispatcher&); }
namespace search { void register_commands(Dispatcher&); }
namespace lsp { void register_commands(Dispatcher&); }
namespace evidence { void register_commands(Dispatcher&); }
namespace hotspot_hints { void register_commands(Dispatcher&); }
namespace landing { void register_commands(Dispatcher&); }
namespace cloud_runs { void register_commands(Dispatcher&); }
namespace media { void register_commands(Dispatcher&); }
// clang-format on

std::span<const FolderCommands> feature_commands() {
  // Static storage keeps the table alive after the function returns, which the returned span
  // depends on. An entry with two values, such as "git", leaves the terminal variant at its null
  // default; "launch", "rights" and "host_hygiene" put nullptr in the second place and fill the
  // third instead. Each entry must set one of the two pointers, because register_entry calls the
  // third whenever the second is null and a terminal service is given. The order of the lines is
  // the order in which register_all_commands runs them, and a declaration above has no effect
  // until it has an entry here.
  static constexpr std::array kFolders = std::to_array<FolderCommands>({
      {"orchestrator", orchestrator::register_commands},
      {"support", support::register_commands},
      {"managed", managed::register_commands},
      {"code", code::register_commands},
      {"signin", signin::register_commands},
      {"project", project::register_commands},
      {"stores", stores::register_commands},
      {"desktop", desktop::register_commands},
      {"hostfs", hostfs::register_commands},
      {"roles", roles::register_commands},
      {"remote_move", remote_move::register_commands},
      {"remote", remote::register_commands},
      {"remote_setup", remote_setup::register_commands},
      {"launch", nullptr, launch::register_commands},
      {"companion", companion::register_commands},
      {"intel", intel::register_commands},
      {"terminals", terminals::register_commands},
      {"plans", plans::register_commands},
      {"attach", attach::register_commands},
      {"plugins", plugins::register_commands},
      {"term_agent", term_agent::register_commands},
      {"run", run::register_commands},
      {"access", access::register_commands},
      {"host_sync", host_sync::register_commands},
      {"updates", updates::register_commands},
      {"hygiene", hygiene::register_commands},
      {"git", git::register_commands},
      {"session_data", session_data::register_commands},
      {"side_chat", side_chat::register_commands},
      {"qv_session", qv_session::register_commands},
      {"acp", acp::register_commands},
      {"session_lifecycle", session_lifecycle::register_commands},
      {"agents", agents::register_commands},
      {"forges", forges::register_commands},
      {"pipelines", pipelines::register_commands},
      {"rights", nullptr, rights::register_commands},
      {"tokens", tokens::register_commands},
      {"logbook", logbook::register_commands},
      {"directs", directs::register_commands},
      {"needs_you", needs_you::register_commands},
      {"bus", bus::register_commands},
      {"answer_page", answer_page::register_commands},
      {"secret_request", secret_request::register_commands},
      {"tasks", tasks::register_commands},
      {"rewind", rewind::register_commands},
      {"context", context::register_commands},
      {"change_trace", change_trace::register_commands},
      {"policy_layers", policy_layers::register_commands},
      {"knowledge", knowledge::register_commands},
      {"presence", presence::register_commands},
      {"chat_files", chat_files::register_commands},
      {"bus_coord", bus_coord::register_commands},
      {"cloud", cloud::register_commands},
      {"host_hygiene", nullptr, host_hygiene::register_commands},
      {"review", review::register_commands},
      {"team_stop", team_stop::register_commands},
      {"team_chat", team_chat::register_commands},
      {"device_keys", device_keys::register_commands},
      {"members", members::register_commands},
      {"stop_sharing", stop_sharing::register_commands},
      {"docs", docs::register_commands},
      {"search", search::register_commands},
      {"lsp", lsp::register_commands},
      {"evidence", evidence::register_commands},
      {"hotspot_hints", hotspot_hints::register_commands},
      {"landing", landing::register_commands},
      {"cloud_runs", cloud_runs::register_commands},
      {"media", media::register_commands},
  });
  // The span views the static table without copying it, so callers may keep it for the whole run.
  return kFolders;
}

// Brackets one registration function with the folder's name, so that the dispatcher knows whose
// commands are arriving. The function pointer is called without a check and must not be null;
// register_entry tests it before coming here.
void register_folder(Dispatcher& d, std::string_view folder, void (*register_commands)(Dispatcher&)) {
  // Has to come before the call, since the registration function is handed only the dispatcher and
  // is not told its folder's name.
  d.set_registering_folder(folder);
  register_commands(d);
  // The empty name ends the bracket. Without it, commands registered later outside a folder would
  // still find this folder's name set.
  d.set_registering_folder({});
}

namespace {

// Chooses by which pointer the entry has set, the plain one first. For example, "git" registers
// and gives true even when `terminals` is null, "launch" with a null `terminals` gives false, and
// "launch" with a service registers through its second pointer and gives true. The result says
// only whether a registration function was run, not what that function registered.
bool register_entry(Dispatcher& d, const FolderCommands& f, TerminalService* terminals) {
  if (f.register_commands) {
    register_folder(d, f.folder, f.register_commands);
    return true;
  }
  // Tested before the folder name is set, so a refused entry leaves the dispatcher exactly as it
  // was.
  if (!terminals) return false;
  // The same bracket as in register_folder, written out here because that function accepts only
  // registration functions that take the dispatcher alone.
  d.set_registering_folder(f.folder);
  // The service is passed by reference, which the null test above makes possible.
  f.register_with_terminals(d, *terminals);
  d.set_registering_folder({});
  return true;
}

}  // namespace

// Walks the table and compares whole names, case included, so "Git" does not find "git". The first
// match decides the result, so a second entry with the same name would never be reached from here,
// though register_all_commands would still run it. A caller that gets false cannot tell an unknown
// folder from one that lacked its terminal service.
bool register_feature(Dispatcher& d, std::string_view folder, TerminalService* terminals) {
  for (const auto& f : feature_commands())
    if (f.folder == folder) return register_entry(d, f, terminals);
  // Reached only when no entry has the name; the dispatcher has not been touched.
  return false;
}

// Takes the service by reference where register_feature takes a pointer, so there is always one to
// hand on and the entries that need it are not skipped.
void register_all_commands(Dispatcher& d, TerminalService& terminals) {
  // The result can be ignored: register_entry gives false only for a null service, and the address
  // passed here is never null.
  for (const auto& f : feature_commands()) register_entry(d, f, &terminals);
}

}  // namespace ondrel
