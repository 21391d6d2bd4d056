/*
 * Drives a CallerRegistry directly through the life of sessions, their tokens, the links from
 * workers to their starters, and the proofs that calls from hosts carry. Most tests build their
 * own registry; the one about the application's operations shares the process-wide one. Where
 * expiry matters the registry gets a clock the test moves by hand, so half an hour passes without
 * waiting. A session is equipped with a role before a token is issued for it, and a later equip,
 * process end or unregister takes that token away.
 */
#include "features/caller/caller_registry.hpp"

#include <gtest/gtest.h>

using namespace ondrel;

namespace {

bool lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

}  // namespace

TEST(CallerRegistry, HashesAndTokensAreLowerCaseHex) {
  // The length is given because the literal starts with a NUL byte; built from the pointer alone,
  // the string would be empty.
  EXPECT_EQ(hex_encode(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto a = random_token_hex(), b = random_token_hex();
  ASSERT_TRUE(a && b);
  // 64 hex digits stand for 32 random bytes.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(lower_hex(*a));
  EXPECT_NE(*a, *b);
}

TEST(CallerRegistry, ASessionHoldsOneTokenAndLosesItWhenItsProcessOrRoleChanges) {
  CallerRegistry r;
  r.equip_session("s1", CallerKind::worker);
  auto first = r.issue_session_token("s1", CallerKind::worker, LocalOrigin{5678});
  auto second = r.issue_session_token("s1", CallerKind::worker, LocalOrigin{5678});
  ASSERT_TRUE(first && second);
  // Issuing for a session that already has a token replaces it, so the first one stops resolving
  // at once.
  EXPECT_FALSE(r.find_token(*first));
  ASSERT_TRUE(r.find_token(*second));
  EXPECT_EQ(r.find_token(*second)->session, "s1");

  // Another process of the session ended: this token stays.
  r.revoke_process_tokens("s1", 1234);
  EXPECT_TRUE(r.find_token(*second));
  r.revoke_process_tokens("s1", 5678);
  EXPECT_FALSE(r.find_token(*second));

  // The 3 here belongs to the host's origin. Revoking local process 3 below must not match it,
  // although the numbers are equal.
  auto host = r.issue_session_token("s1", CallerKind::worker, HostOrigin{"build", 3});
  r.revoke_process_tokens("s1", 3);
  EXPECT_TRUE(r.find_token(*host));
  // Equipped again in another role: the worker's token goes.
  r.equip_session("s1", CallerKind::queen);
  EXPECT_FALSE(r.find_token(*host));
  EXPECT_EQ(r.equipped_kind("s1"), CallerKind::queen);

  auto t = r.issue_session_token("s1", CallerKind::queen, LocalOrigin{9});
  r.revoke_session_tokens("s1");
  EXPECT_FALSE(r.find_token(*t));
  auto u = r.issue_session_token("s1", CallerKind::queen, LocalOrigin{9});
  r.unregister_session_caller("s1");
  EXPECT_FALSE(r.find_token(*u));
  EXPECT_FALSE(r.equipped_kind("s1"));
}

TEST(CallerRegistry, WorkersOfAChainAreChargedToTheSessionAtItsTop) {
  CallerRegistry r;
  r.register_worker_token("a1", "0a");  // started by the Orchestrator conversation 0a
  r.register_worker_token("a2", "a1");
  r.register_worker_token("a3", "a1");
  // a2 was registered under a1, yet its starter is 0a: a1 already had a starter, and that one is
  // charged for the whole chain.
  EXPECT_EQ(r.starter_of("a2"), "0a");
  EXPECT_EQ(r.starter_of("a3"), "0a");
  // Registering again keeps the recorded starter.
  r.register_worker_token("a2", "b0");
  EXPECT_EQ(r.starter_of("a2"), "0a");

  // Too long by one, empty, and holding an underscore. Each is tried as the worker and as the
  // starter; since no attempt records a link, ab still has no starter after the loop.
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a_b")}) {
    r.register_worker_token(bad, "0a");
    r.register_worker_token("ab", bad);
    EXPECT_FALSE(r.starter_of(bad)) << bad;
  }
  EXPECT_FALSE(r.starter_of("ab"));
}

TEST(CallerRegistry, AnEndedWorkersLinkLastsHalfAnHourAndGoesAtTheNextSessionEnd) {
  auto now = CallerRegistry::Clock::now();
  // The clock captures now by reference, so adding to the variable moves the registry's time.
  CallerRegistry r([&] { return now; });
  r.register_worker_token("a1", "0a");
  r.unregister_session_caller("a1");
  // One second short of 1800. The end of an unrelated session gives the registry its chance to
  // drop old links, and at this age a1's link must survive it.
  now += std::chrono::seconds(1799);
  r.unregister_session_caller("other");
  EXPECT_EQ(r.starter_of("a1"), "0a");
  now += std::chrono::seconds(1);
  r.unregister_session_caller("other");
  EXPECT_FALSE(r.starter_of("a1"));
}

TEST(CallerRegistry, TheApplicationsOperationsActOnItsOneRegistry) {
  // The free functions below take no registry, so they are checked through what they change in the
  // shared one. The last of them also clears f00d, which leaves no session behind for other tests
  // in this process.
  caller_registry().equip_session("f00d", CallerKind::worker);
  auto t = caller_registry().issue_session_token("f00d", CallerKind::worker, LocalOrigin{42});
  ASSERT_TRUE(t);
  revoke_process_tokens("f00d", 42);
  EXPECT_FALSE(caller_registry().find_token(*t));
  t = caller_registry().issue_session_token("f00d", CallerKind::worker, LocalOrigin{42});
  revoke_session_tokens("f00d");
  EXPECT_FALSE(caller_registry().find_token(*t));
  unregister_session_caller("f00d");
  EXPECT_FALSE(caller_registry().equipped_kind("f00d"));
}

TEST(CallerRegistry, HostProofsAreUsedOnceAndExpireAfterHalfAnHour) {
  auto now = CallerRegistry::Clock::now();
  CallerRegistry r([&] { return now; });
  // This check accepts whatever it is given, so the refusals below come from the registry itself.
  const HostProofCheck ok = [](std::string_view, std::string_view, std::string_view) {
    return std::expected<HostProcess, std::string>(HostProcess{10, 20});
  };
  const std::string proof(64, 'A');
  // Surrounding whitespace and upper-case digits are accepted. The bare proof then counts as used,
  // so the trimmed text is what is remembered.
  EXPECT_TRUE(r.check_host_proof("h", "s1", CallerKind::worker, true, " " + proof + "\n", "{}", ok));
  EXPECT_EQ(r.check_host_proof("h", "s1", CallerKind::worker, true, proof, "{}", ok).error(),
            "This call's proof was used already.");
  // One digit short, one too many, and the right length with a character that is not hex.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"})
    EXPECT_EQ(r.check_host_proof("h", "s1", CallerKind::worker, true, bad, "{}", ok).error(),
              "This call from a host carries no proof of its process.");
  now += kProofWindow;
  // An age of exactly kProofWindow already counts as expired, so the same proof is accepted again.
  EXPECT_TRUE(r.check_host_proof("h", "s1", CallerKind::worker, true, proof, "{}", ok));
}

TEST(CallerRegistry, AChargeMayMake4096HostCallsInTheWindow) {
  CallerRegistry r;
  const HostProofCheck ok = [](std::string_view, std::string_view, std::string_view) {
    return std::expected<HostProcess, std::string>(HostProcess{10, 20});
  };
  // With this link a1's calls count against b2, which is why b2 is refused at the end without
  // having made a call of its own.
  r.register_worker_token("a1", "b2");
  // Pads a decimal number to 64 digits, which is also valid hex: 7 becomes 63 zeros and a 7.
  // Different numbers give different proofs, and 99999 lies outside the loop's range, so it is
  // unused when the limit is tested.
  auto proof = [](size_t i) {
    std::string p = std::to_string(i);
    return std::string(64 - p.size(), '0') + p;
  };
  for (size_t i = 0; i < kProofsPerCharge; ++i)
    ASSERT_TRUE(r.check_host_proof("h", "a1", CallerKind::worker, true, proof(i), "", ok)) << i;
  EXPECT_EQ(r.check_host_proof("h", "a1", CallerKind::worker, true, proof(99999), "", ok).error(),
            "Session a1 and the worker that started it (b2) made more than 4096 host calls in the last 30 minutes; "
            "its calls are refused until older ones expire.");
  EXPECT_EQ(r.check_host_proof("h", "b2", CallerKind::worker, true, proof(99999), "", ok).error(),
            "Session b2 made more than 4096 host calls in the last 30 minutes; its calls are refused until older "
            "ones expire.");
  // The Orchestrator's calls are her own.
  EXPECT_TRUE(r.check_host_proof("h", "c3", CallerKind::queen, true, proof(99999), "", ok));
}
