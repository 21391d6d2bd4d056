// Every ssh child towards a host starts here: the ssh program, found once,
// followed by one fixed list of options that makes ssh non-interactive and
// lets all calls to one alias share a ControlMaster connection through a
// socket whose path is derived from the alias.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace ondrel {

class Dispatcher;

// ---- program lookup

// The first absolute folder of PATH that holds a file `name`, else
// "/usr/bin/<name>".
std::string find_program(std::string_view name);
// The ssh program, looked up on first use and kept for the process.
const std::string& ssh_program();

// ---- the folder of the shared ssh connections

// Records the application's data folder, whose "ssh" folder holds the
// connection sockets that every ssh child of the process shares (replacing
// an earlier value). Until then they live in ~/.ssh/cloud-cm.
void set_remote_data_dir(const std::filesystem::path& path);
// The recorded data folder; empty until recorded.
std::string remote_data_dir();

// ---- the ssh client configuration file

// An ssh configuration file handed to every ssh child with "-F" instead of
// the person's ~/.ssh/config; none (the default) lets ssh read its usual
// files. For tests and for running against a private setup.
void set_ssh_config_file(std::optional<std::string> path);
std::optional<std::string> ssh_config_file();

// ---- options and control sockets

// SipHash-1-3 with both keys zero (the hash behind the socket names).
uint64_t siphash13_zero(std::string_view bytes);
// "cm-" and eight lower-case hexadecimal digits derived from the alias.
std::string ssh_control_name(std::string_view alias);
// The control socket of an alias: in "ssh" under the data folder when that
// path is short enough and holds no white space, else in ".ssh/cloud-cm"
// under the home folder. Pure.
std::filesystem::path ssh_control_path(const std::string& data_dir, const std::string& home, std::string_view alias);
// The control socket path of the alias, its folder created (mode 0700).
std::filesystem::path ensure_ssh_control_dir(std::string_view alias);
// The 20 fixed options, in order.
std::vector<std::string> ssh_base_args(std::string_view alias);
// ssh with the configuration file (when one is set) and the base options;
// callers append their own arguments.
process::Command ssh_command(std::string_view alias);

// ---- the shared connection

struct MasterState {
  bool alive = false;
  uint32_t pid = 0;
};
// Whether the alias's master runs, and its process id; cached 5 seconds.
MasterState ssh_master_check(std::string_view alias);
// The pid of an "ssh -O check" answer ("Master running (pid=N)"), when it
// reads as a number above 1.
std::optional<uint32_t> master_pid_from_check(std::string_view stderr_text);
// Drops the alias's cached check.
void forget_master_check(std::string_view alias);

// The set of aliases whose shared connection carries the host forwarding.
void add_forwarded_host(const std::string& alias);
void remove_forwarded_host(const std::string& alias);
bool is_forwarded_host(const std::string& alias);
// The forwarded host whose master runs with this pid.
std::optional<std::string> host_for_master_pid(uint32_t pid);

// Closes the alias's shared connection ("ssh -O exit") and forgets what is
// kept about it. Does nothing for an invalid alias.
void close_host_master(const std::string& alias);

// Adds a listener called with a host's name when its shared connection is
// closed, so what rides on that connection (the host file service's link)
// lets go of it.
void on_host_connection_closed(std::function<void(const std::string&)> listener);

}  // namespace ondrel
