// Small state files of the remote code in the data folder: remote-hosted.txt
// (hosts that carry this application's forwarded socket) and the first-start
// seeding of remote-hosts.json for a computer that already used the build host.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

// Valid aliases of the text, one a line, trimmed, in order.
std::vector<std::string> parse_remote_hosted(std::string_view text);
// remote-hosted.txt of the data folder; empty when none.
std::vector<std::string> read_remote_hosted(const std::filesystem::path& data_dir);
// Makes sure the alias is (listed) or is not in the list; writes only on a
// change.
void update_remote_hosted(const std::filesystem::path& data_dir, const std::string& alias, bool listed);

// The built-in build host: a setting whose name gives its alias
// ("<name>-vevu") and label ("<name>-tamber").
void set_build_host_name(std::string name);
std::string build_host_alias();
std::string build_host_label();

// At the first start (no remote-hosts.json yet) on a computer that already
// used the build host, writes a registry with it as the default. True when
// it wrote the file.
bool seed_remote_hosts(const std::filesystem::path& data_dir, const std::string& home);

}  // namespace ondrel
