/*
 * Builds the token account in two layers. token_account_of is pure computation: it sums the open
 * sessions by attribution and role, joins them with the ledger's closed sessions into one list of
 * tallies, and derives a row per task from that list. read_token_account gathers its input from
 * transcripts, attach plans and the ledger file, then fills in missing merge commits, which may
 * start git. Only tokens attributed to the proxy are counted; others are kept in separate sums, so
 * nothing is silently left out.
 */
#include "features/tokens/token_account.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "features/attach/plan_store.hpp"
#include "features/tokens/task_merges.hpp"

namespace ondrel {

namespace {

// A running sum; the grand total is worked out in view(), so it cannot drift from the four parts.
struct Totals {
  uint64_t sessions = 0;
  Tokens tokens;
  TokenTotals view() const { return {sessions, tokens, tokens.total()}; }
  void add(const Tokens& t) {
    ++sessions;
    tokens += t;
  }
};

// One session, open or closed, in the form the task rows need. aliases holds keys of older ledger
// records of the same agent session, so children spawned under such a key still find their parent.
struct Tally {
  std::optional<Tokens> tokens;
  std::string key, name, agent_id;
  std::vector<std::string> aliases;
  std::optional<std::string> spawned_by;
  bool closed = false;
  Attribution attribution = Attribution::unknown;
};

struct MergeEntry {
  uint64_t task = 0;
  std::optional<std::string> mr, sha;
};

// Collects the sessions that belong to a task: those whose name carries its number, and all their
// descendants through spawned_by, whatever these are called.
MergeTokens merge_tokens_row(const MergeEntry& entry, const std::vector<Tally>& tallies) {
  std::set<std::string> set;
  for (const auto& t : tallies)
    if (task_number_in_name(t.name) == entry.task) set.insert(t.key);
  // Repeats until a pass adds nothing, because parents is fixed at the start of a pass. If a is
  // named "#42 fix", b was spawned by a and c by b, the first pass adds b, the second c, and the
  // third ends the loop. The set only grows, so sessions that name each other as parent cannot
  // keep it running.
  for (bool grew = true; grew;) {
    grew = false;
    std::set<std::string> parents;
    for (const auto& t : tallies)
      if (set.contains(t.key)) {
        parents.insert(t.key);
        parents.insert(t.aliases.begin(), t.aliases.end());
      }
    for (const auto& t : tallies)
      if (!set.contains(t.key) && t.spawned_by && parents.contains(*t.spawned_by)) {
        set.insert(t.key);
        grew = true;
      }
  }
  std::vector<std::string> names;
  Totals counted, not_counted;
  uint64_t closed = 0, missing = 0;
  for (const auto& t : tallies) {
    if (!set.contains(t.key)) continue;
    names.push_back(t.name);
    // A session without usage still counts as a session with zero tokens; missing tells it apart
    // from one that used none.
    const Tokens tk = t.tokens.value_or(Tokens{});
    (t.attribution == Attribution::proxy ? counted : not_counted).add(tk);
    if (t.closed) ++closed;
    if (!t.tokens) ++missing;
  }
  // One unreadable transcript or one session outside the proxy is enough to make the row
  // unverified, since its counted sum may then be too low. A row without sessions is unverified
  // too.
  const bool verified = counted.sessions >= 1 && missing == 0 && not_counted.sessions == 0;
  return MergeTokens{entry.task,         entry.mr, entry.sha, std::move(names), counted.view(),
                     not_counted.view(), closed,   missing,   verified};
}

}  // namespace

const char* attribution_text(Attribution a) {
  switch (a) {
    case Attribution::proxy: return "proxy";
    case Attribution::not_via_proxy: return "not_via_proxy";
    case Attribution::not_attributed: return "not_attributed";
    case Attribution::unknown: return "unknown";
  }
  return "unknown";
}

Attribution proxy_attribution(const std::optional<ProxyPart>& part) {
  if (!part) return Attribution::unknown;
  // Tested before the on flag, so this value gives not_attributed even when the proxy was off.
  // After that the flag decides, and a value not listed here falls to not_via_proxy.
  if (part->value == "Not attributed") return Attribution::not_attributed;
  if (!part->on) return Attribution::not_via_proxy;
  if (part->value == "Session" || part->value == "Your setup") return Attribution::proxy;
  if (part->value == "Instance") return Attribution::not_attributed;
  return Attribution::not_via_proxy;
}

Json empty_token_account() { return build_token_account({}, {}, {}); }

Json build_token_account(const std::vector<OpenSession>& open, const std::vector<Closed>& ledger,
                         const std::vector<MergeReq>& merges) {
  return write_record(token_account_of(open, ledger, merges));
}

TokenAccount token_account_of(const std::vector<OpenSession>& open, const std::vector<Closed>& ledger,
                              const std::vector<MergeReq>& merges) {
  TokenAccount account;
  // Phase 1: open sessions, totals and roles.
  Totals counted, not_counted;
  std::vector<std::string> not_counted_names;
  uint64_t by_attr[3] = {0, 0, 0};
  struct RoleRow {
    std::string role;
    Totals totals;
  };
  std::vector<RoleRow> roles;
  for (const auto& o : open) {
    const Tokens tk = o.tokens.value_or(Tokens{});
    const Attribution attr = proxy_attribution(o.proxy);
    std::string label = o.session.role ? std::string(text::trim(*o.session.role)) : std::string();
    // A missing role and one of blanks only share the label "session", and so one role row.
    if (label.empty()) label = "session";
    if (attr == Attribution::proxy) {
      counted.add(tk);
      auto it = std::find_if(roles.begin(), roles.end(), [&](const RoleRow& r) { return r.role == label; });
      // push_back may move the vector's storage, so the iterator is taken anew before it is used.
      if (it == roles.end()) roles.push_back({label, {}}), it = roles.end() - 1;
      it->totals.add(tk);
    } else {
      not_counted.add(tk);
      not_counted_names.push_back(o.session.name);
      // Relies on the order of the enum: proxy is 0 and handled above, so not_via_proxy,
      // not_attributed and unknown (1 to 3) fall on slots 0 to 2.
      ++by_attr[static_cast<int>(attr) - 1];
    }
    account.sessions.push_back(
        {o.session.key, o.session.name, label, attribution_text(attr), tk, tk.total(), o.tokens.has_value()});
  }
  std::stable_sort(roles.begin(), roles.end(), [](const RoleRow& a, const RoleRow& b) {
    return a.totals.tokens.total() > b.totals.tokens.total();
  });
  for (const auto& r : roles)
    account.by_role.push_back({r.role, r.totals.sessions, r.totals.tokens, r.totals.tokens.total()});

  // Phase 2: tallies of open sessions, then the ledger's (newest close
  // decides which key or alias a record becomes; file order is kept).
  std::vector<Tally> tallies;
  // Open sessions go in first, so a ledger record with the same key or agent id yields to the live
  // one and its tokens are not summed twice.
  for (const auto& o : open)
    tallies.push_back({o.tokens,
                       o.session.key,
                       o.session.name,
                       o.session.id,
                       {},
                       o.session.spawned_by,
                       false,
                       proxy_attribution(o.proxy)});
  const size_t open_count = tallies.size();
  std::vector<size_t> order(ledger.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ledger[a].closed_at > ledger[b].closed_at; });
  std::vector<std::pair<size_t, Tally>> from_ledger;  // (file position, tally)
  for (size_t i : order) {
    const Closed& c = ledger[i];
    auto same_key = [&](const Tally& t) { return t.key == c.key; };
    if (std::any_of(tallies.begin(), tallies.end(), same_key) ||
        std::any_of(from_ledger.begin(), from_ledger.end(), [&](const auto& p) { return same_key(p.second); }))
      continue;
    // A record with another key but a known agent id is the same conversation, so only its key is
    // kept, as an alias. An empty id proves nothing and is not compared, or unrelated records
    // would merge.
    if (!c.claude_id.empty()) {
      Tally* alias_of = nullptr;
      for (auto& t : tallies)
        if (t.agent_id == c.claude_id) {
          alias_of = &t;
          break;
        }
      if (!alias_of)
        for (auto& p : from_ledger)
          if (p.second.agent_id == c.claude_id) {
            alias_of = &p.second;
            break;
          }
      if (alias_of) {
        alias_of->aliases.push_back(c.key);
        continue;
      }
    }
    from_ledger.emplace_back(
        i, Tally{c.tokens, c.key, c.name, c.claude_id, {}, c.spawned_by, true, proxy_attribution(c.proxy)});
  }
  // Back from newest first to file order, which is the order in which a task row lists its closed
  // sessions.
  std::stable_sort(from_ledger.begin(), from_ledger.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& p : from_ledger) tallies.push_back(std::move(p.second));
  (void)open_count;

  // Phase 3: the requested merges, then up to 12 recent ledger tasks.
  std::vector<MergeEntry> entries;
  for (const auto& m : merges) entries.push_back({m.task, m.mr, m.sha});
  auto tasks = ledger_task_list(ledger);
  // The limit applies to the ledger's tasks looked at, not to the rows added: if 5 of the first 12
  // were requested already, 7 are added.
  for (size_t i = 0; i < tasks.size() && i < 12; ++i)
    if (std::none_of(entries.begin(), entries.end(), [&](const MergeEntry& e) { return e.task == tasks[i].first; }))
      entries.push_back({tasks[i].first, std::nullopt, std::nullopt});

  // A session may stand in several rows, for example when a child names a task other than its
  // parent's, so the rows' sums need not add up to the account's totals.
  for (const auto& e : entries) account.merges.push_back(merge_tokens_row(e, tallies));

  account.counted = counted.view();
  account.not_counted = {
      not_counted.sessions, not_counted.tokens, not_counted.tokens.total(), std::move(not_counted_names), by_attr[0],
      by_attr[1],           by_attr[2]};
  return account;
}

TokenAccount read_token_account(HostFileService& host_files, const std::filesystem::path& data_dir,
                                const std::vector<SessionIn>& list, const std::vector<MergeReq>& merges) {
  std::vector<OpenSession> open;
  for (size_t i = 0; i < list.size() && i < 80; ++i) {
    OpenSession o{list[i], find_session_transcript(host_files, list[i]), std::nullopt};
    if (auto part = attached_session_lookup(list[i].key))
      o.proxy = ProxyPart{part->on, part->value, part->why, part->retry};
    open.push_back(std::move(o));
  }
  const std::vector<Closed> ledger = read_token_ledger(data_dir / kLedgerFile);
  TokenAccount account = token_account_of(open, ledger, merges);
  const auto tasks = ledger_task_list(ledger);
  auto& rows = account.merges;
  // Every row without a commit, also those the ledger's tasks added.
  for (auto& row : rows) {
    // A commit the request brought along is kept as it is and costs no search.
    if (row.sha) continue;
    std::optional<std::string> folder;
    for (const auto& m : merges)
      if (m.task == row.task) {
        // The first request for the task decides. Without a folder in it, the folder of the task's
        // newest close in the ledger is used; with neither, the row stays without a commit.
        if (m.cwd) folder = *m.cwd;
        break;
      }
    if (!folder)
      for (const auto& [task, cwd] : tasks)
        if (task == row.task) {
          folder = cwd;
          break;
        }
    if (!folder) continue;
    // May wait for git, or for another account's search that holds the cache's lock.
    if (auto sha = merge_commit_for(*folder, row.task, row.mr)) row.sha = *sha;
  }
  return account;
}

Json token_account_body(HostFileService& host_files, const std::filesystem::path& data_dir,
                        const std::vector<SessionIn>& list, const std::vector<MergeReq>& merges) {
  return write_record(read_token_account(host_files, data_dir, list, merges));
}

}  // namespace ondrel
