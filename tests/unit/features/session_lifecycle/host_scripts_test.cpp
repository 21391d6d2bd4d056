// The values every lifecycle script is given: the place check, the cleaned
// session id and the process id lists.
#include "features/session_lifecycle/host_scripts.hpp"

#include <gtest/gtest.h>

namespace ondrel::lifecycle {
namespace {

// Checks how a folder, host, session id and process ids become values for a shell script, and how
// a script's answer is read back. A place must pass check_place, which gives either the checked
// place or kInvalidPlace. The value functions return shell words with their quotes already on, so
// a script takes them in without quoting them again. The last two tests cover the way back:
// run_local_bash gives the output or an error, and answer_lines splits such text.
TEST(HostScripts, ThePlaceCheckRefusesBadHostsAndHostFolders) {
  struct Case {
    std::optional<std::string> host;
    std::string folder;
    bool ok;
    std::optional<std::string> remote;
  };
  // No host, an empty one and exactly "local" give no remote, and then any folder passes. "Local"
  // counts as a remote name, so case matters. A host of 128 characters passes and one of 129
  // fails.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "anything at all", true, std::nullopt},
           {"", "x", true, std::nullopt},
           {"local", "x", true, std::nullopt},
           {"Local", "~/src/a", true, "Local"},
           {"box", "~/src/a b", true, "box"},
           {"box", "~/elsewhere", false, std::nullopt},
           {"box", "~/src/../x", false, std::nullopt},
           {std::string(128, 'h'), "/home/u/src/a", true, std::string(128, 'h')},
           {std::string(129, 'h'), "/home/u/src/a", false, std::nullopt},
           {"-oProxyCommand=x", "~/src/a", false, std::nullopt},
           {"a b", "~/src/a", false, std::nullopt},
       }) {
    auto place = check_place(c.folder, c.host);
    ASSERT_EQ(place.has_value(), c.ok) << c.host.value_or("(none)") << " " << c.folder;
    if (place) EXPECT_EQ(place->host, c.remote);
    else EXPECT_EQ(place.error(), kInvalidPlace);
  }
}

TEST(HostScripts, SessionIdsAndProcessListsGoInQuoted) {
  // The literal is split because a hex escape takes in all hex digits after it: \x7f followed by c
  // would read as one escape. Newline, DEL and the two-byte U+0085 are dropped.
  EXPECT_EQ(clean_session_id("a\nb\x7f"
                             "c\xc2\x85"
                             "d"),
            "abcd");
  EXPECT_EQ(clean_session_id(std::string(200, 'x')), std::string(120, 'x'));
  EXPECT_EQ(session_id_value("it's"), "'it'\\''s'");
  EXPECT_EQ(session_id_value("\n\t"), "''");
  // With a space on both sides of an id, a search for " 34 " cannot hit 345. The empty list keeps
  // one space.
  EXPECT_EQ(pid_list_value({12, 345}), "' 12 345 '");
  EXPECT_EQ(pid_list_value({}), "' '");
  // The remote folder is a reference to the shell variable d0, in double quotes so that it expands
  // without being split.
  EXPECT_EQ(folder_value({"box", "~/src/a"}), "\"$d0\"");
  EXPECT_EQ(folder_value({std::nullopt, "/a b"}), "'/a b'");
}

TEST(HostScripts, AnswersSplitIntoLines) {
  EXPECT_EQ(answer_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_TRUE(answer_lines("").empty());
}

// The standard output alone, whatever the exit status; an output cut at
// the cap is no answer, so a marker after it is never missed silently.
TEST(HostScripts, LocalBashAnswersItsWholeOutputOrNothing) {
  struct Case {
    const char* script;
    std::expected<std::string, std::string> answer;
  };
  // Byte 377 octal is not valid UTF-8 and turns into U+FFFD. 17825792 bytes are 17 MiB, one more
  // than the cap.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 1", "out\n"},
      {"printf 'a\\377b'", "a\uFFFDb"},
      {"head -c 17825792 /dev/zero | tr '\\0' x; echo; echo @@dropped",
       std::unexpected("bash: the script wrote more than 16 MiB")},
  };
  for (const auto& c : cases) EXPECT_EQ(run_local_bash(c.script), c.answer) << c.script;
}

}  // namespace
}  // namespace ondrel::lifecycle
