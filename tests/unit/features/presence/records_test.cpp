// Reading presence documents into records, merging machines' lists and the
// order of the merged list.
#include "features/presence/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ondrel {
namespace {

Json entry(Json extra) {
  Json e = {{"worker_id", "wkr_1"}, {"state", "active"}, {"last_seen", "2025-01-01T09:00:00Z"}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

TEST(PresenceRecords, LastSeenTexts) {
  const int64_t nine = *parse_last_seen_millis("2025-01-01T09:00:00Z");
  EXPECT_EQ(nine, 1735722000000);
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"2025-01-01 10:00:00.5+01:00", nine + 500},
      {"2025-01-01T09:00:00.5004Z", nine + 500},
      {"2025-01-01t09:00:00.123z", nine + 123},
      {"2025-01-01T09:00:00-00:30", nine + 1800000},
      {"2024-04-31T00:00:00Z", *parse_last_seen_millis("2024-05-01T00:00:00Z")},
      {"1969-12-31T23:59:59Z", -1000},
      {"2025-01-01T10:00:00", std::nullopt},
      {"2025-01-01T10:00:00Z trailing", std::nullopt},
      {"2025-01-01T10:00:00.Z", std::nullopt},
      {"2025-13-01T10:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T10:00:00+0100", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_last_seen_millis(c.text), c.want) << c.text;
}

TEST(PresenceRecords, MachineNames) {
  EXPECT_EQ(short_machine_name("ws12.lan."), "ws12");
  EXPECT_EQ(short_machine_name("10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(short_machine_name("fe80::1"), "fe80::1");
  EXPECT_EQ(short_machine_name("Anna's laptop.local"), "Anna's laptop.local");
  EXPECT_EQ(short_machine_name("Anna\u00a0box.local"), "Anna\u00a0box.local");
  EXPECT_EQ(short_machine_name("\u2003ws12.lan\u00a0"), "ws12");
  EXPECT_EQ(short_machine_name(".hidden.box"), ".hidden.box");
}

TEST(PresenceRecords, OneEntry) {
  auto r = read_presence_record(entry({{"kind", " person "},
                                       {"name", "Ada"},
                                       {"instance", {{"name", "build.box"}}},
                                       {"project", {{"vault", "v1"}}},
                                       {"role", ""},
                                       {"working_on", "line\none\x7f"}}));
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"worker_id", "kind", "name", "display_name", "session_name", "role", "state",
                                      "address", "instance", "vault", "person", "machine", "working_on", "last_seen"}));
  EXPECT_EQ((*r)["kind"], "person");
  EXPECT_EQ((*r)["display_name"], "Ada");
  EXPECT_EQ((*r)["role"], nullptr);
  EXPECT_EQ((*r)["instance"], "build.box");
  EXPECT_EQ((*r)["machine"], "build");
  EXPECT_EQ((*r)["vault"], "v1");
  EXPECT_EQ((*r)["working_on"], "lineone");
  EXPECT_EQ((*r)["last_seen"], 1735722000000);

  EXPECT_EQ((*read_presence_record(entry({{"kind", "Person"}, {"machine_name", "ws12.lan."}})))["kind"], "agent");
  EXPECT_EQ((*read_presence_record(entry({{"machine_name", "ws12.lan."}})))["machine"], "ws12");
  auto bare = read_presence_record(entry({{"worker_id", "   "}, {"display_name", 5}}));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["worker_id"], "");
  EXPECT_EQ((*bare)["display_name"], nullptr);
  EXPECT_EQ((*read_presence_record(entry({{"name", std::string(300, 'x')}})))["name"], std::string(128, 'x'));

  EXPECT_FALSE(read_presence_record(entry({{"state", ""}})));
  EXPECT_FALSE(read_presence_record(entry({{"state", nullptr}})));
  EXPECT_FALSE(read_presence_record(entry({{"last_seen", "2025-01-01T10:00:00"}})));
  EXPECT_FALSE(read_presence_record(entry({{"worker_id", 7}})));
}

TEST(PresenceRecords, Documents) {
  auto err = read_presence_doc({{"kind", "error"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(json::dump(*err), R"({"ok":true,"workers":[],"reason":"Ondrel reported an error"})");
  EXPECT_EQ((*read_presence_doc({{"kind", "error"}, {"error", {{"message", ""}}}}))["reason"], "");
  EXPECT_FALSE(read_presence_doc({{"kind", "cloud.presence"}, {"workers", Json::object()}}));
  EXPECT_FALSE(read_presence_doc({{"kind", "cloud.members"}, {"workers", Json::array()}}));
  auto ok = read_presence_doc(
      {{"kind", "cloud.presence"},
       {"workers", {entry({{"worker_id", "b"}}), Json{{"x", 1}}, entry({{"worker_id", "a"}})}}});
  ASSERT_TRUE(ok);
  ASSERT_EQ((*ok)["workers"].size(), 2u);
  EXPECT_EQ((*ok)["workers"][0]["worker_id"], "b");
  EXPECT_EQ((*ok)["reason"], nullptr);
}

Json rec(const std::string& id, Json seen, Json display = nullptr) {
  return Json{{"worker_id", id}, {"display_name", display}, {"last_seen", seen}};
}

TEST(PresenceRecords, MergeAndOrder) {
  Json list = Json::array({rec("w1", 100), rec("w2", 50, "two")});
  merge_host_workers(list, Json::array({rec("w1", 100, "named"), rec("w2", 40, "old"), rec("w3", 1)}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["display_name"], "named");
  EXPECT_EQ(list[1]["display_name"], "two");
  merge_host_workers(list, Json::array({rec("w1", 90, "older"), rec("w2", 60)}));
  EXPECT_EQ(list[0]["display_name"], "named");
  EXPECT_EQ(list[1]["last_seen"], 60);

  std::vector<Json> v = {rec("b", 5), rec("d", nullptr), rec("a", 5), rec("c", 9)};
  std::stable_sort(v.begin(), v.end(), presence_order);
  std::string order;
  for (auto& r : v) order += r["worker_id"].get<std::string>();
  EXPECT_EQ(order, "cabd");
}

}  // namespace
}  // namespace ondrel
