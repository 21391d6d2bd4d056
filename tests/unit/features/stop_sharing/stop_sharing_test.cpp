// Stopping sharing: the folder check before anything is sent, the launch
// key header, and every answer form read from the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "features/companion/client/launch_key.hpp"
#include "features/companion/client/service.hpp"
#include "features/stop_sharing/unlink.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel {
namespace {

const Json kUnlinkRoute = Json::parse(R"([{"kind":"cloud.unlink","method":"POST","path":"/v1/local/cloud/unlink"}])");

TEST(StopSharing, BadFoldersSendNothingAndTheKeyHeaderArrives) {
  testing::StandinWorld w;
  set_service_data_folder(w.app);
  w.scenario({{"routes", kUnlinkRoute}});
  // Every bad folder gives this same answer, without a word on which rule it broke.
  const Json invalid = {{"ok", false}, {"code", "invalid_root"}};
  // The long path has 4097 bytes with its slash, one more than the longest accepted, which is sent
  // further down. The others are empty, relative, or hold a control character.
  for (const std::string& bad :
       {std::string(), std::string("rel/x"), "/" + std::string(4096, 'a'), std::string("/a\nb"), std::string("/a\tb")})
    EXPECT_EQ(unlink_project(bad), invalid) << bad.size();
  EXPECT_EQ(w.requests("POST", "/v1/local/cloud/unlink"), 0u);

  // The header goes only with a key made at start: a run that has none
  // sends none, even once the companion's data folder is there to take one.
  auto sent_key = [&](const std::string& folder) -> std::optional<std::string> {
    // Three outcomes are kept apart: nothing when no request for this folder was logged, an empty
    // string when one came without the header, and otherwise the header's value. The last matching
    // request wins.
    std::optional<std::string> key;
    for (const auto& e : w.log())
      if (e.value("path", "") == "/v1/local/cloud/unlink" && e["body"] == Json({{"project_root", folder}}))
        key = e["headers"].contains("x-ondrel-app-key") ? e["headers"].value("x-ondrel-app-key", "") : "";
    return key;
  };
  forget_launch_key();
  ASSERT_TRUE(std::filesystem::is_directory(w.data));
  unlink_project("/without/key");
  // The empty string shows that the request did arrive, just without a key; a missing request
  // would not compare equal.
  EXPECT_EQ(sent_key("/without/key"), "");
  EXPECT_FALSE(launch_key());

  std::filesystem::create_directories(w.root / "companion");  // the key goes only into a data folder that is there
  make_launch_key(w.root / "companion");
  ASSERT_TRUE(launch_key());
  // A slash and 4095 letters make 4096 bytes, the longest path that is accepted.
  const std::string exact = "/" + std::string(4095, 'a');
  Json done = unlink_project(exact);
  EXPECT_EQ(done, Json::parse(R"({"ok":true,"removed":"link","vault":"team/vault","drafts_dropped":0,
                                  "link_file":"removed","link_file_reason":null})"));
  EXPECT_EQ(sent_key(exact), launch_key());
  // The key is held for the whole process, so it is taken away again before other tests run.
  remove_launch_key(w.root / "companion");

  w.scenario({{"routes", Json::array()}});
  // The routes read earlier are cached. Without the reset the old unlink route would still be
  // used, and the data folder has to be named again afterwards.
  reset_service_state_for_tests();
  set_service_data_folder(w.app);
  EXPECT_EQ(unlink_project("/p"), Json({{"ok", false}, {"code", "not_offered"}}));
}

TEST(StopSharing, ReadsEveryAnswerForm) {
  struct Case {
    const char* name;
    ServiceReply reply;
    const char* expected;
  };
  auto answered = [](const char* text, bool ok = true) { return ServiceReply::answered({text, ok}); };
  // A body that claims success under a failing status is contradictory, so the outcome is reported
  // as unknown. Fields of the wrong kind or with unlisted values become null instead of spoiling
  // the answer: an error of 7, a draft count of -1, a link file that was "moved". Text is trimmed
  // and its line breaks are dropped, and a vault given as an object is shown by its name.
  const Case cases[] = {
      {"empty body", answered(""), R"({"ok":false,"code":"internal","unknown":true})"},
      {"not json", answered("<b>"), R"({"ok":false,"code":"internal","unknown":true})"},
      {"success with a failing status", answered(R"({"ok":true,"removed":"link"})", false),
       R"({"ok":false,"code":"internal","unknown":true})"},
      {"shared from main",
       answered(R"({"ok":false,"code":"shared_from_main","main_root":" /main\n","error":7})", false),
       R"({"ok":false,"code":"shared_from_main","error":null,"main_root":"/main"})"},
      {"error without code", answered(R"({"ok":false,"error":"Broke\nhere."})", false),
       R"({"ok":false,"code":"internal","error":"Brokehere."})"},
      {"moved link file",
       answered(R"({"ok":true,"removed":"link","link_file":"moved","drafts_dropped":2,"vault":{"name":"v"}})"),
       R"({"ok":true,"removed":"link","vault":"v","drafts_dropped":2,"link_file":null,"link_file_reason":null})"},
      {"kept",
       answered(R"({"ok":true,"removed":"none","link_file":"kept","link_file_reason":"symlink","drafts_dropped":-1})"),
       R"({"ok":true,"removed":"none","vault":null,"drafts_dropped":null,"link_file":"kept","link_file_reason":"symlink"})"},
      {"failure text", ServiceReply::failed("the Ondrel service answered 500\n"),
       R"({"ok":false,"unknown":true,"reason":"the Ondrel service answered 500"})"},
      {"nothing", ServiceReply::none(), R"({"ok":false,"code":"not_offered"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_unlink_reply(c.reply), Json::parse(c.expected)) << c.name;
}

}  // namespace
}  // namespace ondrel
