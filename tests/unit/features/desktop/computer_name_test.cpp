#include "features/desktop/computer_name.hpp"

#include <gtest/gtest.h>

using namespace ondrel;

TEST(ComputerName, NamesAndHosts) {
  EXPECT_EQ(short_host_name("build-box.example.com\nmore"), "build-box");
  EXPECT_EQ(short_host_name("  -x  "), std::nullopt);
  EXPECT_EQ(short_host_name(std::string(100, 'h')), std::string(64, 'h'));
  EXPECT_EQ(short_host_name("a\x01"
                            "b.c"),
            "ab");
  EXPECT_EQ(short_host_name(""), std::nullopt);

  auto r = computer_name_from("box", "Box\n", "BOX");
  EXPECT_EQ(r.to_json().dump(), R"({"name":"box","hosts":["Box"]})");
  r = computer_name_from(std::nullopt, "studio.local.\n", "studio.example.com");
  EXPECT_EQ(r.name, std::nullopt);
  EXPECT_EQ(r.hosts, (std::vector<std::string>{"studio", "studio.example.com"}));
  EXPECT_TRUE(computer_name_from(" ", ".local", std::nullopt).hosts.empty());
  EXPECT_EQ(computer_name_from(std::nullopt, std::nullopt, std::nullopt).to_json().dump(),
            R"({"name":null,"hosts":[]})");
}
