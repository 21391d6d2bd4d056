// Team chat's pure rules: the offer of routes, reading the channel list in
// pages (20 at most), the records read defensively from the documents, the
// Orchestrator's name in a text, the length limit, and the wording tables
// of reads and sends.
import { policyRefusalText } from "../../core/errors";

type Rec = Record<string, unknown>;

export const CHAT_ROUTES: Record<string, string> = {
  "chat.channels": "GET",
  "chat.messages": "GET",
  "chat.replies": "GET",
  "chat.post": "POST",
  "chat.read": "POST",
  "chat.dm": "POST",
  "chat.mentions": "GET",
};
export const PAGE_LIMIT = 500;
export const PAGE_CAP = 20;
export const TAIL = 100;
export const MESSAGE_MAX = 8000;

export type Reach = "checking" | "offline" | "answered";

export interface Offer {
  reach: Reach;
  routes: Set<string>;
}

export function readOffer(answer: unknown): Offer {
  const a = answer && typeof answer === "object" ? (answer as Rec) : null;
  if (!a || a.ok !== true) return { reach: "offline", routes: new Set() };
  const routes = new Set<string>();
  for (const r of Array.isArray(a.routes) ? a.routes : []) {
    const kind = (r as Rec)?.kind,
      method = (r as Rec)?.method;
    if (typeof kind === "string" && typeof method === "string" && CHAT_ROUTES[kind] === method.toUpperCase()) routes.add(kind);
  }
  return { reach: "answered", routes };
}

// Why a control that needs the route is off; none when it is on.
export function offReason(offer: Offer, kind: string): string | null {
  if (offer.reach === "checking") return "Asking Ondrel what it offers…";
  if (offer.reach === "offline") return "Ondrel is not running on this computer";
  return offer.routes.has(kind) ? null : "Needs Ondrel cloud update";
}

// A text field: a text, or a number as its decimal text.
export function text(v: unknown): string {
  if (typeof v === "string") return v;
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return "";
}
function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}
function time(v: unknown): number {
  const t = typeof v === "string" ? Date.parse(v) : NaN;
  return Number.isNaN(t) ? 0 : t;
}

export interface Person {
  id: string;
  name: string;
}
function person(v: unknown): Person | null {
  const o = v && typeof v === "object" ? (v as Rec) : null;
  if (!o || !text(o.id)) return null;
  return { id: text(o.id), name: text(o.name).trim() || "Someone in your team" };
}

export interface Channel {
  id: string;
  kind: "dm" | "channel";
  name?: string;
  topic: string;
  private: boolean;
  archived: boolean;
  members: Person[];
  member: boolean;
  lastSeq: number;
  lastAt: number;
  unread: number;
  unreadMentions: number;
}

export function readChannel(v: unknown): Channel | null {
  const o = v && typeof v === "object" ? (v as Rec) : null;
  if (!o || !text(o.id)) return null;
  return {
    id: text(o.id),
    kind: o.kind === "dm" ? "dm" : "channel",
    name: typeof o.name === "string" ? o.name : undefined,
    topic: text(o.topic),
    private: o.private === true,
    archived: o.archived_at != null && o.archived_at !== "",
    members: (Array.isArray(o.members) ? o.members : []).map(person).filter((p): p is Person => p !== null),
    member: o.member !== false,
    lastSeq: num(o.last_seq),
    lastAt: time(o.last_message_at),
    unread: num(o.unread),
    unreadMentions: num(o.unread_mentions),
  };
}

// Listed: not archived, and either joined or a public channel.
export function listed(c: Channel): boolean {
  return !c.archived && (c.member || (c.kind === "channel" && !c.private));
}

export interface Message {
  id: string;
  channel: string;
  seq: number;
  parent?: string;
  author: Person | null;
  body: string;
  mentions: string[];
  orchestrator: boolean;
  replies: number;
  at: number;
  edited: boolean;
  deleted: boolean;
}

export function readMessage(v: unknown): Message | null {
  const o = v && typeof v === "object" ? (v as Rec) : null;
  if (!o || !text(o.id)) return null;
  return {
    id: text(o.id),
    channel: text(o.channel_id),
    seq: num(o.seq),
    parent: text(o.parent_id) || undefined,
    author: person(o.author),
    body: text(o.body),
    mentions: (Array.isArray(o.mentions) ? o.mentions : []).filter((m): m is string => typeof m === "string"),
    orchestrator: o.orchestrator === true,
    replies: num(o.reply_count),
    at: time(o.created_at),
    edited: o.edited_at != null && o.edited_at !== "",
    deleted: o.deleted_at != null && o.deleted_at !== "",
  };
}

export interface Page {
  items: Message[];
  lastSeq: number;
  readSeq: number;
  parent?: Message;
}

export function readPage(doc: unknown): Page {
  const o = doc && typeof doc === "object" ? (doc as Rec) : {};
  return {
    items: (Array.isArray(o.items) ? o.items : []).map(readMessage).filter((m): m is Message => m !== null),
    lastSeq: num(o.last_seq),
    readSeq: num(o.read_seq),
    parent: readMessage(o.parent) ?? undefined,
  };
}

export interface Viewer {
  canPost: boolean;
  canManage: boolean;
  reason?: "locked" | "read_only";
}

export function readViewer(v: unknown): Viewer | null {
  const o = v && typeof v === "object" ? (v as Rec) : null;
  if (!o || typeof o.can_post !== "boolean") return null;
  const reason = !o.can_post && (o.reason === "locked" || o.reason === "read_only") ? o.reason : undefined;
  return { canPost: o.can_post, canManage: o.can_manage === true, reason };
}

// The chat's locked mark after one refresh: an answer of it that says
// "plan_required" marks the chat locked, and then a viewer read by this
// refresh who can post clears the mark.
export function lockedAfter(locked: boolean, answers: Array<{ ok: boolean; code?: string } | null>, viewer: Viewer | null): boolean {
  if (viewer?.canPost) return false;
  return locked || answers.some((a) => a?.ok === false && a.code === "plan_required");
}

export interface ChannelList {
  channels: Map<string, Channel>;
  viewer: Viewer | null;
  cut: boolean;
}

export type Fetch = (cursor: string | null) => Promise<{ ok: true; doc: unknown } | { ok: false; code?: string; error?: string }>;

// Reads the channel list page by page: at most 20 pages, stopping at a page
// without a next cursor or with one already used; a failed page ends it
// with that failure.
export async function readChannelPages(
  fetch: Fetch,
): Promise<{ ok: true; list: ChannelList } | { ok: false; code?: string; error?: string }> {
  const channels = new Map<string, Channel>();
  let viewer: Viewer | null = null;
  const used = new Set<string>();
  let cursor: string | null = null;
  for (let page = 0; page < PAGE_CAP; page++) {
    const a = await fetch(cursor);
    if (!a.ok) return a;
    const doc = (a.doc && typeof a.doc === "object" ? a.doc : {}) as Rec;
    if (page === 0) viewer = readViewer(doc.viewer);
    for (const item of Array.isArray(doc.items) ? doc.items : []) {
      const c = readChannel(item);
      if (c) channels.set(c.id, c);
    }
    const next = typeof doc.next_cursor === "string" && doc.next_cursor ? doc.next_cursor : null;
    if (next === null || used.has(next)) return { ok: true, list: { channels, viewer, cut: false } };
    used.add(next);
    cursor = next;
  }
  return { ok: true, list: { channels, viewer, cut: true } };
}

// "@orchestrator" (any case) at the start or after a character that is
// neither a word character nor "@", and not followed by a word character.
export function namesOrchestrator(t: string): boolean {
  return /(^|[^\p{L}\p{N}\p{M}_@])@orchestrator(?![\p{L}\p{N}\p{M}_])/iu.test(t);
}

export function isQuestion(t: string): boolean {
  return t.trim().endsWith("?") || namesOrchestrator(t);
}

export function tooLong(t: string): string | null {
  const n = [...t].length;
  return n > MESSAGE_MAX ? `A message holds ${MESSAGE_MAX} characters at most; this one has ${n}.` : null;
}

export const RECONNECT_TEXT = "Your team's Ondrel no longer accepts this computer. Reconnect it to your team, then try again.";

export function reconnectWorthy(a: { code?: string; error?: string }): boolean {
  if (a.code === "not_connected") return true;
  const e = (a.error ?? "").toLowerCase();
  return a.code === "forbidden" && (e.includes("no longer accepts this machine") || e.includes("reconnect this machine"));
}

// A service text as a sentence: trimmed, a capital first, a full stop added.
export function sentence(t: string | undefined, fallback: string): string {
  const s = (t ?? "").trim();
  if (!s) return fallback;
  const c = s.charAt(0).toUpperCase() + s.slice(1);
  return /[.!?…]$/.test(c) ? c : c + ".";
}

export function readWording(a: { code?: string; error?: string }, forTeam: boolean): string {
  if (reconnectWorthy(a)) return RECONNECT_TEXT;
  switch (a.code) {
    case "not_offered":
      return "Needs Ondrel cloud update";
    case "policy_denied":
      return policyRefusalText(a) ?? "Your team's policy refuses this.";
    case "not_found":
      return forTeam ? "Your team's chat is not there for you any more." : "This channel is gone or you are no longer in it.";
    case "forbidden":
      return forTeam ? "You cannot read team messages with this sign-in." : "You cannot read this channel.";
    case "plan_required":
      return "Your team is locked: its plan does not cover reading the chat now.";
    default:
      return sentence(a.error, "Ondrel could not load this.");
  }
}

const SEND_DEFAULTS: Record<string, string> = {
  signature_required: "Update Ondrel on this computer to send team messages.",
  chat_key_missing: "Your team does not know this computer's chat key yet. Connect this computer again.",
  chat_key_unavailable: "This computer could not keep its chat key. Nothing was sent.",
  frame_expired: "Ondrel could not confirm the message in time. Nothing was sent; send it again.",
  frame_unknown: "Ondrel could not confirm the message in time. Nothing was sent; send it again.",
  signing_refused: "Ondrel asked this computer to sign something other than your message, so nothing was signed and nothing was sent.",
  chat_key_bound:
    "Your team already knows another chat key for this computer. Remove that chat key on the web first, then connect this computer again.",
  chat_key_cleared:
    "Your team removed this computer's chat key, so nothing was sent. This computer makes a new one; connect this computer again, then send the message again.",
  client_msg_id_reused: "Your team already has a different message under this message's id, so nothing was sent. Send it as a new message.",
};

export function sendWording(a: { code?: string; error?: string }): string {
  if (reconnectWorthy(a)) return RECONNECT_TEXT;
  const code = a.code ?? "";
  if (Object.hasOwn(SEND_DEFAULTS, code)) return sentence(a.error, SEND_DEFAULTS[code]);
  switch (code) {
    case "signature_invalid":
      return "This computer's chat key no longer matches the one your team knows. Remove this computer's chat key on the web, then connect this computer again.";
    case "not_offered":
      return "Needs Ondrel cloud update";
    case "policy_denied":
      return policyRefusalText(a) ?? "Your team's policy refuses this message.";
    case "invalid_state":
      return "This cannot be done here any more: the channel or the message changed.";
    case "plan_required":
      return "Your team is locked: its plan does not cover posting now.";
    case "invalid_field": {
      const e = a.error ?? "";
      if (/^mentions:/i.test(e)) return "Someone you mentioned cannot read this channel.";
      if (e.includes("mentions at most")) return sentence(e, "");
      return "Your team's Ondrel did not accept this message as it was sent. Nothing was posted.";
    }
    case "forbidden":
      return "You cannot post here.";
    case "not_found":
      return "This channel or message is gone, or you are no longer in it.";
    default:
      return sentence(a.error, "Ondrel did not take the message.");
  }
}

export function unreadText(n: number): string {
  return n > 99 ? "99+" : String(n);
}

// The members' names other than the person's (the first member under the
// person's own name), or "Direct message".
// A chat conversation's title: "# " and the channel's name, the direct
// message's title, or "Channel" for a channel without a name.
export function chatTitle(c: Channel, myName: string | null): string {
  if (c.kind === "dm") return dmTitle(c, myName);
  return c.name !== undefined ? `# ${c.name}` : "Channel";
}

export function dmTitle(c: Channel, myName: string | null): string {
  const names = c.members.map((m) => m.name);
  const mine = myName ? names.indexOf(myName) : -1;
  if (mine >= 0) names.splice(mine, 1);
  return names.length ? names.join(", ") : "Direct message";
}

// The key of an open thread: its channel's key, a line feed, its first message.
// A chat conversation's key, apart from the vault channels' "cloud:" keys.
export function chatKey(channel: string): string {
  return `chat:${channel}`;
}

// What an account change keeps: a vault channel's draft and note, and the
// note's offer to reconnect ("note:" and the key).
export function keptOnAccountChange(key: string): boolean {
  return key.startsWith("cloud:") || key.startsWith("note:cloud:");
}

export function threadKey(channel: string, first: string): string {
  return `chat:${channel}\n${first}`;
}

// The team's page for a new channel, when its https address and slug are known.
export function newChannelPage(web: string | null | undefined, slug: string | null | undefined): string | null {
  if (!web || !slug) return null;
  try {
    const u = new URL(web);
    if (u.protocol !== "https:" || !u.host) return null;
  } catch {
    return null;
  }
  return `${web.replace(/\/$/, "")}/o/${encodeURIComponent(slug)}/chat/?new=1`;
}

// What goes into the Orchestrator's input for "Ask the Orchestrator".
export function askAboutText(author: string, title: string, body: string): string {
  return `About this message from ${author} in the team channel ${title}: “${body.split("\n")[0]}”\n`;
}

export interface Action {
  act: "start" | "ask" | "reply" | "thread";
  label: string;
  disabled?: boolean;
  why?: string;
}

// The actions on a chat message. A session starts only from a vault message.
export function messageActions(o: { inThread: boolean; readOnly: boolean; replies: number; offer: Offer }): Action[] {
  const out: Action[] = [
    // A chat channel belongs to no project here, so nothing can start from it.
    { act: "start", label: "Start a session from this message: no project here is linked to this channel", disabled: true },
    { act: "ask", label: "Ask the Orchestrator about this message" },
  ];
  if (o.inThread) return out;
  const repliesOff = offReason(o.offer, "chat.replies");
  if (!o.readOnly) {
    const off = repliesOff ?? offReason(o.offer, "chat.post");
    out.push(off ? { act: "reply", label: "Reply in a thread", disabled: true, why: off } : { act: "reply", label: "Reply in a thread" });
  } else if (o.replies > 0 && !repliesOff) out.push({ act: "thread", label: "Open the thread" });
  return out;
}
