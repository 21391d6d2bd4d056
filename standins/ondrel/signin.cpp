// The cloud connect of the sign-in and the signed task commands:
//   cloud connect --json --print-instance-key    this instance's public key
//                                                (scenario "instance_key_out"
//                                                printed instead when given)
//   cloud connect --enrollment-token-stdin       reads the token from standard
//                                                input; echoes it in its output
//                                                (exit "enrol_exit", default 0)
//   cloud connect --json --no-browser …          with "--app-keys -" or
//                                                "--chat-key -" reads one line of
//                                                key offers and checks each
//                                                binding signature; prints a
//                                                device code line, waits for
//                                                <data>/connect-confirmed when
//                                                "connect_wait" is true, then
//                                                prints {"event":"connected"}
//   cloud worker on --json                       reads the turn-on line and
//                                                checks its presence signature
//                                                with the task pickup key bound
//                                                at connect
//   cloud connect --yes                          in a folder the scenario's
//                                                "share_projects" names
//                                                ({folder: vault}): shares it;
//                                                asks for the folder's name,
//                                                waiting (state "share_waiting",
//                                                folder to its sharing request
//                                                key) until a line comes; the
//                                                name keeps the share in the
//                                                state's "shared_projects"
//   cloud consent --web KEY                      the consent page of the
//                                                waiting share with that key:
//                                                asks for its folder's name as
//                                                above (exit 1 for a key no
//                                                share waits with)
// Daemon routes "tasks.propose.prepare" and "tasks.propose": the prepared
// statement (its own sorted writer), then the signed proposal checked with
// the task proposal key bound at connect. Scenario "signed_tasks":
//   signed (default true), reason, tamper ("title", "extra", "vault"),
//   signed_at_offset (seconds, default 0), key_id_expected.
// Every run is logged; bound keys are kept in the state under "bound_keys".
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "standin.hpp"

namespace standin_signin {

using standin::Json;
using Sorted = nlohmann::json;

// The same text as the default in signed_chat.cpp. Change both together, or the chat and task
// statements would name different instances under a scenario that sets no id.
const char kDefaultInstance[] = "0b7e3c1a-9d2f-4e5a-8c6b-1f2e3d4c5b6a";

// The libsodium length includes the terminating zero, which the resize cuts off again. 32 bytes
// need 43 characters, so the buffer starts with 44.
std::string b64url(const std::string& in) {
  std::string out(sodium_base64_ENCODED_LEN(in.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decoded data is never longer than its text, so a buffer of the input's size is enough and is
// then cut to the real length: 43 characters give 32 bytes. Padding, a character outside the
// URL-safe alphabet or a malformed end gives an empty optional, while empty text gives an empty
// string.
std::optional<std::string> unb64url(const std::string& in) {
  std::string out(in.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.c_str(), in.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// A fixed 32-byte value. --print-instance-key hands it out and offer_holds puts it into the
// statement it checks; both must use this function, or a binding signature made over the printed
// key would not hold.
std::string instance_public_key() { return b64url(std::string(32, '\x11')); }

// Uses the same scenario member as the chat routes, so worker_on and task_routes name the same
// instance as they do. A "signed_chat" object without an id still gives the default.
std::string instance_id(const Json& s) {
  if (auto it = s.find("signed_chat"); it != s.end() && it->is_object())
    return it->value("instance_id", std::string(kDefaultInstance));
  return kDefaultInstance;
}

// The lengths are checked first because libsodium reads 64 and 32 bytes from the pointers without
// knowing the real sizes. Text that does not decode counts as a signature that does not hold.
// Callers run after sodium_init, which signin_verbs and task_routes see to.
bool verify(const std::string& message, const std::string& sig_b64, const std::string& pk_b64) {
  auto sig = unb64url(sig_b64), pk = unb64url(pk_b64);
  if (!sig || !pk || sig->size() != 64 || pk->size() != 32) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(pk->data())) == 0;
}

// The id is the first 8 bytes of the SHA-256 of the decoded key, as 16 lower-case hex digits. It
// hashes the raw bytes, not their base64 text. A key that does not decode gives an empty id.
std::string key_id_of(const std::string& pk_b64) {
  auto pk = unb64url(pk_b64);
  if (!pk) return "";
  unsigned char h[32];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(pk->data()), pk->size());
  char hex[17];
  // Each call writes two digits and a zero that the next call overwrites; the last zero lands at
  // index 16, hence the 17 bytes.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", h[i]);
  return hex;
}

// The name is both the member in the --app-keys document and the member under "bound_keys". The
// domain starts the signed text and the scope goes into the statement, so a signature made for one
// kind does not hold for another. The last word is the error code for a failed offer.
struct KindWords {
  const char *name, *domain, *scope, *invalid;
};
// The order is the order of checking and of the "bindings_verified" log. The chat key must stay
// first, because --chat-key uses kKinds[0].
const KindWords kKinds[] = {
    {"chat_key", "ondrel.cloud.chat_key_bind.v1\n", "person_publish.v1", "chat_key_invalid"},
    {"task_key", "ondrel.cloud.task_propose_key_bind.v1\n", "task_propose_person.v1", "task_propose_key_invalid"},
    {"optin_key", "ondrel.cloud.optin_key_bind.v1\n", "optin.v1", "optin_key_invalid"},
};

// A key offer whose binding signature holds over this instance's key.
bool offer_holds(const KindWords& k, const Json& offer) {
  // The object test has to come first: value() throws on anything else, including the discarded
  // result of a failed parse.
  if (!offer.is_object() || offer.value("alg", "") != "ed25519") return false;
  std::string pk = offer.value("public_key", ""), kid = offer.value("key_id", "");
  // A key that does not decode has an empty id, which a missing key_id would equal; such an offer
  // then fails in verify.
  if (kid != key_id_of(pk)) return false;
  // Sorted keeps its members in alphabetical order and dump() writes no spaces, so the signer must
  // build exactly these bytes: alg, instance_public_key, key_id, public_key, scope. The signature
  // is checked with the offered key itself, which shows that the offer comes from the holder of
  // its secret half.
  Sorted st{{"alg", "ed25519"},
            {"instance_public_key", instance_public_key()},
            {"key_id", kid},
            {"public_key", pk},
            {"scope", k.scope}};
  return verify(std::string(k.domain) + st.dump(), offer.value("bind_signature", ""), pk);
}

bool has(const std::vector<std::string>& args, const char* flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

// Stops at the first line feed, so the caller may keep the input open. End of input gives an empty
// line. A carriage return stays in the text.
std::string read_stdin_line() {
  std::string line;
  std::getline(std::cin, line);
  return line;
}

// Keeps a null pointer out of the JSON values. Unset and empty look alike here, which is why the
// token variable is tested with getenv directly.
const char* env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Prints the error as one event line on standard output and returns the exit status 1 for the
// caller to pass on.
int connect_error(const char* code, const char* message) {
  std::printf("%s\n", Json{{"event", "error"}, {"code", code}, {"message", message}}.dump().c_str());
  std::fflush(stdout);
  return 1;
}

// The flags are tried in a fixed order: printing the instance key, then enrolling, then the
// connect proper. The first two return early and do not touch the state.
int cloud_connect(const std::vector<std::string>& args, const Json& s) {
  std::string cwd = std::filesystem::current_path().string();
  if (has(args, "--print-instance-key")) {
    standin::log_line({{"instance_key", {{"args", args}, {"app_key", env_or("ONDREL_APP_KEY")}}}});
    // Printed without a line feed, unlike the normal answer, so a scenario controls the exact
    // bytes. Going through "%s" keeps percent signs in it literal.
    if (auto out = s.find("instance_key_out"); out != s.end() && out->is_string()) {
      std::printf("%s", out->get<std::string>().c_str());
      return 0;
    }
    std::printf("%s\n",
                Json{{"kind", "cloud.instance_key"}, {"instance_public_key", instance_public_key()}}.dump().c_str());
    return 0;
  }
  if (has(args, "--enrollment-token-stdin")) {
    std::string token = read_stdin_line();
    bool in_args = false;
    // The token counts as found even as part of a longer word. The empty test is needed because
    // find("") succeeds in every string, which would report a token that was never given.
    for (const auto& a : args) in_args = in_args || (!token.empty() && a.find(token) != std::string::npos);
    standin::log_line({{"enrol",
                        {{"args", args},
                         {"stdin_token", token},
                         {"token_in_args", in_args},
                         {"token_env", std::getenv("ONDREL_CLOUD_ENROLLMENT_TOKEN") != nullptr},
                         {"no_color", env_or("NO_COLOR")},
                         {"cwd", cwd}}}});
    int code = standin::sc<int>(s, "enrol_exit", 0);
    std::printf("%s token %s\n", code == 0 ? "Joined your organization with" : "Refused", token.c_str());
    return code;
  }
  std::string input;
  // A connect without key offers must not read, or it would wait for a line that nobody sends.
  if (has(args, "--app-keys") || has(args, "--chat-key")) input = read_stdin_line();
  standin::log_line({{"connect",
                      {{"args", args},
                       {"stdin", input},
                       {"app_key", env_or("ONDREL_APP_KEY")},
                       {"no_browser", env_or("ONDREL_NO_BROWSER")},
                       {"no_color", env_or("NO_COLOR")},
                       {"log", env_or("ONDREL_LOG")},
                       {"token_env", std::getenv("ONDREL_CLOUD_ENROLLMENT_TOKEN") != nullptr},
                       {"cwd", cwd}}}});
  Json state = standin::load_state();
  // A reference into state: keys set through it are stored by the save_state further down. Keys
  // from an earlier connect stay unless the same kind is offered again.
  Json& bound = state["bound_keys"];
  if (!bound.is_object()) bound = Json::object();
  Json checked = Json::array();
  if (has(args, "--app-keys")) {
    Json doc = Json::parse(input, nullptr, false);
    // Text that is not JSON parses to a discarded value, which is not an object, so it ends here
    // together with an empty document.
    if (!doc.is_object() || doc.empty()) return connect_error("chat_key_invalid", "The keys could not be read.");
    // The keys are kept all or none: a failed offer returns before save_state, so kinds accepted
    // earlier in this loop are not stored either. Members with names outside kKinds are skipped
    // without an error.
    for (const auto& k : kKinds) {
      if (!doc.contains(k.name)) continue;
      if (!offer_holds(k, doc[k.name])) return connect_error(k.invalid, "A binding signature does not hold.");
      bound[k.name] = doc[k.name]["public_key"];
      checked.push_back(k.name);
    }
  } else if (has(args, "--chat-key")) {
    Json offer = Json::parse(input, nullptr, false);
    if (!offer_holds(kKinds[0], offer)) return connect_error("chat_key_invalid", "The chat key binding does not hold.");
    bound["chat_key"] = offer["public_key"];
    checked.push_back("chat_key");
  }
  standin::log_line({{"bindings_verified", checked}});
  // Saved before the device code is shown, so the keys stay bound even if the connect is refused
  // further down.
  standin::save_state(state);

  Json code = s.contains("connect_code")
                  ? s["connect_code"]
                  : Json{{"event", "code"},
                         {"user_code", "WDJB-MJHT"},
                         {"verification_uri", "https://cloud.ondrel.dev/device"},
                         {"verification_uri_complete", "https://cloud.ondrel.dev/device?user_code=WDJB-MJHT"},
                         {"expires_in", 600}};
  std::printf("%s\n", code.dump().c_str());
  // Output to a pipe is buffered, and the reader needs the code line now, before the wait below
  // begins.
  std::fflush(stdout);
  // Looks for the file up to 1200 times, 50 ms apart, which makes about 60 seconds. The run then
  // goes on whether or not the file has appeared.
  if (standin::sc<bool>(s, "connect_wait", false)) {
    auto confirm = std::filesystem::path(standin::data_folder()) / "connect-confirmed";
    for (int i = 0; i < 1200 && !std::filesystem::exists(confirm); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Comes after the wait, so the refusal follows the code line as a late answer would, and
  // "connected" is not set.
  if (auto e = s.find("connect_error"); e != s.end() && e->is_string())
    return connect_error(e->get<std::string>().c_str(), "scripted refusal");
  // Loaded afresh because another process may have changed the state during the wait; saving the
  // older copy would undo that. The assignment replaces what bound referred to, so bound must not
  // be used from here on.
  state = standin::load_state();
  state["connected"] = true;
  // Signed in again after a sign-out.
  state.erase("cloud_signed_out");
  standin::save_state(state);
  std::printf("%s\n", Json{{"event", "connected"}}.dump().c_str());
  return 0;
}

// The signature is checked against the opt-in key that an earlier `cloud connect --app-keys`
// stored. A missing key and a signature that does not hold end with different codes, both with
// exit status 1.
int worker_on(const Json& s) {
  std::string line = read_stdin_line();
  Json req = Json::parse(line, nullptr, false);
  Json state = standin::load_state();
  std::string pk = state.contains("bound_keys") ? state["bound_keys"].value("optin_key", "") : "";
  bool valid = false;
  // These tests also protect the second parse below, which would throw on bad input: a line that
  // gets here has already parsed as an object.
  if (req.is_object() && req.contains("presence_signature") && !pk.empty()) {
    // Rebuilds the signed text from the line: members sorted, the signature taken out since it
    // cannot cover itself, and this instance's id put in. A line with members b, a and
    // presence_signature is checked as a, b, instance_id. A signature made for another instance
    // therefore does not hold.
    Sorted st = Sorted::parse(line);
    std::string sig = st["presence_signature"];
    st.erase("presence_signature");
    st["instance_id"] = instance_id(s);
    valid = verify("ondrel.cloud.optin.v1\n" + st.dump(), sig, pk);
  }
  standin::log_line({{"worker_on", {{"stdin", line}, {"verified", valid}, {"app_key", env_or("ONDREL_APP_KEY")}}}});
  // Has to precede the test of valid, which is also false without a key and would give the wrong
  // code.
  if (pk.empty()) {
    std::printf("%s\n", Json{{"ok", false}, {"code", "no_optin_key"}}.dump().c_str());
    return 1;
  }
  if (!valid) {
    std::fprintf(stderr, "The turn-on signature does not hold.\n");
    std::printf("%s\n", Json{{"ok", false}, {"code", "person_unproven"}}.dump().c_str());
    return 1;
  }
  std::printf(
      "%s\n",
      Json{{"ok", true}, {"worker_on", true}, {"optin_id", "opt_0123456789abcdef0123456789abcdef"}}.dump().c_str());
  return 0;
}

// The sharing request key of a folder: "cns_" and 16 characters of the
// lower-case base32 alphabet, the same for the same folder.
std::string share_key(const std::string& folder) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string key = "cns_";
  size_t h = std::hash<std::string>{}(folder);
  for (int i = 0; i < 16; ++i) {
    key += kAlphabet[h % 32];
    // With a 64-bit size_t the first two terms rotate h right by the five bits just used: h / 32
    // drops them and h << 59 puts them back on top. Sixteen characters take 80 bits, more than the
    // hash has, so the term with i keeps later characters from merely repeating earlier ones.
    h = h / 32 ^ (h << 59) ^ static_cast<size_t>(i * 0x9E3779B97F4A7C15ull);
  }
  return key;
}

// Waits for the folder's name typed in the terminal: the yes keeps the
// share in the state. The folder's share waits until then.
int confirm_share(const std::string& folder, const std::string& vault, const char* log_name) {
  namespace fs = std::filesystem;
  // The last part of the path: "/work/shop" asks for "shop".
  const std::string name = fs::path(folder).filename().string();
  std::printf("Or type the project's name (%s) to confirm: ", name.c_str());
  std::fflush(stdout);
  // Closed input gives an empty line, which is handled as a wrong name rather than as an error.
  std::string line = read_stdin_line();
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // Loaded after the wait for the line, so that changes made by other processes meanwhile are
  // kept. The waiting entry goes whatever the answer was; a wrong name ends the request and the
  // share has to be started again.
  Json state = standin::load_state();
  state["share_waiting"].erase(folder);
  // Letter case counts; just trailing spaces and carriage returns were removed above.
  const bool yes = line == name;
  if (yes) state["shared_projects"][folder] = vault;
  standin::save_state(state);
  standin::log_line({{log_name, {{"cwd", folder}, {"shared", yes}}}});
  if (yes)
    std::printf("\nShared %s \xE2\x86\x92 %s (shared)\nThis project now syncs with its vault %s.\n", name.c_str(),
                vault.c_str(), vault.c_str());
  else std::printf("\nNot shared: %s is not the project's name.\n", line.c_str());
  return yes ? 0 : 1;
}

// The folder must match a member of "share_projects" exactly as written, and its vault must be a
// string; anything else gives an empty result.
std::optional<std::string> scenario_vault(const Json& s, const std::string& folder) {
  auto shares = s.find("share_projects");
  if (shares == s.end() || !shares->is_object() || !shares->contains(folder) || !(*shares)[folder].is_string())
    return std::nullopt;
  return (*shares)[folder].get<std::string>();
}

// The share of the working folder with the team, confirmed by typing the
// folder's name (or in the browser, which the stand-in has not).
std::optional<int> share_run(const Json& s) {
  namespace fs = std::filesystem;
  const std::string cwd = fs::current_path().string();
  auto vault = scenario_vault(s, cwd);
  // An empty result is no failure: signin_verbs then goes on with the ordinary connect.
  if (!vault) return std::nullopt;
  const std::string name = fs::path(cwd).filename().string();
  const std::string key = share_key(cwd);
  standin::log_line(
      {{"share_run", {{"cwd", cwd}, {"vault", *vault}, {"id_file", fs::exists(fs::path(cwd) / ".ondrel-id")}}}});
  // Must be saved before the prompt: `cloud consent --web` runs as another process and finds the
  // folder by this key while this one waits.
  Json state = standin::load_state();
  state["share_waiting"][cwd] = key;
  standin::save_state(state);
  std::printf("Sharing %s with your team as %s.\nConfirm it in the browser: https://cloud.ondrel.dev/consent/%s\n",
              name.c_str(), vault->c_str(), key.c_str());
  return confirm_share(cwd, *vault, "share_answer");
}

// The consent page of a share that waits: the stand-in has no browser, so
// the page's yes is the folder's name typed in the terminal.
int consent_run(const std::string& key, const Json& s) {
  Json state = standin::load_state();
  std::string folder;
  // The state maps folder to key, so the search runs over the values. The folder found here is the
  // one shared, whatever folder this command was started in.
  if (auto w = state.find("share_waiting"); w != state.end() && w->is_object())
    for (auto& [f, k] : w->items())
      if (k == Json(key)) folder = f;
  standin::log_line({{"consent",
                      {{"key", key},
                       {"folder", folder.empty() ? Json() : Json(folder)},
                       {"cwd", std::filesystem::current_path().string()}}}});
  if (folder.empty()) {
    std::printf("No share waits for your yes with %s.\n", key.c_str());
    return 1;
  }
  // A waiting folder that the scenario does not name gets a vault built from its last part:
  // "/work/shop" becomes "team/shop".
  const std::string vault = scenario_vault(s, folder).value_or("team/" +
                                                               std::filesystem::path(folder).filename().string());
  std::printf("Opening the consent page in your browser: https://cloud.ondrel.dev/consent/%s\n", key.c_str());
  return confirm_share(folder, vault, "consent_answer");
}

// The exact words `cloud connect --yes` are tried as a share first and fall through to
// cloud_connect if the folder has none. The share and consent paths use no libsodium call, so they
// stand before sodium_init; connect and worker need it.
std::optional<int> signin_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args == std::vector<std::string>{"cloud", "connect", "--yes"})
    if (auto shared = share_run(s)) return shared;
  if (args.size() == 4 && args[0] == "cloud" && args[1] == "consent" && args[2] == "--web")
    return consent_run(args[3], s);
  // A repeated call returns 1, so just a negative result means failure.
  if (sodium_init() < 0) return std::nullopt;
  if (args.size() >= 2 && args[0] == "cloud" && args[1] == "connect") return cloud_connect(args, s);
  if (args.size() >= 3 && args[0] == "cloud" && args[1] == "worker" && args[2] == "on") return worker_on(s);
  return std::nullopt;
}

standin::StandinVerbs verbs(&signin_verbs);

// ---- signed task proposals

Json contract(Json doc) {
  // Overwrites a "contract" member the document may already have. The parameter is a copy, so the
  // caller's document stays as it was.
  doc["contract"] = "local-read/1";
  return doc;
}

// Always UTC, in whole seconds: 0 gives "1970-01-01T00:00:00Z". That is 20 characters and fits the
// buffer.
std::string rfc3339(std::time_t t) {
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Serves two steps that share the state: prepare stores the exact bytes to sign, and propose
// checks the signature over those stored bytes, not over anything the caller sends back. An empty
// result leaves other routes alone.
std::optional<standin::RouteAnswer> task_routes(const std::string& kind, const std::string&, const std::string&,
                                                const Json& body, const Json& s) {
  if (kind != "tasks.propose.prepare" && kind != "tasks.propose") return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  const Json st_cfg = s.contains("signed_tasks") ? s["signed_tasks"] : Json::object();
  Json state = standin::load_state();
  const std::string vault = "5f0e6c1d2b3a49587f6e5d4c3b2a1908";
  if (kind == "tasks.propose.prepare") {
    standin::log_line({{"propose_prepare", body}});
    Json doc{{"kind", "tasks.propose.prepare"},
             {"signed", st_cfg.value("signed", true)},
             {"project_root", body.value("project_root", "")},
             {"vault_id", vault},
             {"instance_id", instance_id(s)}};
    if (st_cfg.contains("reason")) doc["reason"] = st_cfg["reason"];
    if (st_cfg.contains("key_id_expected")) doc["key_id_expected"] = st_cfg["key_id_expected"];
    // Sorted makes dump() canonical, as for the key offers. The offset is added to the current
    // time in seconds, so -600 dates the statement ten minutes back.
    Sorted st{{"schema", "ondrel.cloud.task-propose/v1"},
              {"title", body.value("title", "")},
              {"acceptance", body.value("acceptance", "")},
              {"origin", {{"kind", "person"}}},
              {"session_ref", "ondrel-code"},
              {"signed_at", rfc3339(std::time(nullptr) + st_cfg.value("signed_at_offset", 0))},
              {"instance_id", instance_id(s)},
              {"vault_id", vault}};
    if (body.contains("goal")) st["goal"] = body["goal"];
    std::string tamper = st_cfg.value("tamper", "");
    // Tampering changes the statement alone. The title stored in the state below is still the
    // requested one, so a client has to compare the statement with its own request to notice.
    if (tamper == "title") st["title"] = "Something else entirely";
    if (tamper == "extra") st["priority"] = "high";
    // Copied after the tampering, so the body agrees with the signing input in all but the two
    // removed ids, which the answer carries as members of its own.
    Sorted short_st = st;
    short_st.erase("instance_id");
    short_st.erase("vault_id");
    std::string input = "ondrel.cloud.task_propose_person.v1\n" + st.dump();
    doc["signing_input_b64"] = b64url(input);
    doc["body_b64"] = b64url(short_st.dump());
    // There is one slot: a second prepare replaces the first, and a signature over the earlier
    // statement no longer holds.
    state["signed_tasks"] = {{"input", input}, {"title", body.value("title", "")}};
    standin::save_state(state);
    return standin::RouteAnswer{200, contract(doc).dump()};
  }
  // tasks.propose
  Json task_state = state.value("signed_tasks", Json::object());
  std::string title = task_state.value("title", "");
  // The presence of the member decides, not its content: an empty signature is a signed proposal
  // that fails, not an unsigned one.
  bool is_signed = body.contains("task_signature");
  bool valid = false;
  if (is_signed) {
    std::string pk = state.contains("bound_keys") ? state["bound_keys"].value("task_key", "") : "";
    // The key is the one bound at connect, and the body just names it by id. With no bound key, or
    // with the id of another key, the signature is not checked at all.
    valid = !pk.empty() && key_id_of(pk) == body.value("key_id", "") &&
            verify(task_state.value("input", ""), body.value("task_signature", ""), pk);
  } else {
    // An unsigned proposal has no prepared statement to rely on, so its title comes from the
    // request.
    title = body.value("title", "");
  }
  standin::log_line({{"propose", {{"body", body}, {"signed", is_signed}, {"verified", valid}}}});
  if (is_signed && !valid)
    return standin::RouteAnswer{
        409, contract({{"kind", "error"},
                       {"error", {{"code", "signature_invalid"}, {"message", "The signature does not hold."}}}})
                 .dump()};
  // A signed proposal that held has the origin "person"; an unsigned one is accepted too, but as
  // "agent". The change number is fixed, so repeated proposals get the same one.
  return standin::RouteAnswer{200, contract({{"kind", "tasks.propose"},
                                             {"origin", is_signed ? "person" : "agent"},
                                             {"change", {{"number", 12}, {"state", "open"}, {"title", title}}}})
                                       .dump()};
}

standin::StandinRoutes routes(&task_routes);

}  // namespace standin_signin
