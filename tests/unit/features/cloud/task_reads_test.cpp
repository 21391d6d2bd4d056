/*
 * Exercises a keyed cache in front of slow cloud reads, where the caller hands in the fetch and
 * the cache decides whether to run it. Readers of one key share a running fetch, and an answer is
 * served until its age reaches the window the reader asked for. A change to a project marks its
 * entries so that the next read fetches again, while some failures are covered by the last good
 * answer. Entries also belong to an account generation, and an answer fetched across a change of
 * account is not kept. The fetch counter is the main evidence: it rises when the cache was not
 * enough.
 */
#include "features/cloud/task_reads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "features/cloud/account_scope.hpp"
#include "features/cloud/status_view.hpp"
#include "support/fake_clock.hpp"

namespace ondrel {
namespace {

using std::chrono::seconds;

// The number tells one successful answer from another, so a test can see which fetch an answer
// came from.
Json good(int n) { return Json{{"ok", true}, {"tasks", Json::array()}, {"n", n}}; }

// The cache is shared by the whole process, so it is emptied on both sides of a test and no entry
// leaks into the next one.
struct Reads {
  Reads() { reset_cloud_reads(); }
  ~Reads() { reset_cloud_reads(); }
  // One read that counts its fetches and answers `next`.
  Json read(const std::string& key, seconds fresh = seconds(60)) {
    auto got = cached_cloud_read(
        key, fresh,
        [&] {
          ++fetches;
          return next;
        },
        clock.now());
    // An empty result means the account changed during the fetch; it becomes a plain string here,
    // which equals none of the object answers.
    return got ? *got : Json("account changed");
  }
  void age(seconds by) { clock.advance(by); }
  testing::FakeClock clock;
  std::atomic<int> fetches{0};
  Json next = good(1);
};

TEST(CloudTaskReads, OneFetchForTwoReadersAndMarksPerPlace) {
  Reads r;
  const std::string key = task_list_key(std::nullopt, "/p");
  std::latch started(1), release(1);
  // The first fetch reports that it has begun and then blocks on release, which holds it open
  // while the second reader arrives.
  auto slow = [&] {
    ++r.fetches;
    started.count_down();
    release.wait();
    return good(7);
  };
  auto a = std::async(std::launch::async, [&] { return cached_cloud_read(key, seconds(60), slow); });
  started.wait();
  auto b = std::async(std::launch::async, [&] { return cached_cloud_read(key, seconds(60), slow); });
  // Gives the second reader time to meet the running fetch. If it came after the release it would
  // find a fresh entry, and the test would still pass without covering the shared fetch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.count_down();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(r.fetches.load(), 1);

  // A change marks the list and every single task of the place; a host's
  // reads of the same path are another place.
  const std::string show = task_show_key(std::nullopt, "/p", 7);
  const std::string host_list = task_list_key(std::string("h"), "/p");
  r.read(show);
  r.read(host_list);
  int before = r.fetches.load();
  // The list and the single task of /p are fetched again, which makes two; the host's list is
  // still served from its entry.
  forget_project_tasks("/p");
  r.read(key);
  r.read(show);
  r.read(host_list);
  EXPECT_EQ(r.fetches.load(), before + 2);
}

TEST(CloudTaskReads, AChangeDropsThePlacesCloudStatusOnly) {
  drop_cloud_status_cache();
  const uint64_t gen = account_generation();
  for (const auto& [host, folder] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "/p"}, {std::string("h"), "/p"}, {std::nullopt, "/other"}})
    ASSERT_TRUE(cache_store_if_current(cloud_status_cache(), gen, status_cache_key(host, folder), Json{{"ok", true}}));
  forget_project_tasks("/p");
  // The key of a local folder is the folder itself, while a host's folder has a key of its own.
  // That is why the same path can be dropped for one and kept for the other.
  EXPECT_FALSE(cloud_status_cache_get("/p"));
  EXPECT_TRUE(cloud_status_cache_get(status_cache_key(std::string("h"), "/p")));
  EXPECT_TRUE(cloud_status_cache_get("/other"));
  forget_host_project_tasks("h", "/p");
  EXPECT_FALSE(cloud_status_cache_get(status_cache_key(std::string("h"), "/p")));
  drop_cloud_status_cache();
}

TEST(CloudTaskReads, FreshnessWindowsInWholeSeconds) {
  Reads r;
  const std::string key = task_list_key(std::nullopt, "/fresh");
  r.read(key);
  r.age(seconds(14));
  r.read(key, seconds(15));  // forced, still within 15 s
  EXPECT_EQ(r.fetches.load(), 1);
  // The age is now 14 + 1 = 15 s, and an age equal to the window is already too old. The read
  // served at 14 s did not renew the entry. The same edge shows below with the default window:
  // served at 59 s, fetched at 60 s.
  r.age(seconds(1));
  r.read(key, seconds(15));
  EXPECT_EQ(r.fetches.load(), 2);
  r.age(seconds(59));
  r.read(key);
  EXPECT_EQ(r.fetches.load(), 2);
  r.age(seconds(1));
  r.read(key);
  EXPECT_EQ(r.fetches.load(), 3);
}

TEST(CloudTaskReads, PassingFailuresAnswerTheKeptListMarkedStale) {
  Reads r;
  const std::string key = task_list_key(std::nullopt, "/stale");
  // The answer carries a member named stale of its own, to show that the marker replaces it
  // instead of merging with it.
  r.next = Json{{"ok", true}, {"tasks", Json::array({1})}, {"stale", {{"own", true}}}};
  r.read(key);
  r.age(seconds(70));
  struct Case {
    Json failed;
    Json stale;  // null: the failure itself is answered
  };
  // A missing code, or one that is not a string such as 5, is reported as "unavailable", and a
  // missing error gets a default sentence. "forbidden" is a real refusal, so the kept list must
  // not hide it.
  const Case cases[] = {
      {{{"ok", false}, {"code", "rate_limited"}, {"error", "slow down"}},
       {{"age_s", 70}, {"code", "rate_limited"}, {"error", "slow down"}}},
      {{{"ok", false}}, {{"age_s", 70}, {"code", "unavailable"}, {"error", "Ondrel could not answer."}}},
      {{{"ok", false}, {"code", 5}, {"error", "x"}}, {{"age_s", 70}, {"code", "unavailable"}, {"error", "x"}}},
      {{{"ok", false}, {"code", "forbidden"}, {"error", "no"}}, nullptr},
  };
  // The clock stands still through the loop, and age_s stays 70 each time: a failed fetch does not
  // renew the kept list's age.
  for (const auto& c : cases) {
    r.next = c.failed;
    Json got = r.read(key, seconds(15));
    if (c.stale.is_null()) {
      EXPECT_EQ(got, c.failed);
    } else {
      EXPECT_EQ(got["ok"], true) << c.failed.dump();
      EXPECT_EQ(got["tasks"], Json::array({1}));
      EXPECT_EQ(got["stale"], c.stale) << c.failed.dump();
    }
  }
  // A kept list a day old no longer stands in.
  r.age(seconds(86400));
  r.next = Json{{"ok", false}, {"code", "offline"}, {"error", "gone"}};
  EXPECT_EQ(r.read(key), r.next);
}

TEST(CloudTaskReads, AMarkDuringAFetchKeepsTheEntryMarked) {
  Reads r;
  const std::string show = task_show_key(std::nullopt, "/q", 7);
  Json got = *cached_cloud_read(show, seconds(15), [&] {
    ++r.fetches;
    forget_project_tasks("/q");  // another change lands while this one reads
    return good(1);
  });
  EXPECT_EQ(got, good(1));
  r.next = good(2);
  // The first answer went to its caller, but the mark set during its fetch survived, so this read
  // fetches good(2). The read after it is served from the entry, which leaves the count at 2.
  EXPECT_EQ(r.read(show, seconds(15)), good(2));
  EXPECT_EQ(r.read(show, seconds(15)), good(2));
  EXPECT_EQ(r.fetches.load(), 2);
}

TEST(CloudTaskReads, AnAccountChangeDuringAFetchKeepsNothing) {
  Reads r;
  reset_account_scope_for_tests();
  const std::string key = task_list_key(std::nullopt, "/acct");
  auto got = cached_cloud_read(key, seconds(60), [&] {
    ++r.fetches;
    reset_account_scope_for_tests();  // moves the generation
    return good(1);
  });
  // The caller gets nothing and no entry is filled, so the next read of the same key has to fetch.
  EXPECT_FALSE(got.has_value());
  r.read(key);
  EXPECT_EQ(r.fetches.load(), 2);
  // The ended account's entries lose their answers.
  uint64_t g = account_generation();
  reset_cloud_reads(g);
  r.read(key);
  EXPECT_EQ(r.fetches.load(), 3);
}

TEST(CloudTaskReads, TheEndedAccountsEntriesStayButLoseTheirAnswers) {
  Reads r;
  reset_account_scope_for_tests();
  const uint64_t ended = account_generation();
  const std::string list = task_list_key(std::nullopt, "/acct"), show = task_show_key(std::nullopt, "/acct", 3);
  const std::string other = task_show_key(std::nullopt, "/acct", 4);
  r.read(list);
  r.read(show);
  reset_account_scope_for_tests();
  r.read(other);  // read under the next account: kept
  ASSERT_EQ(cloud_read_entries_for_tests(), 3u);
  // Only the generation passed in is emptied. The two reads made under it are fetched again below,
  // while the one made after the move is served.
  reset_cloud_reads(ended);
  EXPECT_EQ(cloud_read_entries_for_tests(), 3u);  // emptied, not removed: lists and details alike
  const int before = r.fetches.load();
  r.read(other);
  EXPECT_EQ(r.fetches.load(), before);  // the next account's details are still served
  r.read(list);
  r.read(show);
  EXPECT_EQ(r.fetches.load(), before + 2);  // the ended account's list and details lost their answers
}

TEST(CloudTaskReads, TheMapKeepsItsLeastRecentlyUsedEntriesOut) {
  Reads r;
  const std::string first = task_list_key(std::nullopt, "/k0");
  for (int i = 0; i < 600; ++i) r.read(task_list_key(std::nullopt, "/k" + std::to_string(i)));
  // 600 different keys leave 513 entries, so 87 were put out. The checks below take the two ends:
  // /k599, read last, is still there, and /k0, read first, is gone.
  EXPECT_EQ(cloud_read_entries_for_tests(), 513u);
  const int before = r.fetches.load();
  r.read(task_list_key(std::nullopt, "/k599"));  // recent: still served
  EXPECT_EQ(r.fetches.load(), before);
  r.read(first);  // evicted long ago: fetched again
  EXPECT_EQ(r.fetches.load(), before + 1);
}

}  // namespace
}  // namespace ondrel
