#include "features/signin/pickup_optin.hpp"

#include <set>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/cloud/status_view.hpp"
#include "features/companion/client/launch_key.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel::signin {

namespace {

constexpr uint64_t kMaxBudget = 9007199254740991ull;
constexpr std::string_view kRefused =
    "Ondrel Code was asked to sign a turn-on of task pickup it did not build, so nothing was signed and task pickup "
    "was not turned on.";

bool is_whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= kMaxBudget;
  return v.is_number_integer() && v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= kMaxBudget;
}

bool is_vault(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return device_keys::is_hex32(s) || device_keys::is_uuid_text(s);
}

bool is_optin_id(const Json& v) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 36 && s.starts_with("opt_") && device_keys::is_hex32(std::string_view(s).substr(4));
}

std::optional<std::string> code_text(const Json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool says_no_optin_key(const Json& a) {
  for (const char* k : {"code", "reason", "error"})
    if (code_text(a, k) == "no_optin_key") return true;
  if (auto e = a.find("error"); e != a.end() && e->is_object() && code_text(*e, "code") == "no_optin_key") return true;
  return false;
}

std::optional<std::string> worker_on_code(const Json& a) {
  auto code = code_text(a, "code");
  if (!code)
    if (auto e = a.find("error"); e != a.end() && e->is_object()) code = code_text(*e, "code");
  static const std::set<std::string> known{"app_only",         "team_stopped",     "not_connected",
                                           "optin_changed",    "person_unproven",  "optin_key_bound",
                                           "vault_not_in_org", "token_enrollment", "optin_key_cleared"};
  if (code && known.contains(*code)) return code;
  return std::nullopt;
}

std::optional<std::string> first_nonblank_line(std::string_view s) {
  size_t at = 0;
  while (at <= s.size()) {
    size_t nl = s.find('\n', at);
    auto line = text::trim(s.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

OptinRefusal optin_error(std::string_view code, std::string_view error) {
  return OptinRefusal{{}, std::string(code), std::string(error)};
}

bool check_pickup_optin(const Json& st) {
  if (!st.is_object()) return false;
  static const std::set<std::string> allowed{"schema", "active", "vaults", "daily_budget", "prev_optin_id"};
  for (const auto& [k, v] : st.items())
    if (!allowed.contains(k)) return false;
  if (st.value("schema", Json()) != "ondrel.cloud.instance-optin-on/v1") return false;
  if (st.value("active", Json()) != Json(true)) return false;
  auto vaults = st.find("vaults");
  if (vaults == st.end() || !vaults->is_array() || vaults->empty()) return false;
  std::set<std::string> seen;
  for (const auto& v : *vaults)
    if (!is_vault(v) || !seen.insert(v.get<std::string>()).second) return false;
  if (auto b = st.find("daily_budget"); b != st.end()) {
    if (!b->is_object()) return false;
    for (const auto& [k, v] : b->items())
      if ((k != "tokens" && k != "tasks") || !is_whole(v)) return false;
  }
  auto prev = st.find("prev_optin_id");
  return prev != st.end() && is_optin_id(*prev);
}

std::expected<std::string, std::string> sign_pickup_optin(const device_keys::DeviceKey& key, const Json& statement,
                                                          std::string_view instance_id) {
  if (!check_pickup_optin(statement) || !device_keys::is_uuid_text(instance_id))
    return std::unexpected(std::string(kRefused));
  Json bound = statement;
  bound["instance_id"] = std::string(instance_id);
  return device_keys::b64url_encode(key.sign(std::string(kOptinDomain) + device_keys::canonical_json(bound)));
}

std::optional<Json> parse_worker_on_answer(std::string_view out) {
  Json whole = Json::parse(text::trim(out), nullptr, false);
  if (whole.is_object()) return whole;
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at <= out.size()) {
    size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    Json j = Json::parse(text::trim(*it), nullptr, false);
    if (j.is_object()) return j;
  }
  return std::nullopt;
}

std::string worker_on_message(std::string_view out, std::string_view err) {
  auto line = first_nonblank_line(err);
  if (!line) line = first_nonblank_line(out);
  if (!line) return "Ondrel did not answer. Task pickup was not turned on.";
  return text::first_chars(*line, 300);
}

OptinAnswer turn_on_task_pickup(OptinService& service, OptinKeys& keys, const Json& vaults,
                                const std::optional<Json>& daily_budget, const std::optional<Json>& prev_optin_id) {
  if (!vaults.is_array() || vaults.empty())
    return optin_error("no_vaults", "Choose at least one vault for task pickup. Task pickup was not turned on.");
  Json budget = daily_budget.value_or(Json());
  if (!budget.is_null()) {
    bool ok = budget.is_object();
    if (ok)
      for (const auto& [k, v] : budget.items()) ok = ok && is_whole(v);
    if (!ok)
      return optin_error("bad_budget",
                         "The daily budget must be whole numbers no larger than 9007199254740991. Task pickup was not "
                         "turned on.");
  }
  Json st = Json::object();
  st["schema"] = "ondrel.cloud.instance-optin-on/v1";
  st["active"] = true;
  st["vaults"] = vaults;
  if (budget.is_object() && !budget.empty()) st["daily_budget"] = budget;
  const Json prev = prev_optin_id.value_or(Json());
  st["prev_optin_id"] = prev.is_string() && !prev.get<std::string>().empty() ? prev : Json(nullptr);
  if (!check_pickup_optin(st)) return optin_error("refused", kRefused);
  if (!service.worker_on_offered())
    return optin_error(
        "not_offered",
        "This version of Ondrel cannot turn on task pickup from here yet, so nothing was changed. Update "
        "Ondrel, then turn it on again.");
  auto raw_id = service.instance_id();
  auto instance = raw_id ? device_keys::canonical_instance_id(*raw_id) : std::nullopt;
  if (!instance)
    return optin_error("not_connected",
                       "This computer is not connected to a team, so task pickup was not turned on. Connect it first.");
  auto key = keys.load_key();
  if (!key) return optin_error("no_key", key.error());
  auto signature = sign_pickup_optin(*key, st, *instance);
  if (!signature) return optin_error("refused", signature.error());
  Json request = st;
  request["presence_signature"] = *signature;
  auto ran = service.run_worker_on(request.dump() + "\n");
  if (!ran) {
    if (ran.error().code == ErrorCode::unsupported)
      return optin_error("app_only", "Task pickup can only be turned on from Ondrel Code itself. Nothing was changed.");
    return optin_error("failed", ran.error().sentence);
  }
  keys.note_turn_on(key->key_id(), vaults.size());
  auto answer = parse_worker_on_answer(ran->stdout_text);
  if (!answer) return optin_error("failed", worker_on_message(ran->stdout_text, ran->stderr_text));
  if (says_no_optin_key(*answer))
    return optin_error("no_optin_key",
                       "Your team does not know this computer's task pickup key yet, so task pickup was not turned on. "
                       "Connect this computer to your team again, then turn task pickup on.");
  if (answer->value("worker_on", Json()) == Json(false))
    return optin_error("not_turned_on",
                       "Your team did not turn on task pickup for this computer. Nothing was changed.");
  if (ran->success && answer->value("ok", Json()) != Json(false)) return OptinDone{{}, *answer};
  std::string code = worker_on_code(*answer).value_or("failed");
  if (code == "optin_changed")
    return optin_error("optin_changed",
                       "Task pickup was changed somewhere else while you were deciding, so nothing was changed here. "
                       "Check the vaults again, then turn it on again.");
  return optin_error(code, worker_on_message(ran->stdout_text, ran->stderr_text));
}

Json turn_on_task_pickup_signed(OptinService& service, OptinKeys& keys, const Json& vaults,
                                const std::optional<Json>& daily_budget, const std::optional<Json>& prev_optin_id) {
  return write_record(turn_on_task_pickup(service, keys, vaults, daily_budget, prev_optin_id));
}

std::optional<std::string> CompanionOptinService::instance_id() {
  Json status = cloud_status_view(std::nullopt, false);
  if (!status.is_object()) return std::nullopt;
  return code_text(status, "instance_id");
}

bool CompanionOptinService::worker_on_offered() {
  auto r = run_ondrel_cli({"cloud", "worker", "status", "--json"}, folder_, std::nullopt, std::chrono::seconds(25));
  if (!r) return false;
  auto answer = parse_worker_on_answer(text::utf8_lossy(r->stdout_bytes));
  if (!answer) return false;
  auto caps = answer->find("capabilities");
  return caps != answer->end() && caps->is_object() && caps->value("worker_on", Json()) == Json(true);
}

std::expected<WorkerOnRun, Failure> CompanionOptinService::run_worker_on(const std::string& text) {
  auto key = launch_key();
  if (!key) return std::unexpected(Failure(ErrorCode::unsupported, "app_only"));
  auto r = TRY(sentence_only(run_ondrel_cli({"cloud", "worker", "on", "--json"}, folder_, text,
                                            std::chrono::seconds(25), {{"ONDREL_APP_KEY", *key}})));
  return WorkerOnRun{text::utf8_lossy(r.stdout_bytes), text::utf8_lossy(r.stderr_bytes), r.success};
}

std::expected<device_keys::DeviceKey, std::string> KeyringOptinKeys::load_key() {
  return device_keys::ensure_task_pickup_key();
}
void KeyringOptinKeys::note_turn_on(std::string_view key_id, size_t vaults) {
  device_keys::note_task_pickup_key_signed(device_keys::default_context().data_dir, key_id,
                                           static_cast<int64_t>(vaults));
}

}  // namespace ondrel::signin
