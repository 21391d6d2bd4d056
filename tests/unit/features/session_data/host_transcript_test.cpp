// Transcripts of a session on a host, read through the host file service of
// the ssh test server: the local copy grows by the new bytes only, the
// sub-agents are listed there, and an unreachable host answers nothing.
// Any conversation the host holds is read, also one this app never started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/places.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/hostfs/service.hpp"
#include "features/remote/ssh.hpp"
#include "features/session_data/host_copies.hpp"
#include "features/session_data/session_reads.hpp"
#include "features/session_data/subagents.hpp"
#include "features/session_data/transcript.hpp"
#include "support/refused_places.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::session_data {
namespace {

using testing::SshRig;

std::string user_line(const std::string& text) {
  return Json{{"type", "user"}, {"timestamp", "2025-06-01T10:00:00Z"}, {"message", {{"content", text}}}}.dump() + "\n";
}

TEST(HostTranscripts, ReadThroughTheHostFileService) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  ondrel::HostFileService host_files;
  reset_transcript_caches_for_tests();
  const std::string cwd = rig->home() + "/" + rig->scratch() + "/conv";
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000001";
  const std::string folder = rig->home() + "/.claude/projects/" + project_folder_name(cwd);
  rig->host_bash("mkdir -p '" + folder + "/" + id + "/subagents' && printf '%s' '" + user_line("hello host") + "' > '" +
                 folder + "/" + id + ".jsonl' && printf '{\"description\":\"Look\"}' > '" + folder + "/" + id +
                 "/subagents/agent-a1.meta.json' && printf '%s' '" + user_line("sub") + "' > '" + folder + "/" + id +
                 "/subagents/agent-a1.jsonl'");

  // Written there by Claude Code, not started by this app: read all the same.
  EXPECT_TRUE(transcript_exists(host_files, cwd, id, std::string(SshRig::kAlias)));
  EXPECT_FALSE(transcript_exists(host_files, cwd, "0a1b2c3d-ffff", std::string(SshRig::kAlias)));

  auto v = transcript_body(host_files, cwd, id, std::string(SshRig::kAlias));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->items.size(), 1u);
  EXPECT_EQ(v->items[0].text, "hello host");
  auto copy = host_transcript_mirror_path(SshRig::kAlias, cwd, id);
  ASSERT_TRUE(copy);

  // The copy takes only what grew, and the answer follows.
  rig->host_bash("printf '%s' '" + user_line("second") + "' >> '" + folder + "/" + id + ".jsonl'");
  auto grown = transcript_body(host_files, cwd, id, std::string(SshRig::kAlias));
  ASSERT_TRUE(grown);
  ASSERT_EQ(grown->items.size(), 2u);
  EXPECT_NE(grown->stamp, v->stamp);
  EXPECT_EQ(testing::read_text(*copy), user_line("hello host") + user_line("second"));

  // A line still being written waits for its line feed.
  const std::string third = user_line("third");
  const std::string file = folder + "/" + id + ".jsonl";
  rig->host_bash("printf '%s' '" + third.substr(0, 10) + "' >> '" + file + "'");
  ASSERT_TRUE(remote_read_file(host_files, SshRig::kAlias, cwd, id));
  EXPECT_EQ(testing::read_text(*copy), user_line("hello host") + user_line("second"));
  rig->host_bash("printf '%s' '" + third.substr(10) + "' >> '" + file + "'");
  ASSERT_TRUE(remote_read_file(host_files, SshRig::kAlias, cwd, id));
  EXPECT_EQ(testing::read_text(*copy), user_line("hello host") + user_line("second") + third);
  // Beside the mirror: the host offset it reaches and the format marker.
  const std::string stem = copy->substr(0, copy->size() - 6);
  EXPECT_EQ(testing::read_text(stem + ".off"), std::to_string(testing::read_text(*copy).size()));
  EXPECT_EQ(testing::read_text(stem + ".v3"), "");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(*copy).permissions(), std::filesystem::perms(0666 & ~mask));

  // Shrunk below the mirror's offset: fetched again from the start.
  rig->host_bash("printf '%s' '" + user_line("new") + "' > '" + file + "'");
  ASSERT_TRUE(remote_read_file(host_files, SshRig::kAlias, cwd, id));
  EXPECT_EQ(testing::read_text(*copy), user_line("new"));
  // A mirror without the format marker is made again from the start.
  std::filesystem::remove(stem + ".v3");
  testing::write_text(*copy, "{\"old\":1}\n");
  ASSERT_TRUE(remote_read_file(host_files, SshRig::kAlias, cwd, id));
  EXPECT_EQ(testing::read_text(*copy), user_line("new"));
  EXPECT_TRUE(std::filesystem::exists(stem + ".v3"));

  auto agents = list_subagents(host_files, std::string(SshRig::kAlias), cwd, id);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].description, "Look");
  auto sub = read_subagent_transcript(host_files, std::string(SshRig::kAlias), cwd, id, "a1", 400);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->items.at(0).text, "sub");
  // Without a project folder the conversation's folder lies in the root itself.
  EXPECT_EQ(subagents_folder(host_files, std::string(SshRig::kAlias), "", "abc"),
            rig->home() + "/.claude/projects/abc/subagents");

  EXPECT_FALSE(transcript_body(host_files, cwd, "0a1b2c3d-ffff", std::string(SshRig::kAlias)));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(transcript_body(host_files, cwd, id, std::string(SshRig::kRefused)));
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("remote transcript rig-refused: "));
  EXPECT_TRUE(list_subagents(host_files, std::string(SshRig::kRefused), cwd, id).empty());
  // A host that is not reached, with a mirror from an earlier read: the mirror serves.
  const std::filesystem::path kept = std::filesystem::path(remote_data_dir()) / "remote" /
                                     host_cache_component(SshRig::kRefused) / "projects" / project_folder_name(cwd) /
                                     (id + ".jsonl");
  testing::write_text(kept, user_line("kept"));
  auto served = remote_read_file(host_files, SshRig::kRefused, cwd, id);
  ASSERT_TRUE(served && *served);
  EXPECT_EQ(**served, kept.string());
}

// A transcript in a folder that is not the project's own is found by the
// listing, and then kept to while it is there: a later file of that id in
// the project's folder does not replace it.
TEST(HostTranscripts, ATranscriptFoundElsewhereIsKeptTo) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  ondrel::HostFileService host_files;
  const std::string cwd = rig->home() + "/" + rig->scratch() + "/moved";
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000003";
  const std::string projects = rig->home() + "/.claude/projects/";
  const std::string elsewhere = projects + "-somewhere-else/" + id + ".jsonl";
  const std::string own = projects + project_folder_name(cwd) + "/" + id + ".jsonl";
  rig->host_bash("mkdir -p '" + projects + "-somewhere-else' && printf '%s' '" + user_line("first") + "' > '" +
                 elsewhere + "'");
  auto copy = remote_read_file(host_files, SshRig::kAlias, cwd, id);
  ASSERT_TRUE(copy && *copy) << (copy ? "none" : copy.error());
  EXPECT_EQ(testing::read_text(**copy), user_line("first"));

  rig->host_bash("mkdir -p '" + projects + project_folder_name(cwd) + "' && printf '%s' '" + user_line("other") +
                 "' > '" + own + "' && printf '%s' '" + user_line("second") + "' >> '" + elsewhere + "'");
  ASSERT_TRUE(remote_read_file(host_files, SshRig::kAlias, cwd, id));
  EXPECT_EQ(testing::read_text(**copy), user_line("first") + user_line("second"));

  // Gone from there: the project's own folder is looked at again.
  rig->host_bash("rm -f '" + elsewhere + "'");
  ASSERT_TRUE(remote_read_file(host_files, SshRig::kAlias, cwd, id));
  EXPECT_EQ(testing::read_text(**copy), user_line("other"));
}

// A host session's touched files are its mirrored transcript's tool uses.
TEST(HostTranscripts, TouchedFilesOfAHostSessionAreItsTranscripts) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  ondrel::HostFileService host_files;
  reset_transcript_caches_for_tests();
  const std::string cwd = rig->home() + "/" + rig->scratch() + "/touch";
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000002";
  const std::string folder = rig->home() + "/.claude/projects/" + project_folder_name(cwd);
  auto edit = [](const char* ts, const std::string& file) {
    return Json{{"type", "assistant"},
                {"timestamp", ts},
                {"message",
                 {{"content",
                   Json::array({Json{{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", file}}}}})}}}}
               .dump() +
           "\n";
  };
  rig->host_bash("mkdir -p '" + folder + "/" + id + "/subagents' && printf '%s' '" + edit("t1", cwd + "/main.txt") +
                 "' > '" + folder + "/" + id + ".jsonl' && printf '%s' '" + edit("t2", cwd + "/by-agent.txt") +
                 "' > '" + folder + "/" + id + "/subagents/agent-b2.jsonl' && printf '{}' > '" + folder + "/" + id +
                 "/subagents/agent-b2.meta.json'");
  auto out = touched_files_for(host_files, {{"k", cwd, id}}, {{"k", std::string(SshRig::kAlias)}});
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::string> paths;
  for (const auto& f : out[0].second) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{cwd + "/main.txt"}));
  // An unreachable host answers no files for its session.
  auto none = touched_files_for(host_files, {{"k", cwd, id}}, {{"k", std::string(SshRig::kRefused)}});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].second.empty());
}

TEST(HostTranscripts, TailCopiesFetchOnlyWhatGrew) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  ondrel::HostFileService host_files;
  const std::string host = SshRig::kAlias;
  const std::string file = rig->home() + "/" + rig->scratch() + "/tail/t.jsonl";
  auto put = [&](const std::string& text, const char* how) {
    rig->host_bash("mkdir -p '" + rig->home() + "/" + rig->scratch() + "/tail' && printf '%s' '" + text + "' " + how +
                   " '" + file + "'");
  };
  EXPECT_EQ(tail_host_file(host_files, std::nullopt, "/no/such/file"), "/no/such/file");

  put("0123456789", ">");
  auto copy = tail_host_file(host_files, host, file);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, tail_copy_path(host, file));
  EXPECT_TRUE(copy->starts_with(tail_root() + "/rig/tail/"));
  EXPECT_EQ(testing::read_text(*copy), "0123456789");

  put("abcdefghijklmno", ">>");
  ASSERT_TRUE(tail_host_file(host_files, host, file));
  EXPECT_EQ(testing::read_text(*copy), "0123456789abcdefghijklmno");
  ASSERT_TRUE(tail_host_file(host_files, host, file));  // unchanged: nothing added
  EXPECT_EQ(testing::read_text(*copy), "0123456789abcdefghijklmno");

  put("wxyz", ">");  // replaced by a shorter file
  ASSERT_TRUE(tail_host_file(host_files, host, file));
  EXPECT_EQ(testing::read_text(*copy), "wxyz");
  put("a rewritten, longer file", ">");  // rewritten: the old prefix no longer matches
  ASSERT_TRUE(tail_host_file(host_files, host, file));
  EXPECT_EQ(testing::read_text(*copy), "a rewritten, longer file");

  // Another spelling of the path is another copy.
  const std::string doubled = rig->home() + "/" + rig->scratch() + "//tail/t.jsonl";
  auto other = tail_host_file(host_files, host, doubled);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *copy);
  auto missing = tail_host_file(host_files, host, file + ".gone");
  EXPECT_FALSE(missing);

  // Unreachable: the last copy answers, and without one the reason.
  const std::string refused = SshRig::kRefused;
  auto no_copy = tail_host_file(host_files, refused, file);
  ASSERT_FALSE(no_copy);
  EXPECT_TRUE(no_copy.error().sentence.starts_with("offline:")) << no_copy.error();
  testing::write_text(tail_copy_path(refused, file), "stale");
  EXPECT_EQ(tail_host_file(host_files, refused, file), tail_copy_path(refused, file));
  // A host name never leaves the tail folder.
  EXPECT_TRUE(tail_copy_path("..", "/x").starts_with(tail_root() + "/%2E./tail/"));
}

// A first mirror of a transcript above 16 MiB holds the whole lines of its
// last 16 MiB; what grows after is appended by whole lines.
TEST(HostTranscripts, ALargeTranscriptIsMirroredFromItsLastSixteenMiB) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  ondrel::HostFileService host_files;
  const std::string cwd = rig->home() + "/" + rig->scratch() + "/big";
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000004";
  const std::string file = rig->home() + "/.claude/projects/" + project_folder_name(cwd) + "/" + id + ".jsonl";
  // Lines of 50 bytes; 20 MiB ends inside a line.
  rig->host_bash("mkdir -p \"$(dirname '" + file +
                 "')\" && yes 0123456789012345678901234567890123456789012345678 | "
                 "head -c 20971520 > '" +
                 file + "'");
  auto got = remote_read_file(host_files, SshRig::kAlias, cwd, id);
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error());
  const std::string local = **got;
  const std::string off = local.substr(0, local.size() - 6) + ".off";
  // From 4 MiB, less the partial line there, to the last line feed.
  const std::string copy = testing::read_text(local);
  EXPECT_EQ(copy.size(), 20971500u - 4194350u);
  EXPECT_TRUE(copy.starts_with("0123456789"));
  EXPECT_TRUE(copy.ends_with("45678\n"));
  EXPECT_EQ(testing::read_text(off), "20971500");
  rig->host_bash("printf '\\n' >> '" + file + "'");
  ASSERT_TRUE(remote_read_file(host_files, SshRig::kAlias, cwd, id));
  EXPECT_EQ(testing::read_text(local).size(), 20971500u - 4194350u + 21u);
  EXPECT_EQ(testing::read_text(off), "20971521");
}

// A tail or mirror folder the system will not make keeps the system's
// sentence (the tail copy with its code); no host is asked.
TEST(HostTranscripts, ATailFolderTheSystemRefusesCarriesItsCode) {
  HostFileService host_files;
  testing::Sandbox s;
  const std::string before = remote_data_dir();
  struct Case {
    std::filesystem::path data;
    Failure failure;
  };
  std::vector<Case> cases = {{testing::folder_never_there(), {ErrorCode::missing, "No such file or directory"}}};
  if (auto shut = testing::folder_not_writable(s))
    cases.push_back({*shut, {ErrorCode::permission_denied, "Permission denied"}});
  for (const auto& c : cases) {
    set_remote_data_dir(c.data);
    auto copy = tail_host_file(host_files, std::string(SshRig::kRefused), "/x/t.jsonl");
    ASSERT_FALSE(copy) << c.data;
    EXPECT_EQ(copy.error(), c.failure) << c.data;
    // A transcript mirror's folder is made before the host is asked.
    auto mirror = remote_read_file(host_files, SshRig::kRefused, "/w", "0a1b2c3d");
    ASSERT_FALSE(mirror) << c.data;
    EXPECT_EQ(mirror.error(), c.failure.sentence) << c.data;
  }
  set_remote_data_dir(before);
}

}  // namespace
}  // namespace ondrel::session_data
