/*
 * Decides from each cloud status answer whether the connected account is still the one seen
 * before, and moves a shared counter when it is not. A status is boiled down to unknown, signed
 * out or an account text, and two texts are compared piece by piece so that a fuller text of the
 * same account does not count as a change. One mutex guards the account seen and stays held while
 * the drop hooks run; the hook list has its own mutex.
 */
#include "features/account_scope/account_scope.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace ondrel {

namespace {

std::atomic<uint64_t> g_generation{0};
std::mutex g_mu;
// Nothing seen yet; seen signed out (an empty inner value); or the account.
std::optional<std::optional<std::string>> g_account;
std::mutex g_hooks_mu;
using DropHook = std::pair<AccountCache, void (*)(uint64_t)>;
std::vector<DropHook> g_hooks;  // kept sorted by cache, stable

void run_drop_hooks(uint64_t ended) {
  std::vector<DropHook> hooks;
  {
    std::lock_guard lk(g_hooks_mu);
    // Copying lets the hooks run without this mutex, so one of them may register another. The
    // caller still holds g_mu, so a hook must not call note_connected_account.
    hooks = g_hooks;
  }
  for (const auto& [cache, drop] : hooks) drop(ended);
}

// What a status answer shows: none (nothing observable), signed out (an
// empty inner value) or an account text.
std::optional<std::optional<std::string>> observed_state(const Json& status) {
  if (!status.is_object()) return std::nullopt;
  auto is = [&](const char* k, bool b) {
    auto it = status.find(k);
    return it != status.end() && it->is_boolean() && it->get<bool>() == b;
  };
  if (!is("ok", true)) return std::nullopt;
  if (is("connected", true)) {
    auto it = status.find("account");
    if (it != status.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return std::optional<std::string>(it->get<std::string>());
    // Connected without an account text proves no change, so it counts as nothing observable
    // rather than as signed out, and the caches stay.
    return std::nullopt;
  }
  if (is("connected", false) && is("available", true)) return std::optional<std::string>();
  return std::nullopt;
}

}  // namespace

std::vector<AccountPiece> account_pieces(std::string_view text) {
  std::vector<AccountPiece> out;
  size_t start = 0;
  // The bound includes text.size(), so an empty text or one ending in ";" gives a last empty
  // piece, which has no "=" and is skipped.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0)
      out.push_back({std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))});
    start = end + 1;
  }
  if (out.empty()) out.push_back({"", std::string(text)});
  return out;
}

std::optional<std::string> same_account_merged(std::string_view recorded, std::string_view observed) {
  auto a = account_pieces(recorded);
  auto b = account_pieces(observed);
  bool shared = false;
  for (const auto& pb : b)
    for (const auto& pa : a)
      if (pa.key == pb.key) {
        if (pa.value != pb.value) return std::nullopt;
        shared = true;
      }
  if (!shared) return std::nullopt;
  for (const auto& pa : a)
    if (pa.key.empty()) return std::string(recorded);
  // Recorded "i=1;u=2" and observed "u=2;o=3" share u and give "i=1;u=2;o=3", so later texts can
  // be matched by o as well.
  std::string merged;
  auto add = [&](const AccountPiece& p) {
    if (!merged.empty()) merged += ';';
    merged += p.key + "=" + p.value;
  };
  for (const auto& pa : a) add(pa);
  for (const auto& pb : b) {
    if (pb.key.empty()) continue;
    bool known = false;
    for (const auto& pa : a) known = known || pa.key == pb.key;
    if (!known) add(pb);
  }
  return merged;
}

uint64_t account_generation() { return g_generation.load(); }

std::pair<bool, uint64_t> note_connected_account(const Json& status, uint64_t generation) {
  std::lock_guard lk(g_mu);
  // Checked under the lock, so no account change can slip in between this test and the noting
  // below.
  if (generation != g_generation.load()) return {false, g_generation.load()};
  auto seen = observed_state(status);
  if (!seen) return {true, g_generation.load()};
  if (!g_account) {
    g_account = seen;
    return {true, g_generation.load()};
  }
  const auto& was = *g_account;
  bool changed = false;
  if (!was && !*seen) {
    changed = false;
  } else if (!was || !*seen) {
    changed = true;
  } else if (auto merged = same_account_merged(*was, **seen)) {
    // The record grows but the generation stays, as this is still the same account.
    g_account = std::optional<std::string>(std::move(*merged));
  } else {
    changed = true;
  }
  if (changed) {
    g_account = seen;
    // The counter moves before the first hook runs; fetch_add returns the old value, so going from
    // 4 to 5 hands the hooks 4.
    run_drop_hooks(g_generation.fetch_add(1));
  }
  return {true, g_generation.load()};
}

Json account_changed_answer(const Json& data) {
  Json out{{"ok", false}, {"available", false}, {"code", "account_changed"}};
  if (data.is_object())
    for (const auto& [k, v] : data.items()) out[k] = v;
  return out;
}

void on_account_change(AccountCache cache, void (*drop)(uint64_t ended)) {
  std::lock_guard lk(g_hooks_mu);
  for (const auto& h : g_hooks)
    if (h == DropHook{cache, drop}) return;
  // upper_bound lands behind the hooks of the same cache, which keeps their registration order.
  auto after = std::upper_bound(g_hooks.begin(), g_hooks.end(), cache,
                                [](AccountCache c, const DropHook& h) { return c < h.first; });
  g_hooks.insert(after, {cache, drop});
}

void reset_account_scope_for_tests() {
  std::lock_guard lk(g_mu);
  g_account.reset();
  g_generation.fetch_add(1);
}

}  // namespace ondrel
