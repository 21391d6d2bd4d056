// The Chat view's vault channels, free of the page: one per vault a project
// here is shared with, their messages from the team's vault bus, the
// questions that wait for the person ("Needs you"), unread counts against
// the read marks, who is online, and what a send or a new session says.
import { errorSentence } from "../../core/errors";
import { RECONNECT_TEXT, isQuestion, namesOrchestrator, reconnectWorthy } from "./logic";

export const WEEK_MS = 7 * 24 * 3600_000;
export const READ_KEY = "ondrel.teamchat.read";

export interface VaultMessage {
  id: string;
  conv: string; // "cloud:#owner/name"
  from: string;
  own: boolean;
  category: string;
  text: string;
  t: number;
  machine: string | null;
}

export interface VaultChannel {
  key: string; // "cloud:" and the address
  address: string; // "#owner/name"
  title: string;
  root: string; // the project's root folder
  folder: string; // its working folder, on the host when it runs there
  host: string | null;
  foreign: boolean;
}

export interface Presence {
  state?: string | null;
  address?: string | null;
  vault?: string | null;
}

const VAULT_PART = /^[A-Za-z0-9][A-Za-z0-9_.-]*$/;

// Whether an address is "#" and owner/name with both parts well formed.
export function isVaultAddress(address: string): boolean {
  if (!address.startsWith("#")) return false;
  const parts = address.slice(1).split("/");
  return parts.length === 2 && parts.every((p) => VAULT_PART.test(p));
}

export function vaultTitle(address: string): string {
  return `Team · ${address.replace(/^#/, "")}`;
}

// One channel per linked vault address, in the order given.
export function vaultChannels(
  linked: ReadonlyArray<{ address: string; root: string; folder: string; host: string | null; foreign: boolean }>,
): VaultChannel[] {
  const out = new Map<string, VaultChannel>();
  for (const v of linked) {
    if (!isVaultAddress(v.address) || out.has(v.address)) continue;
    out.set(v.address, {
      key: `cloud:${v.address}`,
      address: v.address,
      title: vaultTitle(v.address),
      root: v.root,
      folder: v.folder,
      host: v.host,
      foreign: v.foreign,
    });
  }
  return [...out.values()];
}

export function lineOne(t: string): string {
  return t.split("\n")[0] ?? "";
}

// The first line of a text, cut to 89 characters and "…" when longer than 90.
export function firstLine(t: string): string {
  const line = lineOne(t);
  return [...line].length > 90 ? [...line].slice(0, 89).join("") + "…" : line;
}

// Questions in the vault channels, newest first: not from the person,
// younger than seven days, and newer than the person's own latest message there.
export function needsYou(messages: readonly VaultMessage[], channels: readonly VaultChannel[], now: number): VaultMessage[] {
  const keys = new Set(channels.map((c) => c.key));
  const ownLatest = new Map<string, number>();
  for (const m of messages) if (m.own && keys.has(m.conv)) ownLatest.set(m.conv, Math.max(ownLatest.get(m.conv) ?? 0, m.t));
  return messages
    .filter(
      (m) => keys.has(m.conv) && !m.own && m.category === "question" && now - m.t < WEEK_MS && m.t > (ownLatest.get(m.conv) ?? -Infinity),
    )
    .sort((a, b) => b.t - a.t);
}

// Messages from others newer than the channel's read mark.
export function vaultUnread(messages: readonly VaultMessage[], key: string, mark: number): number {
  return messages.filter((m) => m.conv === key && !m.own && m.t > mark).length;
}

// A channel's messages, oldest first.
export function channelMessages(messages: readonly VaultMessage[], key: string): VaultMessage[] {
  return messages.filter((m) => m.conv === key).sort((a, b) => a.t - b.t);
}

// Who is online in a vault channel: presence records not held whose
// address is the channel's, or whose vault is its owner/name.
export function onlineCount(records: readonly Presence[], address: string): number {
  const vault = address.replace(/^#/, "");
  return records.filter((r) => r.state !== "held" && (r.address === address || r.vault === vault)).length;
}

// The row's tooltip: its title, then "Team channel" and who is online.
export function vaultRowTitle(c: VaultChannel, online: number): string {
  return `${c.title}\nTeam channel${online > 0 ? `, ${online} ${online === 1 ? "member" : "members"} online` : ""}`;
}

// Vault channels by their newest message, newest first, then by title.
export function orderVaultChannels(channels: readonly VaultChannel[], messages: readonly VaultMessage[]): VaultChannel[] {
  const latest = new Map<string, number>();
  for (const m of messages) latest.set(m.conv, Math.max(latest.get(m.conv) ?? 0, m.t));
  return [...channels].sort((a, b) => (latest.get(b.key) ?? 0) - (latest.get(a.key) ?? 0) || a.title.localeCompare(b.title));
}

export function vaultCategory(text: string): "question" | "progress" {
  return isQuestion(text) ? "question" : "progress";
}

// The warning after a send the service took, from the delivery state it
// reported: none when it reported none, or when the message is queued.
export function deliveryWarning(
  a: { cloud?: { state?: unknown; reason?: unknown } | null },
  words: (reason: string | null) => string | null,
): string | null {
  if (!("cloud" in a) || a.cloud === undefined) return null;
  if (a.cloud === null || typeof a.cloud.state !== "string")
    return "Ondrel did not say whether it left this computer, so your team may not have it.";
  if (a.cloud.state === "queued") return null;
  const said = words(typeof a.cloud.reason === "string" && a.cloud.reason ? a.cloud.reason : null);
  return `It stayed on this computer${said ? `: ${said}` : ""}. Your team did not get it.`;
}

// Why a vault send failed: a rejected call in the interface's error wording
// after "Ondrel did not take the message"; a team that no longer accepts
// this computer in the words that go with the reconnect button; else the
// reason the bus gave, in the Messages view's words.
export function vaultSendFailure(r: { error: string; answer: { code?: string; error?: string }; rejected?: unknown }): string {
  if ("rejected" in r) return errorSentence("Ondrel did not take the message", r.rejected);
  return reconnectWorthy(r.answer) ? RECONNECT_TEXT : r.error;
}

// Where a session started from a message runs: in the project's root folder
// with the agent set for that project; a project that runs on a host runs
// there, in its folder on that host.
export function sessionPlace(c: Pick<VaultChannel, "root" | "folder" | "host">): { cwd: string; host: string | null; project: string } {
  return { cwd: c.host ? c.folder : c.root, host: c.host, project: c.root };
}

// The name of a session started from a message: its first line with runs of
// white space made one space (nothing trimmed), 32 characters at most.
export function sessionName(text: string): string {
  const line = (text.split("\n")[0] ?? "").replace(/\s+/g, " ");
  if (line === "") return "From the team chat";
  return [...line].length > 32 ? [...line].slice(0, 31).join("") + "…" : line;
}

export function sessionPrompt(sender: string, title: string, t: number, text: string): string {
  return (
    `A message from ${sender} in the team channel ${title} (${new Date(t).toISOString()}):\n\n${text.trim()}\n\n` +
    "Work on what it asks in this project. When you are done, say in a short note on the channel what you did."
  );
}

// Tags of a vault message: "Question", "Orchestrator" when it names her.
export function vaultTags(m: VaultMessage): Array<{ label: string; title?: string }> {
  const tags: Array<{ label: string; title?: string }> = [];
  if (m.category === "question") tags.push({ label: "Question" });
  if (namesOrchestrator(m.text)) tags.push({ label: "Orchestrator", title: "It mentions the Orchestrator" });
  if (m.machine) tags.push({ label: m.machine, title: `Sent on ${m.machine}` });
  return tags;
}

// The stored read marks: conversation key to milliseconds.
export function readMarks(text: string | null): Record<string, number> {
  try {
    const v = JSON.parse(text ?? "{}");
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: Record<string, number> = {};
    for (const [k, n] of Object.entries(v)) if (typeof n === "number" && Number.isFinite(n)) out[k] = n;
    return out;
  } catch {
    return {};
  }
}

// The header's facts: channels, then the questions, else what is new.
export function headerFacts(channels: number, questions: number, unread: number): Array<{ text: string; accent?: boolean }> {
  const out: Array<{ text: string; accent?: boolean }> = [{ text: `${channels} ${channels === 1 ? "channel" : "channels"}` }];
  if (questions > 0) out.push({ text: `${questions} ${questions === 1 ? "needs you" : "need you"}`, accent: true });
  else out.push({ text: unread ? `${unread} new` : "Nothing new" });
  return out;
}

// Which page the Chat view shows: the sign-in page when not connected, the
// Team plan page for a personal plan with no question waiting, else the panes.
export function chatPage(
  status: { ok?: unknown; connected?: unknown; plan?: unknown } | null,
  questions: number,
): "connect" | "no-team" | "panes" {
  if (status?.ok !== true || status.connected !== true) return "connect";
  const personal = typeof status.plan === "string" && /^personal(?![a-z])/i.test(status.plan);
  return personal && questions === 0 ? "no-team" : "panes";
}
