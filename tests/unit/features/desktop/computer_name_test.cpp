/*
 * Checks the naming of this computer and the platform record, with the records compared as exact
 * JSON text. short_host_name cuts a raw host name down to a single label, while computer_name_from
 * joins up to three optional sources into one name and a list of hosts without repeats. The
 * platform test builds its shells by hand, so it does not depend on those installed.
 */
#include "features/desktop/computer_name.hpp"

#include <gtest/gtest.h>

#include "features/desktop/platform_info.hpp"

using namespace ondrel;

TEST(ComputerName, NamesAndHosts) {
  EXPECT_EQ(short_host_name("build-box.example.com\nmore"), "build-box");
  EXPECT_EQ(short_host_name("  -x  "), std::nullopt);
  EXPECT_EQ(short_host_name(std::string(100, 'h')), std::string(64, 'h'));
  // Split because \x01b would be read as one escape. The control byte is dropped, then the dot
  // ends the name.
  EXPECT_EQ(short_host_name("a\x01"
                            "b.c"),
            "ab");
  EXPECT_EQ(short_host_name(""), std::nullopt);

  // The name keeps the first source; Box and BOX differ in case alone, so one host stays, spelled
  // as first seen.
  auto r = computer_name_from("box", "Box\n", "BOX");
  EXPECT_EQ(r.to_json().dump(), R"({"name":"box","hosts":["Box"]})");
  // The line end, closing dot and .local go, leaving studio, while studio.example.com keeps its
  // domain.
  r = computer_name_from(std::nullopt, "studio.local.\n", "studio.example.com");
  EXPECT_EQ(r.name, std::nullopt);
  EXPECT_EQ(r.hosts, (std::vector<std::string>{"studio", "studio.example.com"}));
  EXPECT_TRUE(computer_name_from(" ", ".local", std::nullopt).hosts.empty());
  EXPECT_EQ(computer_name_from(std::nullopt, std::nullopt, std::nullopt).to_json().dump(),
            R"({"name":null,"hosts":[]})");
}

TEST(PlatformInfo, TheAnswerKeepsItsKeysAndTheirOrder) {
  const std::string head = R"({"os":"linux","arch":")" + std::string(arch_name()) + R"(","fileManager":"Files",)";
  auto wsl = shell_info("wsl.exe");
  wsl.distro = "Debian";
  struct Case {
    ShellInfo shell;
    std::vector<ShellInfo> shells;
    std::string text;
  } cases[] = {
      {shell_info(""),
       {},
       head + R"("shell":{"id":"","path":"","kind":"posix","name":""},"shells":[],"keychain":true})"},
      // The distribution is written for the shells that have one only.
      {shell_info("/bin/zsh"),
       {shell_info("/bin/zsh"), wsl},
       head + R"("shell":{"id":"/bin/zsh","path":"/bin/zsh","kind":"zsh","name":"zsh"},)"
              R"("shells":[{"id":"/bin/zsh","path":"/bin/zsh","kind":"zsh","name":"zsh"},)"
              R"({"id":"wsl.exe","path":"wsl.exe","kind":"wsl","name":"WSL","distro":"Debian"}],"keychain":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_text(platform_info(c.shell, c.shells)), c.text);
}
