/*
 * Passes the two start-up steps on to the ssh and host-list code; whether a list was written is
 * dropped.
 */
#include "features/remote/start.hpp"

#include "features/remote/ssh.hpp"
#include "features/remote/state_files.hpp"

namespace ondrel::remote {

void record_data_folder(const std::filesystem::path& data) { set_remote_data_dir(data); }

void start(const std::filesystem::path& data, const std::string& home) { seed_remote_hosts(data, home); }

}  // namespace ondrel::remote
