// Model access commands: the access overview and its changes (provider
// keys, which key each agent uses, helper sessions, the custom base
// address), and the companion proxy's start back-off.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/access/access_overview.hpp"
#include "features/access/agent_signin.hpp"
#include "features/access/gateway_access.hpp"
#include "features/access/gateway_key.hpp"
#include "features/access/model_credit.hpp"
#include "features/access/model_spend.hpp"
#include "features/access/models_catalog.hpp"
#include "features/access/ondrel_capabilities.hpp"
#include "features/access/proxy_status.hpp"
#include "features/access/usage_state.hpp"
#include "features/attach/attach_plan.hpp"

namespace ondrel::access {

namespace {

// A change on the blocking pool; a failure of the work itself rejects the
// call with the runtime's description.
template <class R = Answer, class F>
R on_pool(F&& work) {
  try {
    // block_on waits for the job, so the lambdas passed in here may capture the command's
    // arguments by reference. Returning before the job ends would leave those references dangling.
    return Runtime::global().block_on([&]() -> R {
      // Two kinds of failure meet here. An error that work() returns leaves the lambda through TRY
      // and becomes the call's rejection, while an exception unwinds to the catch below and is
      // turned into a rejection carrying its text. R must therefore be constructible from an
      // unexpected string.
      auto r = TRY(work());
      return r;
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// The names in braces line up, in order, with the lambda's parameters after AppState, so a
// parameter that is added or moved needs the same change in its list. The commands that change
// access answer with a whole AccessOverview, which lets the caller redraw from the answer without
// a second call.
void register_commands(Dispatcher& d) {
  using Overview = std::expected<AccessOverview, Failure>;
  d.async("access_state", {}, [](AppState& s) -> Overview {
    // Created outside the try because the pool job and the fallback both use it.
    SecretServiceKeyStore keys;
    try {
      return Runtime::global().block_on([&] { return access_overview_of(s.data_dir, keys, live_overview_sources()); });
    } catch (const std::exception&) {
      // When the pool job throws, the overview is built again on the calling thread with an empty
      // data folder path. The caller still gets an overview instead of a rejection, but one that
      // does not draw on s.data_dir.
      return access_overview_of({}, keys, live_overview_sources());
    }
  });
  d.async("access_map", {"agent", "provider"}, [](AppState& s, std::string agent, std::string provider) -> Overview {
    return on_pool<Overview>([&] {
      // The key store lives inside the job, so it is created, used and destroyed on the thread
      // that does the blocking work. The other changes below follow the same pattern.
      SecretServiceKeyStore keys;
      return map_agent_key(s.data_dir, keys, live_overview_sources(), agent, provider);
    });
  });
  d.async("access_helpers", {"agent", "on"}, [](AppState& s, std::string agent, bool on) -> Overview {
    return on_pool<Overview>([&] {
      SecretServiceKeyStore keys;
      return set_helpers(s.data_dir, keys, live_overview_sources(), agent, on);
    });
  });
  d.async("access_set_base", {"url"}, [](AppState& s, std::string url) -> Overview {
    return on_pool<Overview>([&] {
      SecretServiceKeyStore keys;
      return set_custom_base(s.data_dir, keys, live_overview_sources(), url);
    });
  });
  d.async("access_set_key", {"provider", "key"}, [](AppState& s, std::string provider, std::string key) -> Overview {
    return on_pool<Overview>([&] {
      SecretServiceKeyStore keys;
      return set_key(s.data_dir, keys, live_overview_sources(), provider, key);
    });
  });
  d.async("access_remove_key", {"provider"}, [](AppState& s, std::string provider) -> Overview {
    return on_pool<Overview>([&] {
      SecretServiceKeyStore keys;
      return remove_key(s.data_dir, keys, live_overview_sources(), provider);
    });
  });
  // An absent force counts as false. A thrown failure comes back as an ordinary UsageNotRead
  // answer holding the exception's text, so the caller has to look at the answer's kind and not
  // only at whether the call was rejected.
  d.async("cloud_usage", {"force"}, [](std::optional<bool> force) -> std::expected<UsageAnswer, Failure> {
    try {
      return Runtime::global().block_on([&] { return cloud_usage_answer(force.value_or(false)); });
    } catch (const std::exception& e) {
      return UsageNotRead{{}, {}, std::nullopt, e.what(), {}};
    }
  });
  d.async("model_credit", {}, []() -> std::expected<ModelCreditAnswer, Failure> {
    return Runtime::global().block_on_or([]() -> ModelCreditAnswer { return read_model_credit(); },
                                         [](std::string what) -> ModelCreditAnswer {
                                           // A failure to run the read is reported as a refusal
                                           // with the code "unknown" and the runtime's text, so
                                           // the interface handles it like any other refusal
                                           // answer.
                                           return ServiceRefusal{{}, "unknown", std::move(what), {}, {}};
                                         });
  });
  d.async("models_catalog", {"force"}, [](std::optional<bool> force) -> std::expected<ModelsCatalog, Failure> {
    try {
      return Runtime::global().block_on([&] { return models_catalog_answer(force.value_or(false)); });
    } catch (const std::exception&) {
      // The exception's text is dropped here: a failed read looks to the caller like an empty
      // catalog.
      return ModelsCatalog{};
    }
  });
  d.async("gateway_state", {"force"}, [](bool force) -> std::expected<GatewayStatus, Failure> {
    // The fallback is the all-false status that gateway_status also gives when the usage record is
    // not ok, so the interface sees both cases as the same state.
    return Runtime::global().block_on_or([&] { return gateway_status(force); },
                                         [](const std::string&) { return GatewayStatus{}; });
  });
  d.async("access_agents", {}, []() -> std::expected<AccessAgents, Failure> {
    // The lambda wraps the plain list in an expected because on_pool unwraps the result of its
    // work with TRY.
    return on_pool<std::expected<AccessAgents, Failure>>(
        []() -> std::expected<AccessAgents, std::string> { return access_agents_list(); });
  });
  d.async("access_account", {"agent"}, [](std::string agent) -> std::expected<std::optional<std::string>, Failure> {
    // No account is known when the pool cannot run the query: null, as for
    // a person who is not signed in.
    return Runtime::global().block_on_or([&] { return agent_account(agent, live_probe_env()); },
                                         [](const std::string&) { return std::optional<std::string>{}; });
  });
  d.sync("access_open_sign_in", {"agent", "url"}, [](std::string agent, std::string url) -> NullAnswer {
    // A link that fails the check rejects the call with the check's own error; null means that it
    // passed.
    TRY(check_sign_in_link(agent, url));
    return nullptr;
  });
  d.async("access_costs", {"today"}, [](AppState& s, std::string today) -> std::expected<SpendAnswer, Failure> {
    // The date is checked before any pool work starts, so a malformed day is rejected at once with
    // kBadDate. The day comes from the caller and is not worked out here.
    if (!is_spend_date(today)) return std::unexpected(std::string(kBadDate));
    return on_pool<std::expected<SpendAnswer, Failure>>([&] { return access_costs(s.data_dir, today); });
  });
  // Session launches read the companion's self-description from its cache,
  // filled first when empty and renewed in the background when old.
  set_capability_source([] {
    // The refresh has to come before the read on the next line: with an empty cache, reading first
    // would give the launch a record without the companion's description.
    refresh_ondrel_capabilities();
    return capability_record_of(stored_ondrel_capabilities());
  });
  d.sync("ondrel_proxy_retry", {}, []() -> NullAnswer {
    clear_proxy_start_backoff();
    return nullptr;
  });
}

}  // namespace ondrel::access
