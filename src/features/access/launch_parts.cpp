#include "features/access/launch_parts.hpp"

#include <variant>

#include "app_api/app_state.hpp"
#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/access/agent_access.hpp"
#include "features/access/gateway_access.hpp"
#include "features/access/gateway_state.hpp"
#include "features/access/models_catalog.hpp"
#include "features/access/ondrel_capabilities.hpp"
#include "features/access/proxy_status.hpp"

namespace ondrel::access {

namespace {

using launch_plan::LaunchFacts;
using launch_plan::LaunchPlan;

// The catalog is read (not forced) only for a role with a model and no
// source of its own.
std::expected<void, Failure> model_catalog(const LaunchFacts& f, LaunchPlan& plan) {
  if (f.role && !f.role->source && !text::trim(f.role->model).empty()) plan.catalog = read_models_catalog(false);
  return {};
}

// The person's login environment, probed once, and the companion's
// capability record, refreshed when it is stale, so that the attach plan
// reads what the installed companion offers.
std::expected<void, Failure> login_env(const LaunchFacts&, LaunchPlan&) {
  (void)login_shell_env();
  refresh_ondrel_capabilities();
  return {};
}

// Asked also without the companion tool: the failed start then holds off
// the next one for a minute.
std::expected<void, Failure> model_proxy(const LaunchFacts&, LaunchPlan& plan) {
  const ProxyStatus proxy = ensure_proxy();
  plan.proxy_ready = proxy.ready;
  plan.proxy_port = proxy.port;
  return {};
}

// The model access its attach plan is made with, from the session's
// recorded access; its notes are what could not be verified.
std::optional<launch_plan::AccessChoice> access_of(std::string_view session_id) {
  auto cached = cached_agent_access(session_id);
  if (!cached) return std::nullopt;
  return launch_plan::AccessChoice{cached->provider == "Ondrel balance" ? cached->provider
                                   : provider_by_id(cached->provider)   ? provider_by_id(cached->provider)->name
                                                                        : cached->provider,
                                   cached->notes, cached->via_proxy};
}

// The person's own keys for Claude Code: always for a session the person
// started, only where a key is mapped for helpers for one started for them,
// and never for the Orchestrator, who runs on her own login.
std::vector<std::pair<std::string, std::string>> own_keys(const LaunchFacts& f, const LaunchPlan& plan) {
  // Who started it is the access mode itself (0 always, 1 helpers only,
  // 2 never).
  const auto mode = static_cast<uint8_t>(f.starter);
  return agent_access(f.state.data_dir, "claude", f.session_id, mode, plan.proxy_ready, plan.proxy_port);
}

// The Ondrel balance through the gateway, or the person's own subscription
// (with a note when the balance was wanted). The catalog's check of the
// model: a model it does not offer keeps the session on the person's own
// subscription.
std::expected<void, Failure> decide_model_access(const LaunchFacts& f, LaunchPlan& plan) {
  const Role* role = f.role ? &*f.role : nullptr;
  CatalogLaunchInput catalog_in;
  catalog_in.balance = f.balance;
  catalog_in.model = f.model;
  catalog_in.model_from_catalog = f.balance && !catalog_in.model.empty();
  catalog_in.role_wants_catalog = role && role->source != ModelSource::own && !role->model.empty();
  const CatalogLaunchCheck catalog = catalog_launch_check(catalog_in);
  plan.catalog = catalog.catalog;
  // Claude's own settings matter only to a session that could reach the gateway.
  auto overrides = f.balance && catalog.model_ok ? claude_settings_override_lines(f.folder)
                                                 : std::vector<std::string>{};
  auto decision = claude_gateway_decision(f.balance, catalog.model_ok, overrides, gateway_key_command(),
                                          [] { return gateway_state_read(); });
  if (auto* stopped = std::get_if<GatewayStopped>(&decision)) return std::unexpected(stopped->message);
  if (auto* gateway = std::get_if<UseGateway>(&decision)) {
    record_session_access(f.session_id, {"claude", "Ondrel balance", {}, false});
    plan.provider_env = gateway->env;
    plan.balance_in_use = true;
    // A session on the gateway gets its key from the gateway-key mode.
    plan.key_helper = gateway_key_command();
  } else {
    if (auto* own = std::get_if<OwnSubscription>(&decision)) plan.notes.push_back(own->notice);
    plan.provider_env = own_keys(f, plan);
  }
  plan.access = access_of(f.session_id);
  return {};
}

// A decision that itself fails leaves the session on the person's own
// subscription, with the gateway's refusal as its note when the balance was
// wanted.
std::expected<void, Failure> model_access(const LaunchFacts& f, LaunchPlan& plan) {
  try {
    return decide_model_access(f, plan);
  } catch (...) {
  }
  plan.balance_in_use = false;
  plan.key_helper.reset();
  plan.notes.clear();
  if (f.balance) plan.notes.push_back(gateway_refusal_text());
  plan.provider_env = own_keys(f, plan);
  plan.access = access_of(f.session_id);
  return {};
}

// The settings for the balance could not be written: the person's own
// subscription instead, with the catalog that tells whether the model may
// come only from Ondrel.
std::expected<void, Failure> own_access(const LaunchFacts& f, LaunchPlan& plan) {
  if (plan.catalog.is_null() && f.role && !f.role->source && !f.role->model.empty())
    plan.catalog = read_models_catalog(false);
  plan.own_env = own_keys(f, plan);
  plan.access = access_of(f.session_id);
  plan.key_helper.reset();
  return {};
}

}  // namespace

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c) {
  TRY(c.add(launch_plan::Step::model_catalog, "access", model_catalog));
  TRY(c.add(launch_plan::Step::login_env, "access", login_env));
  TRY(c.add(launch_plan::Step::model_proxy, "access", model_proxy));
  TRY(c.add(launch_plan::Step::model_access, "access", model_access));
  TRY(c.add(launch_plan::Step::own_access, "access", own_access));
  return {};
}

}  // namespace ondrel::access
