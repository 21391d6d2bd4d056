#include "features/remote/machine_hosts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace {

TEST(HostRegistry, SshConfigHostNames) {
  EXPECT_EQ(ssh_config_host_names("Host a b*\n  HostName x\nhost=c !d  \"e.f\" # note\nHOST\tg\nHostName h\n"
                                  "Match host i\nHost a\n"),
            (std::vector<std::string>{"a", "c", "e.f", "g"}));
}

}  // namespace
}  // namespace ondrel
