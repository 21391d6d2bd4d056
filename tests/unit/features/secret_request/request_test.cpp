/*
 * Drives queen_request_secret from its arguments to the sentence it returns, against a fake page
 * that plays the person. A request passes its argument checks, emits "secret-check" and takes the
 * facts from the page's reply; then it is either served from a grant or emits "secret-request" and
 * blocks until hand_over_answer is called with the same id. Page can answer both events from
 * inside emit, and the events it records are what the tests count afterwards. Session grants are
 * state of the process, not of a Fixture, so each test has to leave none behind. Other tests cover
 * reading an answer, the sources listed for the card and the way in through the MCP endpoint.
 */
#include "features/secret_request/request.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "features/keyring/secret_service.hpp"
#include "features/logbook/logbook.hpp"
#include "features/queen/endpoint.hpp"
#include "features/queen/round_trip.hpp"
#include "support/eventually.hpp"
#include "support/keyring_bus.hpp"
#include "support/sandbox.hpp"
#include "support/test_support.hpp"

namespace ondrel::testing {
namespace {

using namespace secret_request;
using namespace std::chrono_literals;

// The page: answers "secret-check" with `facts` (or an error, or not at
// all) and hands each "secret-request" to `on_request`.
class Page : public FakeApp {
 public:
  // An empty optional means no reply at all, which leaves the request waiting until check_limit.
  // In the pair, the first member is the facts and the second, when set, is an error sentence that
  // ends the request.
  std::function<std::optional<std::pair<Json, std::optional<std::string>>>(const Json&)> check;
  // Gets the whole payload; a test takes the id from it and gives it to hand_over_answer, at once
  // or later from another thread. If no answer is handed over, the request runs into answer_limit.
  std::function<void(const Json&)> on_request;
  // A reply made here is made before emit returns, so a request must be ready to take its answer
  // by id before it emits the event.
  void emit(std::string_view event, const Json& payload) override {
    // Recorded before anything is answered, so events_named finds the event even when the reply
    // ends the request.
    FakeApp::emit(event, payload);
    if (event == "secret-check" && check)
      if (auto r = check(payload)) queen_reply(payload["id"].get<uint64_t>(), r->first, r->second);
    if (event == "secret-request" && on_request) on_request(payload);
  }
};

// With "gone" left empty the reply names no session whose grants must go. The empty host passes
// the host check, while one such as "-bad host" is refused.
Json facts(std::string label, std::string project, bool trusted, Json gone = Json::array(), std::string host = "") {
  return Json{{"label", label}, {"project", project}, {"host", host}, {"trusted", trusted}, {"gone", gone}};
}

// An allowing answer with a typed-in value. Without "replace", a project value that the keyring
// already holds is not overwritten.
SecretAnswer paste(std::string scope, std::string value, bool replace = false) {
  SecretAnswer a;
  a.allow = true;
  a.scope = std::move(scope);
  a.source = "paste";
  a.value = std::move(value);
  a.replace = replace;
  return a;
}

// Everything one request needs: a data folder of its own, a page that passes the check, and
// services with no outside programs. A test changes page or services before it calls ask.
struct Fixture {
  Sandbox box;
  Page page;
  SecretServices services;
  // Guards the map, because a test may run two requests on threads of their own and both can reach
  // the callbacks below.
  std::mutex keyring_mu;
  std::map<std::string, std::string> keyring;  // a keyring in memory, unless the test takes the real one

  Fixture() {
    services.data_dir = box.mkdir("data");
    services.check_limit = 30s;
    services.answer_limit = 60s;
    services.ttl_seconds = 2;  // left-over files go soon
    // No op program is found, whatever the machine has installed, so an answer with the source
    // "op" ends with kOpFailed.
    services.find_op = [] { return std::nullopt; };
    services.keyring_find = [this](std::string_view a) -> std::optional<std::string> {
      std::lock_guard lk(keyring_mu);
      auto it = keyring.find(std::string(a));
      if (it == keyring.end()) return std::nullopt;
      return it->second;
    };
    services.keyring_store = [this](std::string_view a, std::string_view v) -> std::expected<void, std::string> {
      std::lock_guard lk(keyring_mu);
      keyring[std::string(a)] = std::string(v);
      return {};
    };
    // The label repeats the session id, so a test can see whose check was answered. The session is
    // untrusted, so a value kept for the project would still need a card.
    page.check = [](const Json& p) -> std::optional<std::pair<Json, std::optional<std::string>>> {
      return std::pair{facts("Worker " + p["session"].get<std::string>(), "/src/app", false), std::nullopt};
    };
  }
  ~Fixture() {
    // A grant left by "s-1" would let the next test's "s-1" be served without a card, and its
    // counts of cards would be off.
    for (const auto& s : grant_holders()) forget_session_grants(s);
  }

  // Blocks until the request is served, answered, refused or timed out, so the page must be set up
  // first or the answer must come from another thread. The value is the text for the agent, the
  // error the sentence it is refused with.
  std::expected<std::string, std::string> ask(const Json& args, Caller caller = {"s-1", "worker"}) {
    return queen_request_secret(page, services, args, caller);
  }
  // Counts every card shown since the Fixture was made, answered or not, so a request served from
  // a grant shows as an unchanged count.
  size_t cards() { return events_named(page, "secret-request").size(); }
  // Reads the logbook back from the data folder with no filter, so the result also shows that the
  // entries were written there.
  std::vector<std::string> logged_kinds() {
    std::vector<std::string> out;
    const Json all = logbook::query_logbook(logbook::logbook_dir(services.data_dir), {});
    for (const auto& e : all["events"]) out.push_back(e["kind"].get<std::string>());
    return out;
  }
};

Json req(std::string name, std::string scope = "") {
  Json a{{"name", name}, {"purpose", "Push the release tag."}};
  // An empty scope leaves the member out, which is how the default gets tested; a wrong one such
  // as "Session" is passed on as it is.
  if (!scope.empty()) a["scope"] = scope;
  return a;
}

// The checks run in a fixed order: name, purpose, scope, then caller. Each returns on the first
// fault, before any event reaches the page.
TEST(SecretRequest, ArgumentsAreCheckedBeforeThePageIsAsked) {
  Fixture f;
  const std::string bad_name =
      "name must be an environment variable name: letters, digits and _, starting with a letter or _, at most 64.";
  const std::string no_purpose = "purpose is required: one sentence the person reads before they decide.";
  // The cases sit just past the limits: 65 characters for a name that may have 64, and 301 for a
  // purpose that may have 300. A non-ASCII letter is no letter here, and a purpose of blanks
  // counts as missing.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json{{"name", "1TOKEN"}, {"purpose", "x"}}, bad_name},
      {Json{{"name", "MY-TOKEN"}, {"purpose", "x"}}, bad_name},
      {Json{{"name", ""}, {"purpose", ""}}, bad_name},  // only the first fault is told
      {Json{{"name", 5}, {"purpose", "x"}}, bad_name},
      {Json{{"name", std::string(65, 'A')}, {"purpose", "x"}}, bad_name},
      {Json{{"name", "T\xC3\x84"}, {"purpose", "x"}}, bad_name},
      {Json{{"name", "TOKEN"}, {"purpose", " \n\t "}}, no_purpose},
      {Json{{"name", "TOKEN"}, {"purpose", std::string(301, 'p')}},
       "purpose is longer than 300 characters; say it in one sentence."},
      {Json{{"name", "TOKEN"}, {"purpose", "x"}, {"scope", "Session"}}, "scope is once, session or project."},
  };
  for (const auto& c : cases) EXPECT_EQ(f.ask(c.args), std::unexpected(c.error)) << c.args.dump();
  // The scope is checked before the caller.
  EXPECT_EQ(f.ask(req("TOKEN", "Session"), {"", "external"}),
            std::unexpected(std::string("scope is once, session or project.")));
  // The same outside caller with a valid scope gets past the scope check and is stopped by the
  // next one.
  EXPECT_EQ(f.ask(req("TOKEN", "session"), {"", "external"}),
            std::unexpected(std::string("Only a session this app started can ask for a secret.")));
  // No case above may have cost the page a question, not even the one refused for its caller.
  EXPECT_TRUE(events_named(f.page, "secret-check").empty());
}

// Name and purpose are tidied before they are shown, and a scope that is null, empty or not a
// string is read as "once". That differs from an unknown word such as "Session", which is refused.
TEST(SecretRequest, ThePurposeIsOneLineAndTheScopeDefaultsToOnce) {
  Fixture f;
  // A default SecretAnswer does not allow, so this denies each card. A denial leaves no grant, so
  // the three rounds give three cards.
  f.page.on_request = [](const Json& p) { (void)hand_over_answer(p["id"].get<uint64_t>(), SecretAnswer{}); };
  for (Json scope : {Json(nullptr), Json(""), Json(3)}) {
    Json args{
        {"name", "  GITHUB_TOKEN "}, {"purpose", "  Push   the\ntag. " + std::string(280, 'p')}, {"scope", scope}};
    EXPECT_FALSE(f.ask(args));
  }
  auto reqs = events_named(f.page, "secret-request");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["name"], "GITHUB_TOKEN");
  // The runs of blanks and the line break become single spaces and the ends are trimmed: 298
  // characters come in and 294 are shown.
  EXPECT_EQ(reqs[0]["purpose"], "Push the tag. " + std::string(280, 'p'));
  EXPECT_EQ(reqs[0]["scope"], "once");
  EXPECT_EQ(reqs[0]["label"], "Worker s-1");
  auto checks = events_named(f.page, "secret-check");
  EXPECT_EQ(checks[0]["session"], "s-1");
  EXPECT_EQ(checks[0]["kind"], "worker");
  // Nobody holds a grant yet, and the check says so with an empty array rather than leaving "held"
  // out.
  EXPECT_EQ(checks[0]["held"], Json::array());
}

// The check comes before a grant is used, so a session the page no longer vouches for cannot go on
// with what it was given earlier. An error from the page is passed to the agent word for word.
TEST(SecretRequest, AFailedCheckEndsTheRequestAndTheCallersGrants) {
  Fixture f;
  f.page.on_request = [](const Json& p) {
    (void)hand_over_answer(p["id"].get<uint64_t>(), paste("session", "abcdef"));
  };
  // The request names no scope, yet a grant is kept: the scope in the answer decides, not the one
  // asked for.
  ASSERT_TRUE(f.ask(req("TOKEN")));
  EXPECT_EQ(grant_holders(), std::vector<std::string>{"s-1"});

  f.page.check = [](const Json&) -> std::optional<std::pair<Json, std::optional<std::string>>> {
    return std::pair{Json(nullptr), std::optional<std::string>("Your session is no longer one of this app's sessions. "
                                                               "This call was refused.")};
  };
  EXPECT_EQ(f.ask(req("TOKEN")), std::unexpected(std::string("Your session is no longer one of this app's sessions. "
                                                             "This call was refused.")));
  // The refusal has also dropped the session grant that the first request left for "s-1".
  EXPECT_TRUE(grant_holders().empty());

  // An answer that does not read as the facts ends the request; one that
  // leaves members out reads with their defaults.
  f.page.check = [](const Json&) -> std::optional<std::pair<Json, std::optional<std::string>>> {
    // "trusted" must be a boolean; the string "yes" spoils the whole reply instead of being read
    // as true or false.
    return std::pair{Json{{"label", "x"}, {"trusted", "yes"}}, std::nullopt};
  };
  EXPECT_EQ(f.ask(req("TOKEN")), std::unexpected(std::string("The app could not check this call.")));
  f.page.check = [](const Json&) -> std::optional<std::pair<Json, std::optional<std::string>>> {
    return std::pair{Json::object(), std::nullopt};
  };
  // An empty object is a valid reply: label, project and host fall back to empty and the session
  // counts as untrusted, so a card is shown.
  EXPECT_TRUE(f.ask(req("TOKEN")));
  f.page.check = [](const Json&) -> std::optional<std::pair<Json, std::optional<std::string>>> {
    return std::pair{facts("x", "", false, Json::array(), "-bad host"), std::nullopt};
  };
  EXPECT_EQ(f.ask(req("TOKEN")), std::unexpected(std::string("The session's host is not a valid host name.")));
  f.page.check = nullptr;
  // Shortened because the page now stays silent and the request waits out the full limit; the
  // Fixture's 30 seconds would hold the test up.
  f.services.check_limit = 200ms;
  EXPECT_EQ(f.ask(req("TOKEN")), std::unexpected(std::string("The app did not answer in time.")));
  EXPECT_EQ(f.cards(), 2u);  // the first request's, and the one the empty answer let through
}

// A session grant is bound to the session and the name. It is looked up after the check, and the
// check can also take grants away through "gone".
TEST(SecretRequest, ASessionGrantServesTheSameSessionWithoutACard) {
  Fixture f;
  f.page.on_request = [](const Json& p) {
    (void)hand_over_answer(p["id"].get<uint64_t>(), paste("session", "abcdef"));
  };
  auto first = f.ask(req("TOKEN", "session"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(f.cards(), 1u);
  // Asks without a scope, so the default "once" does not stop the grant from being used.
  auto again = f.ask(req("TOKEN"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(f.cards(), 1u);
  // The two texts differ because each serving writes the value to a new file, even when the value
  // comes from the same grant.
  EXPECT_NE(*first, *again);  // a fresh file
  EXPECT_TRUE(again->ends_with("without a card."));

  // Another session gets a card; the one it is answered with is a denial.
  f.page.on_request = [](const Json& p) { (void)hand_over_answer(p["id"].get<uint64_t>(), SecretAnswer{}); };
  EXPECT_EQ(f.ask(req("TOKEN"), {"s-2", "worker"}),
            std::unexpected(
                std::string("The person denied TOKEN. Do not ask for it again in this task unless they say so.")));
  EXPECT_EQ(f.cards(), 2u);
  // The check for "s-2" lists "s-1" as a holder, which lets the page say whether that session is
  // gone.
  EXPECT_EQ(events_named(f.page, "secret-check").back()["held"], Json::array({"s-1"}));

  // A check that names s-1 as gone takes its grant before s-1 is served.
  f.page.check = [](const Json&) -> std::optional<std::pair<Json, std::optional<std::string>>> {
    return std::pair{facts("Worker", "/src/app", false, Json::array({"s-1"})), std::nullopt};
  };
  // The caller is the very session named in "gone". Its grant goes first, so it gets a third card
  // and is denied by the handler set above.
  EXPECT_FALSE(f.ask(req("TOKEN")));
  EXPECT_EQ(f.cards(), 3u);
  EXPECT_TRUE(grant_holders().empty());

  auto kinds = f.logged_kinds();
  // Four requests were made, but the one served from the grant is not logged as requested. Of the
  // three with a card, the first was allowed and two were denied.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "secret.requested"), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "secret.denied"), 2);
}

// A request that runs out of time tells the page to close its card, is logged as denied and
// forgets its id, so that an answer given afterwards cannot hand anything over.
TEST(SecretRequest, UnansweredRequestsCloseAndLateAnswersAreRefused) {
  Fixture f;
  // Only the wait is shortened. The sentence checked below is fixed text and speaks of 10 minutes
  // whatever the limit is.
  f.services.answer_limit = 300ms;
  std::optional<uint64_t> id;
  f.page.on_request = [&](const Json& p) { id = p["id"].get<uint64_t>(); };
  EXPECT_EQ(f.ask(req("TOKEN")), std::unexpected(std::string("No one answered the request for TOKEN in 10 minutes.")));
  ASSERT_TRUE(id);
  EXPECT_EQ(events_named(f.page, "secret-request-closed"), std::vector<Json>{(Json{{"id", *id}, {"name", "TOKEN"}})});
  EXPECT_EQ(f.logged_kinds(), (std::vector<std::string>{"secret.requested", "secret.denied"}));
  EXPECT_EQ(hand_over_answer(*id, paste("once", "abcdef")), std::unexpected(std::string(kAlreadyEnded)));
  // The count has to return to zero, or ended requests would pile up in the process.
  EXPECT_EQ(waiting_secret_requests(), 0u);
}

// Both requests wait at once and are answered in the order opposite to their names, so an answer
// matched by arrival instead of id would reach the wrong one.
TEST(SecretRequest, TwoWaitingRequestsAreAnsweredByTheirOwnIds) {
  Fixture f;
  // on_request runs for both requests and may do so at the same time, while the test's own thread
  // reads ids.
  std::mutex mu;
  std::map<std::string, uint64_t> ids;
  f.page.on_request = [&](const Json& p) {
    std::lock_guard lk(mu);
    ids[p["name"].get<std::string>()] = p["id"].get<uint64_t>();
  };
  std::expected<std::string, std::string> a, b;
  std::thread ta([&] { a = f.ask(req("FIRST"), {"s-a", "worker"}); });
  std::thread tb([&] { b = f.ask(req("SECOND"), {"s-b", "worker"}); });
  // Waits for both to be pending before either is answered. The sessions differ, so neither can be
  // served by the other's grant.
  ASSERT_TRUE(ondrel::testing::eventually([&] { return waiting_secret_requests() == 2; }, 60s, 50ms));
  std::lock_guard lk(mu);
  EXPECT_TRUE(hand_over_answer(ids["SECOND"], SecretAnswer{}));
  // An answer with an empty scope is accepted; the request's own scope, "once" by default, is left
  // to apply.
  EXPECT_TRUE(hand_over_answer(ids["FIRST"], paste("", "value-one")));
  ta.join();
  tb.join();
  EXPECT_TRUE(a && a->starts_with("Allowed. FIRST is ready")) << (a ? *a : a.error());
  EXPECT_TRUE(!b && b.error().starts_with("The person denied SECOND."));
}

// A faulty answer ends the request with a sentence about the first bad field, and the agent gets
// that sentence as its error.
TEST(SecretRequest, AnswerFieldsAreChecked) {
  Fixture f;
  std::vector<SecretAnswer> answers;
  // The handler refers to this parameter and moves it out, so it serves one request only. Every
  // case has to go through here, which sets a new handler.
  auto with = [&](SecretAnswer a) {
    f.page.on_request = [&a](const Json& p) { (void)hand_over_answer(p["id"].get<uint64_t>(), std::move(a)); };
    return f.ask(req("TOKEN"));
  };
  SecretAnswer a = paste("forever", "abcdef");
  EXPECT_EQ(with(std::move(a)), std::unexpected(std::string("Pick how long the agent may use it.")));
  // One short of the minimum of 4 characters.
  a = paste("once", "abc");
  EXPECT_EQ(with(std::move(a)), std::unexpected(std::string("The value is shorter than 4 characters.")));
  a = paste("once", "abcdef");
  a.source = "vault";
  EXPECT_EQ(with(std::move(a)), std::unexpected(std::string("Pick where the value comes from.")));
  a = paste("once", "");
  a.source = "keychain";
  // A keyring reference must name an item kept for this project, and this project has kept none.
  a.reference = "OTHER";
  EXPECT_EQ(with(std::move(a)), std::unexpected(std::string("Pick an item this project keeps in the keyring.")));
  a = paste("once", "");
  a.source = "op";
  // Has a vault and an item but no field, so it is refused by its form, before op would be looked
  // for.
  a.reference = "op://v/i";
  EXPECT_EQ(with(std::move(a)),
            std::unexpected(std::string("A 1Password reference looks like op://vault/item/field.")));
  // A 1Password source that cannot be read keeps nothing.
  a = paste("session", "");
  a.source = "op";
  a.reference = "op://v/i/f";
  EXPECT_EQ(with(std::move(a)), std::unexpected(std::string(kOpFailed)));
  // The scope was "session", but a grant is kept only once the value has been read.
  EXPECT_TRUE(grant_holders().empty());
  // Of all the cases so far only the failed read sent the page a note; answers with a bad field
  // did not.
  ASSERT_EQ(events_named(f.page, "secret-note").size(), 1u);

  // The Orchestrator has no project to keep it for.
  f.page.check = [](const Json&) -> std::optional<std::pair<Json, std::optional<std::string>>> {
    return std::pair{facts("Orchestrator", "", false), std::nullopt};
  };
  a = paste("project", "abcdef");
  EXPECT_EQ(with(std::move(a)),
            std::unexpected(std::string("This session has no project to keep it for; pick Once or This session.")));
}

// Members that are left out take their defaults and unknown ones are skipped, but a known member
// of the wrong type fails the whole answer.
TEST(SecretRequest, ReadingTheAnswer) {
  auto only = read_secret_answer(Json{{"allow", false}});
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->allow);
  EXPECT_EQ(only->scope, "");
  EXPECT_FALSE(only->replace);
  auto extra = read_secret_answer(Json{{"allow", true}, {"item", 5}, {"value", "abcd"}});
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->value, "abcd");
  auto bad = read_secret_answer(Json{{"allow", "yes"}});
  EXPECT_FALSE(bad);
  auto bad_value = read_secret_answer(Json{{"value", 12345678}});
  ASSERT_FALSE(bad_value);
  // The value may be a real secret, so the error must not repeat it even when its type is wrong.
  EXPECT_EQ(bad_value.error().find("12345678"), std::string::npos);
}

// Takes the real keyring services instead of the map in memory. A project value goes into the
// keyring, the data folder keeps only where it is, and a later request is served without a card
// only when the session is trusted.
TEST(SecretRequest, AProjectKeepsAPastedValueInTheKeyringForTrustedSessions) {
  if (!private_keyring()) GTEST_SKIP() << "gnome-keyring or dbus-run-session is not installed";
  // A keyring that has only just started may not take items yet.
  ondrel::testing::eventually(
      [] { return keyring::store("OndrelTest", "ready", "ready-1234") && keyring::find("OndrelTest", "ready"); }, 60s,
      100ms);
  ASSERT_EQ(keyring::find("OndrelTest", "ready"), "ready-1234");
  Fixture f;
  // The lambda still reads the old services while it builds the new ones, so the data folder and
  // the limits carry over. op stays out of reach here too.
  f.services = [&] {
    auto real = default_services(f.services.data_dir);
    real.check_limit = f.services.check_limit;
    real.answer_limit = f.services.answer_limit;
    real.ttl_seconds = 2;
    real.find_op = [] { return std::nullopt; };
    return real;
  }();
  // The random part keeps the item name from meeting one left in the keyring by another run.
  const std::string project = "/src/keyring-" + new_random_token();
  const std::string item = keyring_entry_name(project, "DEPLOY_KEY");
  f.page.check = [&](const Json& p) -> std::optional<std::pair<Json, std::optional<std::string>>> {
    // Only the session called "trusted" is trusted, so the caller's name alone decides between the
    // two paths below.
    return std::pair{facts("Worker", project, p["session"] == "trusted"), std::nullopt};
  };
  f.page.on_request = [](const Json& p) {
    (void)hand_over_answer(p["id"].get<uint64_t>(), paste("project", "kept-value-1"));
  };
  auto kept = f.ask(req("DEPLOY_KEY"));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(secret_tool_lookup("Ondrel", item), "kept-value-1");
  EXPECT_EQ(kept_items(f.services.data_dir, project), std::vector<std::string>{"DEPLOY_KEY"});
  // The grant on disk points at the keyring item and holds no value, which the next check confirms
  // for both files.
  EXPECT_EQ(read_grant(f.services.data_dir, project, "DEPLOY_KEY"), SecretSource(KeyringItem{item}));
  const std::string files = f.box.read("data/secret-grants.json") + f.box.read("data/secret-items.json");
  EXPECT_EQ(files.find("kept-value-1"), std::string::npos);

  // A trusted session is served from the keyring without a card.
  auto served = f.ask(req("DEPLOY_KEY"), {"trusted", "worker"});
  ASSERT_TRUE(served) << served.error();
  // Still the one card from the first request. The page hears of the serving through
  // "secret-served" instead.
  EXPECT_EQ(f.cards(), 1u);
  EXPECT_EQ(events_named(f.page, "secret-served"),
            std::vector<Json>{(Json{{"name", "DEPLOY_KEY"}, {"label", "Worker"}, {"project", project}})});
  EXPECT_TRUE(served->ends_with("always for this project: ask again by the same name for the next read."));

  // An untrusted one gets a card; pasting again without "replace" is refused.
  auto again = f.ask(req("DEPLOY_KEY"), {"other", "worker"});
  EXPECT_EQ(again, std::unexpected("This project already keeps a value for DEPLOY_KEY in the keyring; the card did "
                                   "not say to replace it."));
  // The refused paste still cost a card, because the untrusted session cannot use the project's
  // grant.
  EXPECT_EQ(f.cards(), 2u);
  f.page.on_request = [](const Json& p) {
    (void)hand_over_answer(p["id"].get<uint64_t>(), paste("project", "kept-value-2", true));
  };
  auto replaced = f.ask(req("DEPLOY_KEY"), {"other", "worker"});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(secret_tool_lookup("Ondrel", item), "kept-value-2");

  auto sources = secret_sources_answer(f.services.data_dir, project, "DEPLOY_KEY", false, true);
  EXPECT_EQ(sources["items"], Json::array({"DEPLOY_KEY"}));
  // The card gets the plain name the project uses, not the longer entry name under which the
  // keyring stores the item.
  EXPECT_EQ(sources["grant"], (Json{{"source", "keychain"}, {"item", "DEPLOY_KEY"}}));
  (void)keyring::remove("Ondrel", item);
}

TEST(SecretRequest, SourcesForTheCard) {
  Sandbox box;
  // With no files and no project the answer still has all its members: empty items and a null
  // grant. The last two arguments come back as "op" and "keychain".
  auto empty = secret_sources_answer(box.root, "", "X", true, false);
  EXPECT_EQ(empty["op"], true);
  EXPECT_EQ(empty["keychain"], false);
  EXPECT_EQ(empty["items"], Json::array());
  EXPECT_EQ(empty["grant"], nullptr);
  EXPECT_EQ(empty["ttl"], 300);
  std::vector<std::string> keys;
  for (auto& [k, v] : empty.items()) keys.push_back(k);
  // The members are compared as a list, so their order counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "keychain", "vault", "items", "grant", "setup", "ttl"}));
  box.write("secret-grants.json", R"({"/p": {"A": {"source": "op", "reference": " op://v/i/f "},
                                             "B": {"source": "op", "reference": "op://v"}}})");
  EXPECT_EQ(secret_sources_answer(box.root, "/p", "A", false, false)["grant"],
            (Json{{"source", "op"}, {"reference", "op://v/i/f"}}));
  // The stored reference has no item or field, so it is offered as no grant at all, while the one
  // for "A" is trimmed and used.
  EXPECT_EQ(secret_sources_answer(box.root, "/p", "B", false, false)["grant"], nullptr);
}

}  // namespace
}  // namespace ondrel::testing

namespace ondrel::testing {
namespace {

// The endpoint calls request_secret itself and waits for its outcome, where a "queen-tool" event
// would have handed the call to the page.
TEST(SecretRequest, TheMcpToolIsSettledInTheCoreNotByThePage) {
  Fixture f;
  f.page.on_request = [](const Json& p) { (void)hand_over_answer(p["id"].get<uint64_t>(), SecretAnswer{}); };
  McpEndpointOptions options;
  options.request_secret = [&](const Json& args, const CallerRecord& caller) {
    // Passes on the session and kind from the endpoint's caller record; nothing about the caller
    // is taken from the arguments the agent sent.
    return queen_request_secret(f.page, f.services, args, {caller.session, std::string(caller_kind_text(caller.kind))});
  };
  CallerIdentity who;
  who.session = "s-1";
  who.kind = CallerKind::worker;
  McpCallContext ctx{who, "s-1"};
  Json call{{"jsonrpc", "2.0"},
            {"id", 7},
            {"method", "tools/call"},
            {"params", {{"name", "cloud_request_secret"}, {"arguments", req("TOKEN")}}}};
  auto answer = queen_mcp_handle(f.page, call, ctx, options);
  ASSERT_TRUE(answer);
  // A denial is a tool result with isError set, so the agent can read the sentence, and not a
  // JSON-RPC error.
  EXPECT_EQ((*answer)["result"]["isError"], true);
  EXPECT_EQ((*answer)["result"]["content"][0]["text"],
            "The person denied TOKEN. Do not ask for it again in this task unless they say so.");
  EXPECT_TRUE(events_named(f.page, "queen-tool").empty());
  EXPECT_EQ(events_named(f.page, "secret-check").size(), 1u);
}

}  // namespace
}  // namespace ondrel::testing
