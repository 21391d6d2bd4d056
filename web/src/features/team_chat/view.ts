// The Chat view: the team's chat channels, direct messages and mentions
// read through the companion daemon's chat routes, one conversation with
// its last 100 messages, the read marker, and the composer. Every text from
// the team is escaped; nothing of it is read as markup.
import { intents, nav } from "../../app/frame";
import { onRender } from "../../app/registry";
import { ws } from "../../app/state";
import { errorSentence, rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { button, pageHeader } from "../../ui/components";
import { toast } from "../../ui/toast";
import { accountEpoch, onAccountChange } from "../account_scope/scope";
import { refreshUsage, usageAnswer } from "../access/account-view";
import { agentsAnswer } from "../access/agents-view";
import { BILLING_PAGE, upgradeState } from "../access/usage-logic";
import { cloudBadge, hhmm, reasonWords } from "../bus/logic";
import { onFeedChange, sendTeamMessage, teamPostRecord } from "../bus/feed";
import { currentWorkers } from "../presence/view";
import { hostLabelOf } from "../sessions/hosts";
import { acpStartRefusal } from "../sessions/logic";
import { sessionLifecycle } from "../sessions/view";
import { connectThisComputer } from "../signin/dialog";
import { shareAProject } from "../stop_sharing/share_view";
import { askOrchestrator } from "../tasks/ask";
import { onComputerStatusChange, projectStatus, readComputerStatus, store } from "../tasks/store";
import { setChatLock } from "../tasks/lock";
import { taskChoiceDeps } from "../orchestrator/task_choice_deps";
import { projects as taskProjects } from "../tasks/view";
import * as commands from "./commands";
import {
  PAGE_LIMIT,
  TAIL,
  chatTitle,
  dmTitle,
  listed,
  keptOnAccountChange,
  lockedAfter,
  namesOrchestrator,
  offReason,
  readChannelPages,
  readOffer,
  readPage,
  readWording,
  reconnectWorthy,
  RECONNECT_TEXT,
  sendWording,
  tooLong,
  unreadText,
  type Channel,
  type Offer,
  type Page,
  type Viewer,
  readMessage,
  readChannel,
  type Message,
  askAboutText,
  messageActions,
  newChannelPage,
  threadKey,
  chatKey,
  text as textField,
} from "./logic";
import {
  READ_KEY,
  channelMessages,
  chatPage,
  deliveryWarning,
  firstLine,
  headerFacts,
  lineOne,
  needsYou,
  onlineCount,
  orderVaultChannels,
  readMarks,
  sessionName,
  sessionPlace,
  sessionPrompt,
  vaultCategory,
  vaultRowTitle,
  vaultTags,
  vaultSendFailure,
  vaultUnread,
  type VaultChannel,
  type VaultMessage,
} from "./vault";
import { connected, vaultMessages, vaults } from "./badge";
import "./view.css";

const REFRESH_MS = 60_000;

const state = {
  // The plan usage record was asked for once for the Team plan page.
  usageAsked: false,
  offer: { reach: "checking", routes: new Set<string>() } as Offer,
  channels: null as Map<string, Channel> | null,
  viewer: null as Viewer | null,
  cut: false,
  listError: null as string | null,
  mentions: null as Message[] | null,
  mentionsError: null as string | null,
  reconnect: false,
  // The team's plan does not cover the chat now ("plan_required"); a refresh
  // that finds a viewer who can post clears it.
  locked: false,
  // Conversations and notes where reconnecting this computer would help.
  reconnectAt: new Set<string>(),
  selected: null as string | null,
  // The open thread: its channel and first message.
  thread: null as { channel: string; first: string } | null,
  // The member ids of every direct message seen, and those opened again.
  dmMembers: new Map<string, string[]>(),
  reopened: new Set<string>(),
  // A message to bring into view once its conversation is drawn.
  scrollTo: null as string | null,
  pages: new Map<string, Page | { error: string }>(),
  // What the person typed and has not sent, per conversation or thread key.
  drafts: new Map<string, string>(),
  // The last sending problem per conversation or thread key, shown above
  // its composer.
  notes: new Map<string, { title: string; text: string }>(),
  sending: new Set<string>(),
  refreshedAt: 0,
  refreshNo: 0,
  // The account epoch what is loaded belongs to.
  account: accountEpoch(),
  // The person closed the conversation pane; the selection stays.
  closed: false,
  // A vault channel's read mark as it was when it was opened (the "New" line).
  shownMark: new Map<string, number>(),
};

let root: HTMLElement | null = null;
// The markup of each part as it was last put on the page.
let drawn = { shell: "", header: "", list: "", key: "", head: "", body: "", composer: "" };

const LOCKED = "Your team is locked: its plan does not cover writing in the chat now.";

// The team's plan does not let this sign-in write in the chat now.
function chatLocked(): boolean {
  const v = state.viewer;
  if (v?.canPost) return false;
  return v?.reason === "locked" || (!v?.reason && state.locked);
}
// Shared tasks are not changed while the chat is locked.
setChatLock(() => (chatLocked() ? LOCKED : null));

function forgetAccount(): void {
  Object.assign(state, {
    offer: { reach: "checking", routes: new Set<string>() },
    channels: null,
    viewer: null,
    cut: false,
    listError: null,
    mentions: null,
    mentionsError: null,
    locked: false,
    reconnect: false,
    selected: null,
    thread: null,
    closed: false,
    refreshedAt: 0,
  });
  state.pages.clear();
  // The vault channels' drafts and notes stay, each note with its offer to
  // reconnect.
  for (const k of [...state.notes.keys()]) if (!keptOnAccountChange(k)) state.notes.delete(k);
  for (const k of [...state.drafts.keys()]) if (!keptOnAccountChange(k)) state.drafts.delete(k);
  for (const k of [...state.reconnectAt]) if (!keptOnAccountChange(k)) state.reconnectAt.delete(k);
  const live = root?.querySelector<HTMLTextAreaElement>("[data-tc-input]");
  if (live && !keptOnAccountChange(live.dataset.tcInput ?? "")) live.value = "";
  state.dmMembers.clear();
  state.reopened.clear();
  state.refreshNo++;
}

// What one refresh read, kept aside until it ends: a refresh that another
// refresh or a reset overtook drops all of it.
type ChannelsRead = Awaited<ReturnType<typeof readChannelPages>>;
type ChatAnswer = Awaited<ReturnType<typeof commands.teamChatGet>>;

async function refresh(): Promise<void> {
  const no = ++state.refreshNo;
  let offered: unknown = null;
  try {
    offered = await commands.teamChatOffered();
  } catch {
    offered = null;
  }
  if (no !== state.refreshNo) return;
  state.offer = readOffer(offered);
  const offer = state.offer;
  let channels: ChannelsRead | null = null;
  if (offer.routes.has("chat.channels")) {
    channels = await readChannelPages((cursor) =>
      commands
        .teamChatGet("chat.channels", null, cursor ? { limit: PAGE_LIMIT, cursor } : { limit: PAGE_LIMIT })
        .catch((e: unknown) => ({ ok: false as const, code: "unknown", error: rawErrorText(e) })),
    );
    if (no !== state.refreshNo) return;
  }
  let mentions: ChatAnswer | null = null;
  if (offer.routes.has("chat.mentions")) {
    mentions = await commands
      .teamChatGet("chat.mentions", null, { unread: true })
      .catch((e: unknown) => ({ ok: false as const, code: "unknown", error: rawErrorText(e) }));
    if (no !== state.refreshNo) return;
  }
  // The warning stands until a refresh that ends finds no such failure.
  let reconnect = false;
  if (!channels) {
    state.channels = null;
    state.viewer = null;
    state.cut = false;
    state.listError = null;
  } else if (channels.ok) {
    const list = channels.list;
    if (list.cut && (!state.cut || state.channels?.size !== list.channels.size))
      console.info(`team chat: the channel list stopped at the page cap (${list.channels.size} listed)`);
    state.channels = list.channels;
    for (const c of list.channels.values())
      if (c.kind === "dm" && c.members.length)
        state.dmMembers.set(
          c.id,
          c.members.map((m) => m.id),
        );
    state.viewer = list.viewer;
    state.cut = list.cut;
    state.listError = null;
  } else {
    if (!state.channels) state.listError = readWording(channels, true);
    if (reconnectWorthy(channels)) reconnect = true;
  }
  if (!mentions) {
    state.mentions = null;
    state.mentionsError = null;
  } else if (mentions.ok) {
    const items = (mentions.doc as { items?: unknown[] } | null)?.items;
    state.mentions = (Array.isArray(items) ? items : [])
      .map((e) => {
        // The entry's channel, else the message's own.
        const entry = (e ?? {}) as { message?: unknown; channel_id?: unknown };
        const m = readMessage(entry.message);
        const channel = textField(entry.channel_id);
        if (m && channel) m.channel = channel;
        return m;
      })
      .filter((m): m is Message => m !== null);
    state.mentionsError = null;
  } else {
    if (!state.mentions) state.mentionsError = readWording(mentions, true);
    if (reconnectWorthy(mentions)) reconnect = true;
  }
  state.locked = lockedAfter(state.locked, [channels, mentions], channels?.ok ? channels.list.viewer : null);
  state.reconnect = reconnect;
  draw();
}

async function load(channelId: string): Promise<void> {
  const account = state.account;
  const a = await commands
    .teamChatGet("chat.messages", channelId, { tail: TAIL })
    .catch((e: unknown) => ({ ok: false as const, code: "unknown", error: rawErrorText(e) }));
  if (account !== state.account) return;
  if (!a.ok && a.code === "not_found" && (await reopenDm(channelId))) return;
  if (account !== state.account) return;
  if (a.ok) {
    const page = readPage(a.doc);
    state.pages.set(chatKey(channelId), page);
    if (state.offer.routes.has("chat.read") && page.lastSeq > page.readSeq)
      void commands.teamChatPost("chat.read", { channel: channelId, seq: page.lastSeq }).catch(() => undefined);
  } else {
    noteLocked(a);
    loadFailed(chatKey(channelId), a);
  }
  draw();
}

// A failed read keeps its error in place of the page, so the pane says why
// instead of showing what may be gone.
function loadFailed(key: string, a: { code?: string; error?: string }): void {
  state.pages.set(key, { error: readWording(a, false) });
  if (reconnectWorthy(a)) state.reconnectAt.add(key);
  else state.reconnectAt.delete(key);
}

// A refusal for want of the team's plan marks the chat locked.
function noteLocked(a: { code?: string }): void {
  if (a.code === "plan_required") state.locked = true;
}

// A direct message that is gone is opened again with the same members, once.
async function reopenDm(old: string): Promise<boolean> {
  const members = state.dmMembers.get(old);
  if (!members?.length || offReason(state.offer, "chat.dm") || state.reopened.has(old)) return false;
  state.reopened.add(old);
  const account = state.account;
  const a = await commands
    .teamChatSendSigned("dm", { members })
    .catch((e: unknown) => ({ ok: false as const, code: "unknown", error: rawErrorText(e) }));
  if (account !== state.account || !a.ok) return false;
  const ch = readChannel((a.doc as { channel?: unknown } | null)?.channel);
  if (!ch) return false;
  state.channels?.delete(old);
  state.channels?.set(ch.id, ch);
  state.dmMembers.set(ch.id, members);
  // The new key may be opened again once of its own; the draft and the
  // selection follow it, even when the person picked another row meanwhile.
  moveDraft(chatKey(old), chatKey(ch.id));
  state.selected = chatKey(ch.id);
  state.thread = null;
  state.refreshedAt = 0;
  void load(ch.id);
  return true;
}

// After a send: the draft and the composer forget the text when they still
// hold it; the box may have been drawn anew meanwhile.
function clearSent(key: string, text: string, input: HTMLTextAreaElement): void {
  if (state.drafts.get(key) === text) state.drafts.delete(key);
  const box = root?.querySelector<HTMLTextAreaElement>(`[data-tc-input="${CSS.escape(key)}"]`);
  if (box && box.value === text) box.value = "";
  if (input.value === text) input.value = "";
}

function moveDraft(from: string, to: string): void {
  const input = root?.querySelector<HTMLTextAreaElement>("[data-tc-input]");
  if (input && input.dataset.tcInput === from) input.dataset.tcInput = to;
  const draft = state.drafts.get(from);
  if (draft !== undefined) {
    state.drafts.delete(from);
    state.drafts.set(to, draft);
  }
}

async function loadThread(channel: string, first: string): Promise<void> {
  const account = state.account;
  const key = threadKey(channel, first);
  const a = await commands
    .teamChatGet("chat.replies", null, { channel, message: first, tail: TAIL })
    .catch((e: unknown) => ({ ok: false as const, code: "unknown", error: rawErrorText(e) }));
  if (account !== state.account) return;
  if (a.ok) {
    state.pages.set(key, readPage(a.doc));
    state.reconnectAt.delete(key);
  } else {
    noteLocked(a);
    loadFailed(key, a);
  }
  draw();
}

// Sends in the channel, or in its open thread when `parent` is given.
async function send(channelId: string, parent: string | null, input: HTMLTextAreaElement): Promise<void> {
  const key = parent ? threadKey(channelId, parent) : chatKey(channelId);
  if (state.sending.has(key)) return;
  const text = input.value;
  const long = tooLong(text);
  if (long) {
    state.notes.set(key, { title: "Not sent", text: long });
    state.reconnectAt.delete(`note:${key}`);
    return draw();
  }
  state.sending.add(key);
  const account = state.account;
  const body: Record<string, unknown> = { channel: channelId, body: text };
  if (parent) body.parent_id = parent;
  if (namesOrchestrator(text)) body.orchestrator = true;
  const a = await commands
    .teamChatSendSigned("post", body)
    .catch((e: unknown) => ({ ok: false as const, code: "unknown", error: rawErrorText(e) }));
  state.sending.delete(key);
  // The answer belongs to the account it was sent under.
  if (account !== state.account) return draw();
  state.reconnectAt.delete(`note:${key}`);
  if (a.ok) {
    state.notes.delete(key);
    clearSent(key, text, input);
    setMark(key, Date.now());
    void (parent ? loadThread(channelId, parent) : load(channelId));
  } else {
    noteLocked(a);
    state.notes.set(key, { title: "Not sent", text: sendWording(a) });
    if (reconnectWorthy(a)) state.reconnectAt.add(`note:${key}`);
  }
  draw();
}

function teamWeb(): { page: string | null; why: string | null } {
  const s = store.computer.status as { web_url?: unknown; org_slug?: unknown } | null;
  const page = newChannelPage(typeof s?.web_url === "string" ? s.web_url : null, typeof s?.org_slug === "string" ? s.org_slug : null);
  return { page, why: page ? null : "Your team's page on the web is not known yet." };
}

// ------------------------------------------------------------------ vault channels

// Whether every project here has its sharing read, so the vaults are known.
function vaultsKnown(): boolean {
  return taskProjects().every((p) => projectStatus(p) != null);
}

function marks(): Record<string, number> {
  try {
    return readMarks(localStorage.getItem(READ_KEY));
  } catch {
    return {};
  }
}

function markOf(key: string): number {
  return marks()[key] ?? ws.state.lastRead ?? 0;
}

function setMark(key: string, t: number): void {
  const m = marks();
  if ((m[key] ?? -1) >= t) return;
  m[key] = t;
  try {
    localStorage.setItem(READ_KEY, JSON.stringify(m));
  } catch {
    // A mark that cannot be kept is read again from the read-since time.
  }
}

// The person's own name as the team knows it, when the status gives one.
function ownName(): string | null {
  const n = (store.computer.status as { person?: unknown } | null)?.person;
  return typeof n === "string" && n.trim() ? n.trim() : null;
}

// A vault message's sender: the person's own name for their own messages.
function senderName(m: VaultMessage): string {
  return m.own ? (ownName() ?? "You") : m.from;
}

function hostLabel(host: string | null): string {
  return host ? hostLabelOf(host) || host : "this computer";
}

function vaultRowHtml(c: VaultChannel, messages: VaultMessage[]): string {
  const mine = channelMessages(messages, c.key);
  const last = mine[mine.length - 1];
  const unread = vaultUnread(messages, c.key, markOf(c.key));
  const sub = last ? `${senderName(last)}: ${lineOne(last.text)}` : "";
  const online = onlineCount(currentWorkers(), c.address);
  return (
    `<li><button type="button" class="tc-row${state.selected === c.key ? " is-on" : ""}" data-tc-vault="${esc(c.key)}" title="${esc(vaultRowTitle(c, online))}">` +
    `<span class="tc-row-t">${esc(c.title)}</span>${sub ? `<span class="tc-row-s">${esc(sub)}</span>` : ""}` +
    (last ? `<time class="tc-row-at">${esc(hhmm(last.t))}</time>` : "") +
    (unread > 0 ? `<span class="tc-unread" title="${unread} new">${unreadText(unread)}</span>` : "") +
    `</button></li>`
  );
}

function needRowsHtml(need: VaultMessage[], channels: VaultChannel[]): string {
  if (!need.length) return `<li class="tc-empty">No question waits for you.</li>`;
  return need
    .map((m) => {
      const title = channels.find((c) => c.key === m.conv)?.title ?? m.conv;
      return (
        `<li><button type="button" class="tc-row tc-need" data-tc-need="${esc(`need:${m.conv}:${m.id}`)}" data-tc-vault="${esc(m.conv)}" data-tc-msg="${esc(m.id)}">` +
        `<span class="tc-row-t">${esc(`${m.from} asks`)}</span><span class="tc-row-s">${esc(`${title}: ${firstLine(m.text)}`)}</span><time class="tc-row-at">${esc(hhmm(m.t))}</time></button></li>`
      );
    })
    .join("");
}

// The own vault messages that have a redraw set for when their badge turns.
const badgeTimers = new Set<string>();

// A message still waiting for the team turns "Not delivered yet" once it is
// two minutes old; the view is drawn again just after.
function deliveryTimer(id: string, r: { cloud: { state?: unknown; reason?: unknown } | null; at: number }): void {
  if (r.cloud?.state !== "queued" || r.cloud.reason !== "awaiting_cloud" || badgeTimers.has(id)) return;
  const wait = r.at + 2 * 60_000 + 50 - Date.now();
  if (wait <= 0) return;
  badgeTimers.add(id);
  setTimeout(() => {
    badgeTimers.delete(id);
    draw();
  }, wait);
}

function vaultMessageHtml(c: VaultChannel, m: VaultMessage, mark: number, divider: boolean): string {
  const fresh = !m.own && m.t > mark;
  const tags: string[] = [];
  const record = teamPostRecord({ id: m.id, from: m.from, conv: m.conv });
  if (record) {
    if (m.own) deliveryTimer(m.id, record);
    const b = cloudBadge(record.cloud, record.at, Date.now());
    tags.push(`<span class="tc-tag tc-cloud is-${b.tone}" title="${esc(b.title)}">${esc(b.label)}</span>`);
  }
  for (const t of vaultTags(m)) tags.push(`<span class="tc-tag"${t.title ? ` title="${esc(t.title)}"` : ""}>${esc(t.label)}</span>`);
  const author = senderName(m);
  const linked = !!c.root && !c.foreign;
  const start = linked
    ? button({ label: "Start a session from this message", size: "xs", variant: "quiet", data: { "tc-vact": "start", "tc-msg": m.id } })
    : button({
        label: "Start a session from this message: no project here is linked to this channel",
        size: "xs",
        variant: "quiet",
        disabled: true,
      });
  const ask = button({
    label: "Ask the Orchestrator about this message",
    size: "xs",
    variant: "quiet",
    data: { "tc-vact": "ask", "tc-msg": m.id },
  });
  return (
    (divider ? `<li class="tc-new" role="separator">New</li>` : "") +
    `<li class="tc-msg${fresh ? " is-fresh" : ""}" data-tc-m="${esc(m.id)}"><strong>${esc(author)}</strong>${tags.join("")}<time>${esc(hhmm(m.t))}</time>` +
    `<div class="tc-body msg-text">${esc(m.text)}</div><div class="tc-acts" role="group" aria-label="${esc(`Actions on the message from ${author}`)}">${start}${ask}</div></li>`
  );
}

function vaultConversationHtml(c: VaultChannel): ConvParts {
  const messages = channelMessages(vaultMessages(), c.key);
  const facts = [`<span title="Everyone in your team who follows this project reads it">Team channel</span>`];
  if (c.foreign)
    facts.push(`<span title="This project was shared under an account you are not signed in to now">Belongs to another account</span>`);
  else {
    const n = onlineCount(currentWorkers(), c.address);
    facts.push(`<span>${n ? `${n} online` : "No one online"}</span>`);
    facts.push(`<span>${esc(c.root ? `Sent from ${hostLabel(c.host)}` : "No project here is linked to it")}</span>`);
  }
  const mark = state.shownMark.get(c.key) ?? markOf(c.key);
  let divided = false;
  const items = messages.map((m) => {
    const divider = !divided && !m.own && m.t > mark;
    if (divider) divided = true;
    return vaultMessageHtml(c, m, mark, divider);
  });
  const linked = !!c.root;
  const body = items.length
    ? `<ol class="tc-messages">${items.join("")}</ol>`
    : `<div class="tc-nothing"><h4>Nothing here yet</h4><p>${esc(!linked || c.foreign ? "Nobody wrote here yet." : `What you write goes to everyone on ${c.title}.`)}</p></div>`;
  const place = c.address.replace(/^#/, "");
  let composer: string;
  if (c.foreign) composer = `<p class="tc-note">This channel belongs to another account. Sign in to that account to write here.</p>`;
  else {
    const off = linked ? null : "No project here is linked to this vault, so no computer can send to it.";
    composer =
      `<div class="tc-composer">${noteHtml(c.key)}` +
      `<textarea data-tc-input="${esc(c.key)}" placeholder="${esc(`Message ${place}`)}" aria-label="${esc(`Message ${c.title}`)}"${off ? ` disabled title="${esc(off)}"` : ""}></textarea>` +
      `<button type="button" data-tc-vsend="${esc(c.key)}"${off || state.sending.has(c.key) ? " disabled" : ""}>Send</button>` +
      `<p class="tc-hint">${esc(off ?? "A message that ends with ? or names @Orchestrator goes out as a question.")}</p></div>`;
  }
  const back = button({ label: "Back", size: "sm", variant: "quiet", data: { "tc-back": "1" } });
  return { key: c.key, head: `<div class="tc-conv-head">${back}<h3>${esc(c.title)}</h3>${facts.join("")}</div>`, body, composer };
}

async function sendVault(c: VaultChannel, input: HTMLTextAreaElement): Promise<void> {
  const key = c.key;
  if (state.sending.has(key)) return;
  const text = input.value;
  const long = tooLong(text);
  if (long) {
    state.notes.set(key, { title: "Not sent", text: long });
    state.reconnectAt.delete(`note:${key}`);
    return draw();
  }
  state.sending.add(key);
  draw();
  const r = await sendTeamMessage(key, text, vaultCategory(text));
  state.sending.delete(key);
  state.reconnectAt.delete(`note:${key}`);
  if (!r.ok) {
    state.notes.set(key, { title: "Not sent", text: vaultSendFailure(r) });
    if (reconnectWorthy(r.answer)) state.reconnectAt.add(`note:${key}`);
  } else {
    const warning = deliveryWarning(r.answer, reasonWords);
    if (warning) state.notes.set(key, { title: "Not sent to your team", text: warning });
    else state.notes.delete(key);
    clearSent(key, text, input);
    setMark(key, Date.now());
  }
  draw();
}

function vaultMessage(key: string, id: string): VaultMessage | undefined {
  return vaultMessages().find((m) => m.conv === key && m.id === id);
}

function onVaultAction(act: string, id: string): void {
  const c = vaults().find((v) => v.key === state.selected);
  const m = c ? vaultMessage(c.key, id) : undefined;
  if (act === "ask") {
    // Into her input only when it is empty.
    if (c && m) askOrchestrator(askAboutText(senderName(m), c.title, m.text), true);
    return;
  }
  if (!c || !m || !c.root || c.foreign) {
    toast("This message is no longer here.", { error: true });
    return;
  }
  void startFromMessage(c, m);
}

// The agent configured for the project's root folder (the app's default
// when the project names none), and why it cannot start there: an agent over
// ACP runs on this computer only and must be set up here.
async function folderAgent(c: VaultChannel): Promise<{ agent: string; acp: boolean; refusal: string | null }> {
  const facts = await taskChoiceDeps.agents();
  const agent = (taskChoiceDeps.projectAgent(sessionPlace(c).project) ?? facts.appDefault ?? "").trim().toLowerCase() || "claude";
  const row = facts.table.find((a) => a.id === agent);
  const acp = row?.driver === "acp";
  const refusal =
    acp && (c.host || facts.ready)
      ? acpStartRefusal(
          row?.name ?? agent,
          agentsAnswer()?.agents.find((a) => a.id === agent),
          c.host ?? undefined,
        )
      : null;
  return { agent, acp, refusal };
}

async function startFromMessage(c: VaultChannel, m: VaultMessage): Promise<void> {
  // The agent is looked up first: the session is shown only if the person
  // stayed here meanwhile.
  const intent = intents.intent();
  try {
    const { agent, acp, refusal } = await folderAgent(c);
    if (refusal) throw new Error(refusal);
    const place = sessionPlace(c);
    const rec: Record<string, unknown> = {
      id: crypto.randomUUID(),
      name: sessionName(m.text),
      kind: "agent",
      agent,
      cwd: place.cwd,
    };
    if (acp) rec.acp = true;
    else rec.claudeSessionId = crypto.randomUUID();
    if (place.host) rec.host = place.host;
    const refused = (e: unknown) => toast(errorSentence("The session did not start", e), { error: true });
    if (!sessionLifecycle.startShown(rec, sessionPrompt(senderName(m), c.title, m.t, m.text), intents.mayMove(intent), undefined, refused))
      throw new Error("its record was refused");
  } catch (e) {
    toast(errorSentence("The session did not start", e), { error: true });
  }
}

function newChannelHtml(): string {
  if (!state.channels || !state.viewer?.canManage) return "";
  const locked = state.viewer.reason === "locked" ? LOCKED : null;
  const why = locked ?? teamWeb().why;
  return why
    ? button({ label: `New channel: ${why}`, size: "sm", disabled: true })
    : button({ label: "New channel (opens in your browser)", size: "sm", data: { "tc-new": "1" } });
}

function channelRows(kind: "channel" | "dm"): Channel[] {
  return [...(state.channels?.values() ?? [])].filter((c) => c.kind === kind && listed(c)).sort((a, b) => b.lastAt - a.lastAt);
}

function rowHtml(c: Channel): string {
  const title = c.kind === "dm" ? dmTitle(c, ownName()) : `# ${c.name ?? c.id}`;
  const unread = c.unread > 0 ? `<span class="tc-unread" title="${c.unread} new">${unreadText(c.unread)}</span>` : "";
  return (
    `<li><button type="button" class="tc-row${state.selected === chatKey(c.id) ? " is-on" : ""}" data-tc-channel="${esc(c.id)}">` +
    `<span class="tc-row-t">${esc(title)}</span>${c.topic ? `<span class="tc-row-s">${esc(c.topic)}</span>` : ""}` +
    (c.lastAt > 0 ? `<time class="tc-row-at">${esc(hhmm(c.lastAt))}</time>` : "") +
    `${unread}</button></li>`
  );
}

const RECONNECT_BUTTON = button({ label: "Reconnect this computer", size: "sm", data: { "tc-connect": "1" } });

// The last sending problem of a conversation: its title, its text and, when
// reconnecting would help, the offer to.
function noteHtml(key: string): string {
  const note = state.notes.get(key);
  if (!note) return "";
  const reconnect = state.reconnectAt.has(`note:${key}`) ? RECONNECT_BUTTON : "";
  return `<div class="tc-note" role="alert"><strong class="tc-note-t">${esc(note.title)}</strong><p class="tc-note-b">${esc(note.text)}</p>${reconnect}</div>`;
}

function listHtml(): string {
  const parts: string[] = [];
  if (state.reconnect)
    parts.push(
      `<div class="tc-warn"><strong class="tc-warn-t">This computer is no longer connected to your team</strong><p>${esc(RECONNECT_TEXT)}</p>${RECONNECT_BUTTON}</div>`,
    );
  const messages = vaultMessages();
  const vs = orderVaultChannels(vaults(), messages);
  const need = needsYou(messages, vs, Date.now());
  parts.push(
    `<h3 class="tc-needs${need.length ? " is-on" : ""}">Needs you${need.length ? ` <span class="tc-count">${need.length}</span>` : ""}</h3><ul>${needRowsHtml(need, vs)}</ul>`,
  );
  const mentionsOff = offReason(state.offer, "chat.mentions");
  const mentions = state.mentions
    ? state.mentions.length
      ? state.mentions
          .map(
            (m) =>
              `<li class="tc-mention"><button type="button" class="tc-row" data-tc-mention="${esc(m.channel)}" data-tc-msg="${esc(m.id)}"><span class="tc-row-t">${esc(m.author?.name ?? "Someone in your team")}</span><span class="tc-row-s">${esc(state.channels?.get(m.channel)?.name ?? "a channel")}: ${esc(lineOne(m.body))}</span></button></li>`,
          )
          .join("")
      : `<li class="tc-empty">Nobody mentioned you yet.</li>`
    : `<li class="tc-empty">${esc(state.mentionsError ?? mentionsOff ?? "")}</li>`;
  parts.push(`<h3>Mentions</h3><ul>${mentions}</ul>`);
  if (state.cut)
    parts.push(
      `<p class="tc-cut">Only the first ${(state.channels?.size ?? 0).toLocaleString()} channels and direct messages are listed.</p>`,
    );
  const channels = channelRows("channel");
  const rows = [...vs.map((c) => vaultRowHtml(c, messages)), ...channels.map(rowHtml)];
  parts.push(
    `<h3>Channels</h3>${newChannelHtml()}<ul>${rows.length ? rows.join("") : `<li class="tc-empty">No project here is shared with your team yet.</li>`}</ul>`,
  );
  const dms = channelRows("dm");
  const channelsOff = state.listError ?? offReason(state.offer, "chat.channels");
  parts.push(
    `<h3>Direct</h3><ul>${dms.length ? dms.map(rowHtml).join("") : `<li class="tc-empty">${esc(state.channels ? "No direct messages yet." : (channelsOff ?? ""))}</li>`}</ul>`,
  );
  return parts.join("");
}

function readOnlyText(): string | null {
  const v = state.viewer;
  if (!v || v.canPost) return null;
  return chatLocked() ? LOCKED : "You can read here but not write: this sign-in has read-only access.";
}

// A conversation pane in three parts, each put on the page on its own; the
// key names the conversation or thread shown.
interface ConvParts {
  key: string;
  head: string;
  body: string;
  composer: string;
}

function emptyPane(html: string): ConvParts {
  return { key: "", head: "", body: html, composer: "" };
}

function conversationHtml(): ConvParts {
  const v = state.selected?.startsWith("cloud:") ? vaults().find((x) => x.key === state.selected) : undefined;
  if (v) return vaultConversationHtml(v);
  const c = selectedChannel();
  if (!c) {
    const listed = vaults().length + channelRows("channel").length;
    if (!listed && !vaultsKnown())
      return emptyPane(
        `<div class="tc-empty-page"><h3>Looking for your team's channels</h3><p>Ondrel is still reading which projects here are shared with your team.</p></div>`,
      );
    if (!listed)
      return emptyPane(
        `<div class="tc-empty-page"><h3>No channels yet</h3><p>Each project you share with your team gets a channel here. Share one to start talking with your team.</p>${button({ label: "Share a project…", size: "sm", data: { "tc-share": "1" } })}</div>`,
      );
    return emptyPane(
      `<div class="tc-empty-page"><h3>Pick a channel</h3><p>Your team's channels are on the left: one for each shared project.</p></div>`,
    );
  }
  const channelTitle = chatTitle(c, ownName());
  const thread = state.thread?.channel === c.id ? state.thread : null;
  const title = thread ? `Thread in ${c.kind === "dm" ? "a direct message" : c.name ? `# ${c.name}` : "a channel"}` : channelTitle;
  const channelPage = state.pages.get(chatKey(c.id));
  const key = thread ? threadKey(c.id, thread.first) : chatKey(c.id);
  const page = threadPage(state.pages.get(key), thread, channelPage);
  const readOnly = readOnlyText();
  const postOff = offReason(state.offer, "chat.post");
  let body: string;
  if (!page) body = `<p class="tc-loading">Loading messages…</p>`;
  else if ("error" in page)
    body = `<div class="tc-failed"><p>Messages could not be loaded.</p><p>${esc(page.error)}</p>${state.reconnectAt.has(key) ? RECONNECT_BUTTON : `<button type="button" data-tc-retry="${esc(c.id)}"${thread ? ` data-tc-parent="${esc(thread.first)}"` : ""}>Try again</button>`}</div>`;
  else if (!page.items.length)
    body = `<div class="tc-nothing"><h4>Nothing here yet</h4><p>${esc(readOnly || postOff ? "Nobody wrote here yet." : `What you write goes to everyone on ${title}.`)}</p></div>`;
  else {
    // In a thread, fresh is judged against the channel page's read mark.
    const readSeq = !thread ? page.readSeq : channelPage && !("error" in channelPage) ? channelPage.readSeq : Infinity;
    body = `<ol class="tc-messages">${page.items.map((m) => messageHtml(m, readSeq, !!thread, ownName())).join("")}</ol>`;
  }
  const composer = readOnly
    ? `<p class="tc-note">${esc(readOnly)}</p>`
    : `<div class="tc-composer">${noteHtml(key)}` +
      `<textarea data-tc-input="${esc(key)}" placeholder="${thread ? "Reply in this thread" : "Message"}" aria-label="${esc(thread ? "Reply in this thread" : c.kind === "dm" ? "Write a direct message" : `Message ${title}`)}"${postOff ? ` disabled title="${esc(postOff)}"` : ""}></textarea>` +
      `<button type="button" data-tc-send="${esc(c.id)}"${thread ? ` data-tc-parent="${esc(thread.first)}"` : ""}${postOff ? " disabled" : ""}>Send</button></div>`;
  const back = button({ label: "Back", size: "sm", variant: "quiet", data: { "tc-back": "1" } });
  return {
    key,
    head: `<div class="tc-conv-head">${back}<h3>${esc(title)}</h3><span>${c.private ? "Private" : c.kind === "dm" ? "Direct" : "Channel"}</span>${c.topic ? `<span>${esc(c.topic)}</span>` : ""}</div>`,
    body,
    composer,
  };
}

// A thread's page shows its first message, then the replies; the first
// message comes from the thread page, else from the channel page.
function threadPage(
  p: Page | { error: string } | undefined,
  thread: { first: string } | null,
  channel: Page | { error: string } | undefined,
): Page | { error: string } | undefined {
  if (!thread || !p || "error" in p) return p;
  const first = p.parent ?? (channel && !("error" in channel) ? channel.items.find((m) => m.id === thread.first) : undefined);
  return { ...p, items: first ? [first, ...p.items.filter((m) => m.id !== first.id)] : p.items };
}

function actionsHtml(m: Message, author: string, inThread: boolean): string {
  const acts = messageActions({ inThread, readOnly: !!readOnlyText(), replies: m.replies, offer: state.offer });
  return (
    `<div class="tc-acts" role="group" aria-label="${esc(`Actions on the message from ${author}`)}">` +
    acts
      .map((a) =>
        button({
          label: a.label,
          size: "xs",
          variant: "quiet",
          disabled: a.disabled,
          title: a.why,
          data: { "tc-act": a.act, "tc-msg": m.id },
        }),
      )
      .join("") +
    `</div>`
  );
}

function messageHtml(m: Message, readSeq: number, inThread: boolean, own: string | null): string {
  const fresh = m.seq > readSeq && !(own !== null && m.author?.name === own);
  const author = m.author?.name ?? "Someone who left the team";
  const text = m.deleted ? "This message was deleted." : m.body;
  const replies = m.replies > 0 ? `<span class="tc-replies">${m.replies} ${m.replies === 1 ? "reply" : "replies"}</span>` : "";
  const tag = namesOrchestrator(m.body) ? `<span class="tc-tag" title="It mentions the Orchestrator">Orchestrator</span>` : "";
  return `<li class="tc-msg${fresh ? " is-fresh" : ""}" data-tc-m="${esc(m.id)}"><strong>${esc(author)}</strong>${tag}<div class="tc-body msg-text">${esc(text)}</div>${replies}${actionsHtml(m, author, inThread)}</li>`;
}

// The page: a whole page of its own, or the header and the two panes.
interface PageParts {
  shell: string;
  header?: string;
  list?: string;
  conv?: ConvParts;
}

const PANES =
  `<div class="tc-part" data-tc-part="header"></div>` +
  `<div class="tc-panes"><nav class="tc-list" aria-label="Conversations"></nav><section class="tc-conv">` +
  `<div class="tc-part" data-tc-part="head"></div><div class="tc-part" data-tc-part="body"></div><div class="tc-part" data-tc-part="composer"></div>` +
  `</section></div>`;

function pageParts(): PageParts {
  if (!connected())
    return {
      shell:
        pageHeader({ title: "Chat", crumb: { label: "Team" }, facts: [{ text: "Not connected" }] }) +
        `<div class="tc-empty-page"><h3>Chat with your team</h3><p>See your team's channels, who is here and the questions that wait for you.</p>${button({ label: "Connect this computer", variant: "primary", size: "sm", data: { "tc-connect": "1" } })}<p class="muted">Sign-in opens in your browser.</p></div>`,
    };
  const messages = vaultMessages();
  const vs = vaults();
  const need = needsYou(messages, vs, Date.now()).length;
  if (chatPage(store.computer.status as Record<string, unknown> | null, need) === "no-team") {
    // The plan's button follows the account's plan usage record, read once.
    if (!usageAnswer() && !state.usageAsked) {
      state.usageAsked = true;
      void refreshUsage().then(() => {
        drawn.shell = "";
        draw();
      });
    }
    return {
      shell:
        pageHeader({ title: "Chat", crumb: { label: "Team" } }) +
        `<div class="tc-empty-page"><h3>No team yet</h3><p>Chat with your team comes with a Team plan.</p>${button({ label: upgradeState(usageAnswer()) === "manage" ? "Change plan" : "Upgrade to Team", variant: "primary", size: "sm", data: { "tc-plan": "1" } })}</div>`,
    };
  }
  const count = vs.length + (state.channels ? channelRows("channel").length : 0);
  const unread =
    [...channelRows("channel"), ...channelRows("dm")].reduce((n, c) => n + c.unread, 0) +
    vs.reduce((n, c) => n + vaultUnread(messages, c.key, markOf(c.key)), 0);
  return {
    shell: PANES,
    header: pageHeader({ title: "Chat", crumb: { label: "Team" }, facts: headerFacts(count, need, unread) }),
    list: listHtml(),
    conv: conversationHtml(),
  };
}

// Nothing selected: the first channel is.
function selectFirst(): void {
  if (state.selected) return;
  const v = orderVaultChannels(vaults(), vaultMessages())[0];
  if (v) return selectVault(v.key, null);
  const c = channelRows("channel")[0];
  if (c) {
    state.selected = chatKey(c.id);
    void load(c.id);
  }
}

function selectVault(key: string, scrollTo: string | null): void {
  state.selected = key;
  state.thread = null;
  state.closed = false;
  state.shownMark.set(key, markOf(key));
  state.scrollTo = scrollTo;
}

// While a vault channel is open and the window has the focus, its read mark
// follows its newest message.
function followMark(): void {
  const key = state.selected;
  if (!key?.startsWith("cloud:") || state.closed || !document.hasFocus()) return;
  const newest = channelMessages(vaultMessages(), key).at(-1);
  if (newest) setMark(key, newest.t);
}

function draw(): void {
  if (!root || nav.view !== "teamchat") return;
  if (connected() && Date.now() - state.refreshedAt >= REFRESH_MS) {
    state.refreshedAt = Date.now();
    void refresh();
  }
  if (state.selected?.startsWith("cloud:") && !vaults().some((v) => v.key === state.selected)) state.selected = null;
  if (connected()) selectFirst();
  followMark();
  put(pageParts());
  if (state.scrollTo) {
    const m = root.querySelector(`[data-tc-m="${CSS.escape(state.scrollTo)}"]`);
    if (m) {
      m.scrollIntoView({ block: "center" });
      state.scrollTo = null;
    }
  }
}

// Puts on the page only the parts whose markup changed. A conversation that
// stays shown keeps its scroll position (or stays at the end when it was
// there), and the composer keeps the focus and caret when it is drawn anew.
function put(p: PageParts): void {
  if (!root) return;
  const live = root.querySelector<HTMLTextAreaElement>("[data-tc-input]");
  if (live?.dataset.tcInput !== undefined) {
    if (live.value) state.drafts.set(live.dataset.tcInput, live.value);
    else state.drafts.delete(live.dataset.tcInput);
  }
  if (p.shell !== drawn.shell || !root.querySelector(".tc-page")) {
    root.innerHTML = `<div class="tc-page">${p.shell}</div>`;
    drawn = { shell: p.shell, header: "", list: "", key: "", head: "", body: "", composer: "" };
  }
  const part = (name: string) => root?.querySelector<HTMLElement>(`[data-tc-part="${name}"]`) ?? null;
  if (p.header !== undefined && p.header !== drawn.header) {
    const el = part("header");
    if (el) el.innerHTML = p.header;
    drawn.header = p.header;
  }
  const nav = root.querySelector<HTMLElement>(".tc-list");
  if (nav && p.list !== undefined && p.list !== drawn.list) {
    const top = nav.scrollTop;
    nav.innerHTML = p.list;
    nav.scrollTop = top;
    drawn.list = p.list;
  }
  root.querySelector(".tc-panes")?.classList.toggle("is-closed", !!p.conv && state.closed);
  const pane = root.querySelector<HTMLElement>(".tc-conv");
  const conv = p.conv;
  if (!pane || !conv) return;
  const same = conv.key === drawn.key && conv.key !== "";
  const atEnd = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
  const top = pane.scrollTop;
  const active = document.activeElement;
  const typing =
    active instanceof HTMLTextAreaElement && active.dataset.tcInput !== undefined && pane.contains(active)
      ? { key: active.dataset.tcInput, start: active.selectionStart, end: active.selectionEnd }
      : null;
  for (const name of ["head", "body", "composer"] as const) {
    if (conv[name] === drawn[name]) continue;
    const el = part(name);
    if (el) el.innerHTML = conv[name];
    drawn[name] = conv[name];
  }
  drawn.key = conv.key;
  const box = pane.querySelector<HTMLTextAreaElement>("[data-tc-input]");
  if (box && box !== active) {
    box.value = state.drafts.get(box.dataset.tcInput ?? "") ?? "";
    if (typing && typing.key === box.dataset.tcInput && !box.disabled) {
      box.focus();
      box.setSelectionRange(typing.start, typing.end);
    }
  }
  if (same) pane.scrollTop = atEnd ? pane.scrollHeight : top;
  else pane.scrollTop = 0;
}

// The chat channel of the selected conversation, when it is one. A channel
// the list does not hold (a mention's, or one the list was cut before) is
// shown with its id alone.
function selectedChannel(): Channel | undefined {
  const key = state.selected;
  if (!key?.startsWith("chat:")) return undefined;
  const id = key.slice("chat:".length);
  return state.channels?.get(id) ?? readChannel({ id }) ?? undefined;
}

function shownMessage(id: string): Message | undefined {
  const c = selectedChannel()?.id;
  if (c === undefined) return undefined;
  const keys = [chatKey(c), ...(state.thread?.channel === c ? [threadKey(c, state.thread.first)] : [])];
  for (const k of keys) {
    const p = state.pages.get(k);
    if (p && !("error" in p)) {
      const m = (p.parent?.id === id ? p.parent : undefined) ?? p.items.find((x) => x.id === id);
      if (m) return m;
    }
  }
  return undefined;
}

function onAction(act: string, id: string): void {
  const c = selectedChannel();
  const m = shownMessage(id);
  if (!c || !m) return;
  if (act === "ask") {
    askOrchestrator(askAboutText(m.author?.name ?? "Someone who left the team", chatTitle(c, ownName()), m.body), true);
  } else if (act === "reply" || act === "thread") {
    state.thread = { channel: c.id, first: m.id };
    void loadThread(c.id, m.id);
    draw();
  }
}

function mount(section: HTMLElement): void {
  root = section;
  section.addEventListener("input", (ev) => {
    const t = ev.target;
    if (!(t instanceof HTMLTextAreaElement) || t.dataset.tcInput === undefined) return;
    if (t.value) state.drafts.set(t.dataset.tcInput, t.value);
    else state.drafts.delete(t.dataset.tcInput);
  });
  section.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const vault = t.closest<HTMLElement>("[data-tc-vault]");
    if (vault) {
      selectVault(vault.dataset.tcVault!, vault.dataset.tcMsg ?? null);
      draw();
      return;
    }
    const vsend = t.closest<HTMLElement>("[data-tc-vsend]");
    if (vsend) {
      const c = vaults().find((v) => v.key === vsend.dataset.tcVsend);
      const input = section.querySelector<HTMLTextAreaElement>("[data-tc-input]");
      if (c && input) void sendVault(c, input);
      return;
    }
    const vact = t.closest<HTMLButtonElement>("[data-tc-vact]");
    if (vact && !vact.disabled) {
      onVaultAction(vact.dataset.tcVact!, vact.dataset.tcMsg!);
      return;
    }
    if (t.closest("[data-tc-plan]")) {
      void commands
        .openUrl(BILLING_PAGE)
        .catch((e: unknown) => toast(errorSentence("Could not open the page in the browser", e), { error: true }));
      return;
    }
    if (t.closest("[data-tc-share]")) {
      void shareAProject();
      return;
    }
    const row = t.closest<HTMLElement>("[data-tc-channel]");
    if (row) {
      const channel = row.dataset.tcChannel!;
      state.closed = false;
      state.selected = chatKey(channel);
      if (state.thread?.channel !== channel) state.thread = null;
      void load(channel);
      draw();
      return;
    }
    const mention = t.closest<HTMLElement>("[data-tc-mention]");
    if (mention) {
      const channel = mention.dataset.tcMention!;
      state.closed = false;
      if (state.thread?.channel !== channel) state.thread = null;
      state.selected = chatKey(channel);
      state.scrollTo = mention.dataset.tcMsg ?? null;
      void load(channel);
      draw();
      return;
    }
    const retry = t.closest<HTMLElement>("[data-tc-retry]");
    if (retry) {
      const channel = retry.dataset.tcRetry!;
      const parent = retry.dataset.tcParent;
      state.pages.delete(parent ? threadKey(channel, parent) : chatKey(channel));
      void (parent ? loadThread(channel, parent) : load(channel));
      draw();
      return;
    }
    const sendBtn = t.closest<HTMLElement>("[data-tc-send]");
    if (sendBtn) {
      const input = section.querySelector<HTMLTextAreaElement>(`[data-tc-input]`);
      if (input) void send(sendBtn.dataset.tcSend!, sendBtn.dataset.tcParent ?? null, input);
      return;
    }
    if (t.closest("[data-tc-connect]")) {
      void connectThisComputer()
        .then(() => readComputerStatus(true))
        .catch(() => undefined);
      return;
    }
    if (t.closest("[data-tc-back]")) {
      if (state.thread) state.thread = null;
      else state.closed = true;
      draw();
      return;
    }
    if (t.closest("[data-tc-new]")) {
      const page = teamWeb().page;
      if (page)
        void commands
          .openUrl(page)
          .catch((e: unknown) => toast(errorSentence("Could not open the page in the browser", e), { error: true }));
      return;
    }
    const act = t.closest<HTMLButtonElement>("[data-tc-act]");
    if (act && !act.disabled) onAction(act.dataset.tcAct!, act.dataset.tcMsg!);
  });
}

// The Chat view's part: drawn with every render pass, with the feed and
// with each read of this computer's status while it is shown.
export function mountTeamChat(section: HTMLElement): void {
  mount(section);
  onRender(draw);
  onFeedChange(draw);
  onComputerStatusChange(draw);
  // Another account: what was loaded is forgotten, and answers of reads
  // begun before it are dropped.
  onAccountChange(() => {
    state.account = accountEpoch();
    forgetAccount();
    draw();
  });
  draw();
}
