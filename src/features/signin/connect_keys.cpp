#include "features/signin/connect_keys.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/companion/client/cli_tools.hpp"
#include "features/companion/client/launch_key.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel::signin {

namespace {

using device_keys::DeviceKey;
using device_keys::KeyKind;

std::string_view kind_name(KeyKind k) {
  switch (k) {
    case KeyKind::chat: return "chat_key";
    case KeyKind::task_proposal: return "task_key";
    case KeyKind::task_pickup: return "optin_key";
  }
  return "chat_key";
}

// A key offer's members in their sent order (an ordered object).
Json key_offer(const std::string& public_key, const std::string& key_id, const std::string& signature) {
  Json o = Json::object();
  o["alg"] = "ed25519";
  o["public_key"] = public_key;
  o["key_id"] = key_id;
  o["bind_signature"] = signature;
  return o;
}

// One key to offer: what the offer names of it, and the binder that owns it.
struct OfferedKey {
  KeyKind kind;
  std::string key_id, public_key;
  device_keys::KeyBinder bind;
};

bool utf8_folder(const std::string& folder) { return text::is_valid_utf8(folder); }

}  // namespace

KeySteps KeySteps::real() {
  KeySteps s;
  s.launch_key = ::ondrel::launch_key();
  s.load_key = [](KeyKind k) -> std::expected<DeviceKey, std::string> {
    switch (k) {
      case KeyKind::chat: return device_keys::ensure_chat_key();
      case KeyKind::task_proposal: return device_keys::ensure_task_proposal_key();
      case KeyKind::task_pickup: return device_keys::ensure_task_pickup_key();
    }
    return std::unexpected(std::string("no such key"));
  };
  s.is_bound = [](KeyKind k, std::string_view id) { return device_keys::is_key_bound(static_cast<int>(k), id); };
  s.run_instance_key = [](const process::Command& cmd, const std::string& folder) -> std::optional<std::string> {
    auto r = run_ondrel_cli_piped(cmd, folder, std::nullopt, std::chrono::seconds(20));
    if (!r) return std::nullopt;
    return text::utf8_lossy(r->stdout_bytes);
  };
  return s;
}

process::Command instance_key_command(const std::string& tool, const std::string& folder, const EnvList& env) {
  return ondrel_cli_child_env(tool, {"cloud", "connect", "--json", "--print-instance-key"}, folder, env);
}

std::expected<std::string, Failure> read_instance_key(std::string_view out) {
  size_t at = 0;
  while (at <= out.size()) {
    size_t nl = out.find('\n', at);
    std::string_view line = out.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? out.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto text = json_line_text(line);
    if (!text) continue;
    Json doc = Json::parse(*text);
    auto kind = doc.find("kind");
    auto key = doc.find("instance_public_key");
    if (kind != doc.end() && *kind == "cloud.instance_key" && key != doc.end() && key->is_string() &&
        !key->get<std::string>().empty())
      return key->get<std::string>();
    if (auto code = doc.find("code"); code != doc.end() && *code == "app_only")
      return std::unexpected(Failure(ErrorCode::unsupported, "app_only"));
  }
  return std::unexpected(std::string("chat_key"));
}

std::expected<ConnectPlan, std::string> connect_with_app_keys(const KeySteps& steps, const std::string& tool,
                                                              const std::vector<std::string>& args,
                                                              const std::string& folder, const EnvList& env,
                                                              bool connected, bool offers_pickup_key) {
  if (!steps.launch_key) return std::unexpected(std::string("app_only"));
  std::vector<KeyKind> kinds{KeyKind::chat, KeyKind::task_proposal};
  if (offers_pickup_key) kinds.push_back(KeyKind::task_pickup);
  std::vector<OfferedKey> keys;
  for (KeyKind k : kinds) {
    auto key = steps.load_key(k);
    if (!key) return std::unexpected(std::string(kind_name(k)));
    std::string id = key->key_id(), public_key = key->public_key_text();
    keys.push_back({k, std::move(id), std::move(public_key), device_keys::KeyBinder(k, std::move(*key))});
  }
  std::vector<size_t> to_bind;
  for (size_t i = 0; i < keys.size(); ++i)
    if (!connected || !steps.is_bound(keys[i].kind, keys[i].key_id)) to_bind.push_back(i);
  if (to_bind.empty()) return ConnectPlan{ondrel_cli_child_env(tool, args, folder, env), std::nullopt, {}};

  if (!utf8_folder(folder)) return std::unexpected(std::string("app_keys"));
  process::Command ask = instance_key_command(tool, folder, env);
  ask.env("ONDREL_APP_KEY", *steps.launch_key);
  auto printed = steps.run_instance_key(ask, folder);
  if (!printed) return std::unexpected(std::string("app_keys"));
  auto instance_key = read_instance_key(*printed);
  if (!instance_key)
    return std::unexpected(instance_key.error().code == ErrorCode::unsupported ? instance_key.error().sentence
                                                                               : "app_keys");

  Json doc = Json::object();
  std::vector<BoundKey> bound;
  for (size_t i : to_bind) {
    const OfferedKey& key = keys[i];
    auto signature = key.bind(*instance_key);
    if (!signature) return std::unexpected(std::string(kind_name(key.kind)));
    doc[std::string(kind_name(key.kind))] = key_offer(key.public_key, key.key_id, *signature);
    bound.push_back({key.kind, key.key_id});
  }
  std::vector<std::string> full = args;
  full.insert(full.end(), {"--app-keys", "-"});
  process::Command cmd = ondrel_cli_child_env(tool, full, folder, env);
  cmd.env("ONDREL_APP_KEY", *steps.launch_key);
  return ConnectPlan{std::move(cmd), doc.dump() + "\n", std::move(bound)};
}

std::expected<ConnectPlan, std::string> connect_with_chat_key(const KeySteps& steps, const std::string& tool,
                                                              const std::vector<std::string>& args,
                                                              const std::string& folder, const EnvList& env) {
  const std::string fail = "chat_key";
  if (!steps.launch_key) return std::unexpected(std::string("app_only"));
  auto key = steps.load_key(KeyKind::chat);
  if (!key) return std::unexpected(fail);
  if (!utf8_folder(folder)) return std::unexpected(fail);
  process::Command ask = instance_key_command(tool, folder, env);
  ask.env("ONDREL_APP_KEY", *steps.launch_key);
  auto printed = steps.run_instance_key(ask, folder);
  if (!printed) return std::unexpected(fail);
  auto instance_key = TRY(sentence_only(read_instance_key(*printed)));
  auto signature = device_keys::sign_key_binding(device_keys::kind_info(KeyKind::chat), *key, instance_key);
  if (!signature) return std::unexpected(fail);
  std::vector<std::string> full = args;
  full.insert(full.end(), {"--chat-key", "-"});
  process::Command cmd = ondrel_cli_child_env(tool, full, folder, env);
  cmd.env("ONDREL_APP_KEY", *steps.launch_key);
  return ConnectPlan{std::move(cmd), key_offer(key->public_key_text(), key->key_id(), *signature).dump() + "\n", {}};
}

}  // namespace ondrel::signin
