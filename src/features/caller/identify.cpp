#include "features/caller/identify.hpp"

#include <sodium.h>

#include <charconv>
#include <sstream>

#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

struct Context {
  const CallerRequest& req;
  std::optional<uint32_t> peer;
  std::optional<std::string> channel_host;
  std::string process_text;
  const CallerProbe& probe;
  CallerRegistry& registry;

  CallerRefusal refuse(std::string message, bool start_again = false) const {
    return CallerRefusal{std::move(message), process_text, std::nullopt, std::nullopt, start_again};
  }
  CallerRefusal refuse_token(std::string message, const TokenEntry& t, bool start_again = false) const {
    return CallerRefusal{std::move(message), process_text, t.session, t.kind, start_again};
  }
  // The peer as the caller's process, unless it is a host's channel.
  std::optional<uint32_t> local_peer() const { return channel_host ? std::nullopt : peer; }
  CallerIdentity anonymous(CallerKind kind) const { return CallerIdentity{"", kind, local_peer(), "socket", {}}; }
};

bool valid_session_header(std::string_view s) {
  if (s.size() > 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

CallerVerdict lead_caller(const Context& c, std::string_view lead) {
  if (c.req.queen_endpoint) return c.refuse("A Lead token is for the agent endpoint, not for a Rovur conversation's.");
  if (!c.req.session_header.empty() || !c.req.token.empty())
    return c.refuse("A Lead token stands alone: this connection also names a session or carries a session's token.");
  if (lead.size() >= 11 && lead.size() <= 200 && lead.starts_with(kLeadTokenPrefix) && c.probe.lead_token_hash) {
    auto hash = c.probe.lead_token_hash();
    if (hash && same_secret(sha256_hex(lead), *hash)) return c.anonymous(CallerKind::lead);
  }
  return c.refuse(
      "This connection's Lead token is not the one the person issued, or it was revoked. Only the person can issue "
      "a new one (Settings \u203a Lead token).");
}

std::optional<uint32_t> session_process(const Context& c, std::string_view session) {
  return c.probe.session_process ? c.probe.session_process(session) : std::nullopt;
}

CallerVerdict initialize_caller(const Context& c, CallerKind expected) {
  const std::string& session = c.req.session_header;
  if (session.empty()) {
    if (!c.req.queen_endpoint) return c.anonymous(CallerKind::external);
    return c.refuse("This connection names no session: the app did not start it as a Rovur conversation.");
  }
  if (!valid_session_header(session)) return c.refuse("This connection names no valid session.");
  auto kind = c.registry.equipped_kind(session);
  if (!kind) return c.refuse("Session " + session + " is not one this app equipped with the cloud's tools.");
  if (*kind != expected)
    return c.refuse("Session " + session + " is a " + std::string(caller_kind_text(*kind)) + " of this app, not a " +
                    std::string(caller_kind_text(expected)) + ".");
  // A call over a host's channel proves its process there: the host names
  // the process holding the socket the proof names and its pane.
  if (c.channel_host) {
    auto there = c.registry.check_host_proof(*c.channel_host, session, expected, false, c.req.proof, c.req.body,
                                             c.probe.check_proof_on_host);
    if (!there) return c.refuse(there.error());
    auto token = c.registry.issue_session_token(session, expected, HostOrigin{*c.channel_host, there->pane});
    return CallerIdentity{session, expected, there->pid, "host", *token};
  }
  auto own = session_process(c, session);
  if (!own) return c.refuse("Session " + session + " has no live process on this machine.");
  if (!c.peer) return c.refuse("The process of this connection is unknown.");
  if (!is_process_or_descendant(*c.peer, *own, c.probe))
    return c.refuse("This connection names session " + session + ", but its process (" + std::to_string(*c.peer) +
                    ") is not that session's.");
  auto token = c.registry.issue_session_token(session, expected, LocalOrigin{*own});
  return CallerIdentity{session, expected, c.peer, "socket", *token};
}

CallerVerdict token_caller(const Context& c, CallerKind expected) {
  auto entry = c.registry.find_token(c.req.token);
  if (!entry)
    return c.refuse(
        "This connection's token is not one the app gave out, or its session has ended. Start the "
        "connection again.",
        true);
  const TokenEntry& t = *entry;
  if (!c.req.session_header.empty() && c.req.session_header != t.session)
    return c.refuse_token(
        "This connection names session " + c.req.session_header + " but belongs to session " + t.session + ".", t);
  if (t.kind != expected) return c.refuse_token("This connection's token is for another endpoint.", t);
  if (!c.req.tools_call) return CallerIdentity{t.session, t.kind, c.local_peer(), "socket", {}};
  if (const auto* local = std::get_if<LocalOrigin>(&t.origin)) {
    if (c.channel_host)
      return c.refuse_token("This token belongs to a session on this machine, not to one on a host.", t);
    auto now = session_process(c, t.session);
    if (!now || *now != local->pid) {
      c.registry.revoke_process_tokens(t.session, local->pid);
      return c.refuse_token("Session " + t.session + "'s process has ended; its token is revoked.", t, true);
    }
    if (!c.peer) return c.refuse_token("The process of this connection is unknown.", t);
    if (!is_process_or_descendant(*c.peer, local->pid, c.probe))
      return c.refuse_token("This connection carries the token of session " + t.session + ", but its process (" +
                                std::to_string(*c.peer) + ") is not that session's.",
                            t);
    return CallerIdentity{t.session, t.kind, c.peer, "socket", {}};
  }
  const auto& host = std::get<HostOrigin>(t.origin);
  if (!c.channel_host || *c.channel_host != host.host)
    return c.refuse_token("This token belongs to a session on " + host.host +
                              ", but the call did not come over that host's channel (it reconnected, or the call took "
                              "another route). Retry the call; if it fails again, start the connection again so the "
                              "app gives a token over " +
                              host.host + "'s channel.",
                          t);
  auto there = c.registry.check_host_proof(host.host, t.session, t.kind, true, c.req.proof, c.req.body,
                                           c.probe.check_proof_on_host);
  if (!there) return c.refuse_token(there.error(), t);
  if (there->pane != host.pane) {
    c.registry.revoke_session_tokens(t.session);
    return c.refuse_token("Session " + t.session + "'s pane on " + host.host +
                              " is not the one its token was given to; the token is revoked.",
                          t, true);
  }
  return CallerIdentity{t.session, t.kind, there->pid, "host", {}};
}

}  // namespace

std::optional<uint32_t> proc_parent_pid(uint32_t pid) {
  // A process that ends while it is read fails the read (ESRCH): no parent.
  auto read = read_file("/proc/" + std::to_string(pid) + "/stat", 64 * 1024);
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  // The command name may hold blanks and parentheses: the fields after it
  // start after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  uint32_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

bool is_process_or_descendant(uint32_t pid, uint32_t target, const CallerProbe& probe) {
  uint32_t at = pid;
  for (int i = 0; i < 64; ++i) {
    if (at == target) return true;
    auto parent = probe.parent_pid ? probe.parent_pid(at) : proc_parent_pid(at);
    if (!parent || *parent < 2 || *parent == at) return false;
    at = *parent;
  }
  return false;
}

CallerVerdict identify_caller(const CallerRequest& raw, std::optional<uint32_t> peer, const CallerProbe& probe,
                              CallerRegistry& registry) {
  CallerRequest req = raw;
  req.session_header = trimmed(raw.session_header);
  req.token = trimmed(raw.token);
  req.proof = trimmed(raw.proof);
  req.lead = trimmed(raw.lead);
  Context c{req, peer, std::nullopt, {}, probe, registry};
  if (peer && probe.host_of_channel_process) c.channel_host = probe.host_of_channel_process(*peer);
  if (!peer) c.process_text = "pid unknown";
  else if (c.channel_host) c.process_text = "pid unknown (host " + *c.channel_host + ")";
  else c.process_text = "pid " + std::to_string(*peer) + " (socket)";

  const CallerKind expected = req.queen_endpoint ? CallerKind::queen : CallerKind::worker;
  if (!req.lead.empty()) return lead_caller(c, req.lead);
  if (req.initialize) return initialize_caller(c, expected);
  if (req.token.empty()) {
    if (!req.session_header.empty())
      return c.refuse("This connection names session " + req.session_header +
                      " but carries no token: the app gives one only in the answer to that session's own initialize.");
    if (!req.queen_endpoint) return c.anonymous(CallerKind::external);
    return c.refuse("This connection names no session: the app did not start it as a Rovur conversation.");
  }
  return token_caller(c, expected);
}

}  // namespace ondrel
