/*
 * Holds the current account's last gateway answer and key in one slot in memory, and turns them
 * into the decision and wording for a new session. Each entry carries the account generation it
 * was stored under, and the slot is reached under one mutex through a check that drops entries of
 * another generation. Storing also registers the reset that runs when an account ends. The
 * decision calls the given reader first and then asks the slot why no access came back, so the
 * reader has to record its reason before it returns.
 */
#include "features/access/gateway_state.hpp"

#include <limits>
#include <mutex>

#include "base/text.hpp"
#include "features/cloud/account_scope.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;

// Answer and key are independent: an entry may hold a refusal next to a key that is still usable.
struct SlotEntry {
  uint64_t generation = 0;
  std::optional<GatewayKey> key;
  Json answer;
};
std::mutex g_slot_mu;
std::optional<SlotEntry> g_slot;

bool key_fresh(const GatewayKey& k, int64_t now_us) {
  // The comparison guards the subtraction against overflow for an expiry near the minimum. A key
  // that expires at 600 s counts as fresh until just before 480 s.
  int64_t limit = k.expires_at_us < std::numeric_limits<int64_t>::min() + 120'000'000
                      ? std::numeric_limits<int64_t>::min()
                      : k.expires_at_us - 120'000'000;
  return now_us < limit;
}

// The entry when it belongs to the current account; another account's is
// dropped. Call with the slot's lock held.
SlotEntry* current_entry() {
  if (g_slot && g_slot->generation != account_generation()) g_slot.reset();
  return g_slot ? &*g_slot : nullptr;
}

// The paths are put between double quotes, so spaces are fine, but a double quote would end the
// quoted part, and a shell expands $ and backticks even inside it.
bool unsafe_in_command(std::string_view s) { return s.find_first_of("\n\r\"$%`") != std::string_view::npos; }

// Starts with a comma because it continues a refusal message, which therefore has no full stop of
// its own.
const char* const kOwn = ", so this session uses your own subscription.";

}  // namespace

std::optional<std::string> gateway_key_command_for(const std::string& exe, const fs::path& data_dir) {
  if (exe.empty() || !text::is_valid_utf8(exe) || unsafe_in_command(exe)) return std::nullopt;
  const std::string program = "\"" + exe + "\" gateway-key";
  if (!data_dir.empty()) {
    std::string refusal = (data_dir / "gateway-refusal.json").string();
    // A refusal path that does not fit drops only the argument, not the command. The helper then
    // still prints keys but records no refusals.
    if (text::is_valid_utf8(refusal) && !unsafe_in_command(refusal)) return program + " \"" + refusal + "\"";
  }
  return program;
}

std::optional<std::string> gateway_key_command() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return gateway_key_command_for(exe.string(), gateway_data_dir().value_or(fs::path()));
}

void store_gateway_refusal(const Json& record) {
  // Registered before the lock is taken: reset_gateway_for_account locks the same mutex, which
  // cannot be locked twice by one thread.
  on_account_change(AccountCache::gateway_state, reset_gateway_for_account);
  std::lock_guard lk(g_slot_mu);
  std::optional<GatewayKey> key;
  // The key is moved out first because the next line replaces the whole entry.
  if (SlotEntry* e = current_entry()) key = std::move(e->key);
  g_slot = SlotEntry{account_generation(), std::move(key), record};
}

void record_gateway_state(const std::optional<std::string>& state) {
  // No state is stored as null, which gateway_refusal_reason reads back as none.
  store_gateway_refusal(Json{{"state", state ? Json(*state) : Json(nullptr)}});
}

// Gives whatever state text was stored, so after a successful request it can be "ready"; the
// messages treat such a state like an unknown reason.
std::optional<std::string> gateway_refusal_reason() {
  std::lock_guard lk(g_slot_mu);
  if (SlotEntry* e = current_entry()) {
    const Json& r = e->answer;
    if (r.is_object() && r.contains("state") && r["state"].is_string()) return r["state"].get<std::string>();
  }
  return std::nullopt;
}

std::optional<GatewayKey> cached_gateway_key(int64_t now_us) {
  std::lock_guard lk(g_slot_mu);
  if (SlotEntry* e = current_entry(); e && e->key && key_fresh(*e->key, now_us)) return e->key;
  return std::nullopt;
}

bool store_fresh_gateway_answer(uint64_t asked_under, const ParsedGatewayAnswer& fresh, int64_t now_us) {
  on_account_change(AccountCache::gateway_state, reset_gateway_for_account);
  std::lock_guard lk(g_slot_mu);
  // Called before the generation check so that a stale entry is dropped even when the answer
  // itself is turned away.
  SlotEntry* kept = current_entry();
  const uint64_t now_gen = account_generation();
  if (now_gen != asked_under) return false;
  if (fresh.answer.value("ok", Json()) == Json(true)) {
    // An ok answer replaces the entry together with its key. A refusal brings no key, so the
    // earlier key goes as well.
    g_slot = SlotEntry{now_gen, fresh.key, fresh.answer};
  } else if (kept && kept->key && key_fresh(*kept->key, now_us)) {
    // The request failed, but the old key still has more than two minutes: it is kept, and the
    // state is cleared so that no old reason remains.
    g_slot = SlotEntry{now_gen, std::move(kept->key), Json{{"state", nullptr}}};
  } else {
    g_slot.reset();
  }
  return true;
}

void reset_gateway_for_account(uint64_t ended) {
  {
    std::lock_guard lk(g_slot_mu);
    // Only the ended generation is emptied, so an entry already stored for the next account
    // survives a late call. The block releases the lock before the file is removed.
    if (g_slot && g_slot->generation == ended) g_slot.reset();
  }
  if (auto path = gateway_refusal_path()) remove_file_quietly(*path);
}

void clear_gateway_slot_for_tests() {
  std::lock_guard lk(g_slot_mu);
  g_slot.reset();
}

std::string gateway_refusal_message(const std::optional<std::string>& reason) {
  if (reason == "too_many_keys")
    return "Too many sessions on this computer use your Ondrel balance at once (end one, or try again in a few "
           "minutes)";
  if (reason == "no_credit") return "Your Ondrel plan has no model credit";
  if (reason == "forbidden") return "You may not use your team's Ondrel balance (ask an owner of the team)";
  if (reason == "stopped")
    return "Your model credit and top-up balance are used up (buy extra usage in Settings › Agents & models)";
  // Covers "not_configured", no recorded reason and any state not named above.
  return "Ondrel did not hand over a key for your balance";
}

std::string gateway_refusal_text() { return gateway_refusal_message(gateway_refusal_reason()) + kOwn + "\r\n"; }

// The checks run from what needs no waiting to the read that may block. A missing precondition
// gives the person's own subscription with a note; only used-up credit stops the start.
ClaudeGatewayDecision claude_gateway_decision(bool uses_gateway, bool serves_claude,
                                              const std::vector<std::string>& overriding,
                                              const std::optional<std::string>& key_command,
                                              const GatewayStateReader& read_state,
                                              const std::function<int64_t()>& now_us) {
  if (!uses_gateway) return NotApplicable{};
  if (!serves_claude)
    return OwnSubscription{
        "Ondrel models are not available for Claude Code yet, so this session uses your own subscription.\r\n"};
  if (!overriding.empty()) {
    std::string names;
    // Joins the names with commas: two settings A and B give "A, B".
    for (size_t i = 0; i < overriding.size(); ++i) names += (i ? ", " : "") + overriding[i];
    return OwnSubscription{"Claude's own settings set " + names +
                           ", which would replace Ondrel's model gateway, so this session uses your own "
                           "subscription. Remove them to use your Ondrel balance.\r\n"};
  }
  if (!key_command)
    return OwnSubscription{std::string("Ondrel did not hand over a key for your balance") + kOwn + "\r\n"};
  if (read_state)
    if (auto access = read_state()) return UseGateway{gateway_env(*access, now_us())};
  // Checked only after the read, which is what records "stopped". With no reader given, a state
  // recorded earlier for this account still counts.
  if (gateway_refusal_reason() == "stopped")
    return GatewayStopped{
        "This month's model credit from your plan and your top-up balance are both used up, so no new session "
        "starts on models from Ondrel. Buy extra usage to go on, wait for the credit to renew, or choose Own "
        "subscription under Settings › Agents & models."};
  return OwnSubscription{gateway_refusal_text()};
}

}  // namespace ondrel
