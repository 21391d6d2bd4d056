// The Messages view: the agent bus of this computer and of its hosts by
// conversation, with unread counts, the search, notes about hosts whose
// messages do not come in, task buttons and the composer.
import { counts, nav, navigate, requestRender } from "../../app/frame";
import { onBoot, registerView } from "../../app/registry";
import { live, persist, scheduler, ws } from "../../app/state";
import { errorCode, rawErrorText, type ErrorCode } from "../../core/errors";
import { esc } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { pollOrLive } from "../../core/refresh";
import { button } from "../../ui/components";
import { detailsOf, notice } from "../../ui/notices";
import { showToast, toast } from "../../ui/toast";
import { companionMissing, missingCompanionNotice, onCompanionChange } from "../companion/view";
import { closedConversationList, sessionLifecycle } from "../sessions/view";
import { terminalState } from "../terminals/view";
import { agentView } from "../agent_view/view";
import { coordPaneMarkup, coordRowsMarkup, coordShown, installCoordPanes, isCoordKey, type CoordPlace } from "../bus_coord/view";
import { openTaskFromMessage } from "../tasks/view";
import { askOrchestrator } from "../tasks/ask";
import { transcript } from "../conversation/commands";
import { loadCloud, projectStatus, sameAccount, store as taskStore } from "../tasks/store";
import { projects as taskProjects } from "../tasks/view";
import { busCloudSendSigned, busHostSnapshot, busPost, busSnapshot, directMessages, type DirectRecord, type TeamAnswer } from "./commands";
import {
  ACTION_LABELS,
  displayName,
  REPLY_HEADER,
  SHOWN_STEP,
  YOU,
  busItem,
  buildItems,
  chooserEntries,
  conversations,
  countLabel,
  defaultTarget,
  isLong,
  shownText,
  convFacts,
  emptyTarget,
  cloudBadge,
  linkedVaults,
  hhmm,
  teamBadgeRecord,
  teamFailure,
  teamTarget,
  type CloudState,
  newMessageEntries,
  transcriptReplies,
  directReceiver,
  dmKey,
  hostNote,
  hostRoots,
  isUnread,
  matchesConversation,
  matchesItem,
  preview,
  sendNote,
  sendPlan,
  sessionReason,
  snapshotReason,
  timeOf,
  type BusAgent,
  type BusMessage,
  type DirectMessage,
  type HostNote,
  type Item,
  type Recipient,
  type Target,
  type Turn,
} from "./logic";

interface HostEntry {
  agents: BusAgent[];
  messages: BusMessage[];
  error: string | null;
  note: HostNote | null;
}

const state = {
  load: "loading" as "loading" | "ok" | "error",
  error: "",
  errorCode: "" as ErrorCode | "",
  agents: [] as BusAgent[],
  messages: [] as BusMessage[],
  local: { agents: [] as BusAgent[], messages: [] as BusMessage[] },
  hosts: new Map<string, HostEntry>(),
  directs: [] as DirectRecord[],
  items: [] as Item[],
  since: 0,
  seen: new Set<string>(),
  conv: "all",
  search: "",
  shown: SHOWN_STEP,
  targets: new Map<string, Target>(),
  drafts: new Map<string, string>(),
  // The note under the composer: "partial" when the message went to some of
  // its sessions and not the rest, "choose" when it waits for a To.
  errors: new Map<string, { text: string; kind?: "partial" | "choose" }>(),
  sending: false,
  chooser: false,
  newMenu: false,
  announced: new Set<string>(),
  // Sessions the person wrote to: their transcripts give the replies.
  wrote: new Map<string, { stamp: string | undefined; turns: Turn[] }>(),
  // Team conversations: the kind each sends as, and the person's own posts.
  category: new Map<string, "question" | "progress">(),
  sendAs: false,
  unfolded: new Set<string>(),
  echo: new Map<string, { cloud: CloudState | null; text: string; conv: string; at: number; category: string }>(),
  // The Orchestrator's team posts (her cloud_post), by first message id.
  queenPosts: new Map<string, { cloud: CloudState | null; at: number }>(),
};

const ASK_DRAFT = "Start a session in one of my projects that says hello on the Ondrel bus.";

let section: HTMLElement | null = null;
let drawnKey = "";
let hostPassAt = 0;
let hostPassBusy = false;

// ------------------------------------------------------------------ sessions

interface SessionRec {
  id: string;
  name: string;
  kind?: string;
  cwd?: string;
  host?: string;
  queen?: boolean;
  claudeSessionId?: string;
}

function sessions(): SessionRec[] {
  return ws.state.sessions as unknown as SessionRec[];
}

function sessionById(id: string): SessionRec | null {
  return sessions().find((s) => s.id === id || s.claudeSessionId === id) ?? null;
}

// A folder's project name, else the folder's own name.
function projectLabel(cwd: string): string {
  return projectOf(cwd)?.name ?? (cwd.replace(/\/+$/, "").split("/").pop() || cwd);
}

function projectOf(cwd: string): { root: string; name: string } | null {
  const ps = (ws.state.projects as Array<{ root?: string; name?: string }>).filter((p) => typeof p.root === "string");
  const hit = ps
    .filter((p) => cwd === p.root || cwd.startsWith(`${p.root!.replace(/\/+$/, "")}/`))
    .sort((a, b) => b.root!.length - a.root!.length)[0];
  return hit ? { root: hit.root!, name: hit.name ?? hit.root! } : null;
}

// The session waits for the person: an approval or an answer.
function waiting(key: string): boolean {
  const st = agentView(key)?.state;
  return st === "permission" || st === "input";
}

function roleOf(key: string): string | null {
  const role = (sessionById(key) as { role?: unknown } | null)?.role;
  return typeof role === "string" && role ? role : null;
}

function recipients(): Recipient[] {
  return sessions()
    .filter((s) => !s.queen && s.kind !== "shell")
    .map((s) => {
      const st = terminalState(s.id);
      const agent = state.agents.find((a) => a.alive && (a.session === s.id || a.app_session === s.id));
      const folder = ws.state.assign[s.id] ?? null;
      return {
        key: s.id,
        name: s.name,
        label: s.name,
        agentId: typeof agent?.agent_id === "string" ? agent.agent_id : null,
        host: s.host ?? "",
        folder,
        project: projectOf(s.cwd ?? "")?.root ?? null,
        root: s.cwd ?? "",
        ended: st === "ended",
        reason: sessionReason(s.name, { running: st !== null, ended: st === "ended", waiting: waiting(s.id) }),
      };
    });
}

// ------------------------------------------------------------------ items

function directItems(): DirectMessage[] {
  return state.directs.map((d) => ({
    id: d.id,
    from: d.from_name,
    to: directReceiver(d.to_session, sessionById(d.to_session)?.name ?? null, ws.state.names, closedConversationList(), projectLabel),
    text: d.message,
    t: timeOf(d.timestamp),
  }));
}

function sameAcc(account: string): boolean {
  const mine = taskStore.computer.status?.account;
  return typeof mine !== "string" || !mine || sameAccount(mine, account);
}

function vaults() {
  return linkedVaults(taskProjects(), projectStatus, sameAcc);
}

function rebuild(): void {
  const ctx = { agents: state.agents, session: (id: string) => sessionById(id) };
  const bus = state.messages.map((m) => busItem(m, ctx));
  const replies: Item[] = [];
  for (const [key, w] of state.wrote) {
    const name = sessionById(key)?.name;
    if (name) replies.push(...transcriptReplies(name, w.turns, [...bus, ...replies]));
  }
  const linked = new Set(
    vaults()
      .filter((v) => !v.foreign)
      .map((v) => `cloud:${v.address}`),
  );
  const team = (i: Item) => !i.conv.startsWith("cloud:") || linked.has(i.conv);
  const ids = new Set(bus.map((i) => i.id));
  const echoes: Item[] = [...state.echo]
    .filter(([id]) => !ids.has(id))
    .map(([id, e]) => ({
      id,
      kind: "bus",
      from: YOU,
      to: null,
      fromSession: null,
      readers: [],
      category: e.category,
      text: e.text,
      t: e.at,
      conv: e.conv,
      remote: null,
      machine: null,
      task: null,
    }));
  state.items = buildItems(bus.filter(team), directItems(), [...replies, ...echoes.filter(team)]);
  for (const i of state.items) if (i.from === YOU) state.seen.add(i.id);
  for (const fn of feedListeners) fn();
}

const feedListeners: Array<() => void> = [];

// Called after every rebuild of the merged feed.
export function onFeedChange(fn: () => void): void {
  feedListeners.push(fn);
}

// The vaults that projects here are shared with, for the team's views.
export function teamVaults() {
  return vaults();
}

function join(): void {
  state.agents = [...state.local.agents];
  state.messages = [...state.local.messages];
  for (const e of state.hosts.values()) {
    state.agents.push(...e.agents);
    state.messages.push(...e.messages);
  }
  if (state.hosts.size) state.messages.sort((a, b) => String(b.timestamp ?? "").localeCompare(String(a.timestamp ?? "")));
  rebuild();
}

function markRead(): void {
  const newest = state.items[0]?.t ?? 0;
  if (nav.view === "bus" && document.hasFocus() && newest > ws.state.lastRead) {
    ws.state.lastRead = newest;
    persist();
  }
}

export async function refreshLocal(): Promise<void> {
  let answer;
  try {
    answer = await busSnapshot();
  } catch (err) {
    answer = { ok: false, error: rawErrorText(err) };
  }
  if (answer.ok !== true) {
    if (state.load !== "ok") {
      state.load = "error";
      state.error = answer.error || "Ondrel did not answer.";
      state.errorCode = answer.code ?? "";
      draw();
    }
    return;
  }
  state.load = "ok";
  state.local = { agents: answer.agents ?? [], messages: answer.messages ?? [] };
  join();
  markRead();
  updateBadge();
  draw();
  if (nav.view === "bus") void refreshReplies();
  if (nav.view === "bus") for (const p of taskProjects()) void loadCloud(p).catch(() => undefined);
}

// Direct messages between sessions, polled on their own; a failed read keeps
// the previous list.
let directsJson = "[]";
async function refreshDirects(): Promise<void> {
  let list;
  try {
    list = await directMessages();
  } catch (err) {
    console.warn("directs", rawErrorText(err));
    return;
  }
  const json = JSON.stringify(list);
  if (json === directsJson) return;
  directsJson = json;
  state.directs = list;
  if (state.chooser || state.newMenu) return;
  rebuild();
  updateBadge();
  draw();
}

// Reads again the transcripts of the sessions the person wrote to, one pass
// at a time, and redraws when one changed.
let repliesBusy = false;
async function refreshReplies(): Promise<void> {
  if (repliesBusy || !state.wrote.size) return;
  repliesBusy = true;
  let changed = false;
  try {
    for (const [key, w] of state.wrote) {
      const s = sessionById(key);
      if (!s?.claudeSessionId || !s.cwd) continue;
      const answer = await transcript(
        { cwd: s.cwd, id: s.claudeSessionId, ...(s.host && s.host !== "local" ? { host: s.host } : {}) },
        w.stamp,
      ).catch(() => null);
      if (!answer || "same" in answer) continue;
      w.stamp = answer.stamp;
      w.turns = answer.items;
      changed = true;
    }
  } finally {
    repliesBusy = false;
  }
  if (changed) {
    rebuild();
    draw();
  }
}

function knownHosts(): Map<string, string[]> {
  const hosts = new Map<string, string[]>();
  const add = (host: unknown, folder: unknown) => {
    if (typeof host !== "string" || !host || host === "local") return;
    const list = hosts.get(host) ?? [];
    if (typeof folder === "string") list.push(folder);
    hosts.set(host, list);
  };
  for (const p of ws.state.projects as Array<{ host?: unknown; root?: unknown }>) add(p.host, p.root);
  for (const s of sessions()) add(s.host, s.cwd);
  return hosts;
}

async function refreshHosts(): Promise<void> {
  const hosts = knownHosts();
  for (const h of [...state.hosts.keys()]) if (!hosts.has(h)) state.hosts.delete(h);
  if (hostPassBusy || !hosts.size || Date.now() - hostPassAt < 6000) return;
  hostPassBusy = true;
  hostPassAt = Date.now();
  try {
    await Promise.all(
      [...hosts].map(async ([host, folders]) => {
        let a;
        try {
          a = await busHostSnapshot(host, hostRoots(folders));
        } catch (err) {
          a = { ok: false, error: rawErrorText(err), code: errorCode(err) };
        }
        const prev = state.hosts.get(host);
        const made = hostNote(host, host, a);
        const note = made === undefined ? (prev?.note ?? null) : made;
        if (note && !state.announced.has(note.key)) {
          if (state.announced.size >= 64) state.announced.clear();
          state.announced.add(note.key);
          console.warn(`bus on ${host}: ${note.title}:`, note.body);
          if (note.tone === "error")
            showToast(note.toast ?? `${note.title}.`, { label: "Open", run: () => navigate("bus") }, { error: true, ms: 12_000 });
        }
        state.hosts.set(
          host,
          a.ok
            ? { agents: a.agents ?? [], messages: a.messages ?? [], error: null, note }
            : { agents: prev?.agents ?? [], messages: prev?.messages ?? [], error: a.error ?? "", note },
        );
      }),
    );
    join();
    draw();
  } finally {
    hostPassBusy = false;
  }
}

// ------------------------------------------------------------------ drawing

function dayLine(t: number): string {
  const d = new Date(t);
  const now = new Date();
  const same = (a: Date, b: Date) => a.toDateString() === b.toDateString();
  if (same(d, now)) return "Today";
  const y = new Date(now);
  y.setDate(now.getDate() - 1);
  if (same(d, y)) return "Yesterday";
  const o: Intl.DateTimeFormatOptions = { weekday: "short", day: "numeric", month: "short" };
  if (d.getFullYear() !== now.getFullYear()) o.year = "numeric";
  return d.toLocaleDateString(undefined, o);
}

function rowMarkup(key: string, title: string, sub: string, unread: number, extra = ""): string {
  const active = state.conv === key ? " is-active" : "";
  return `<li><button type="button" class="bus-row${active}" data-conv="${esc(key)}"${extra}><span class="bus-row-t">${esc(title)}</span>${unread ? `<span class="bus-unread">${countLabel(unread)}</span>` : ""}<span class="bus-row-s">${esc(sub)}</span></button></li>`;
}

function listMarkup(): string {
  const convs = conversations(state.items, state.since, state.seen);
  const unreadAll = convs.reduce((n, c) => n + c.unread, 0);
  const newCount = state.items.filter((i) => isUnread(i, state.since, state.seen)).length;
  const shown = convs.filter((c) => c.key !== "broadcast" && matchesConversation(c, state.search));
  const pairs = shown.filter((c) => !c.key.startsWith("cloud:"));
  const team = shown.filter((c) => c.key.startsWith("cloud:"));
  const broadcast = convs.find((c) => c.key === "broadcast");
  let rows = rowMarkup("all", "All activity", "", unreadAll);
  rows += rowMarkup(
    "broadcast",
    "To everyone",
    broadcast ? `${broadcast.newest.from}: ${preview(broadcast.newest)}` : "",
    broadcast?.unread ?? 0,
    ` title="Posted to every agent, or sent to many sessions at once"`,
  );
  let body = `<ul class="bus-rows">${rows}</ul>`;
  if (pairs.length)
    body += `<h3 class="bus-sec">Conversations</h3><ul class="bus-rows" id="bus-convs">${pairs.map((c) => rowMarkup(c.key, c.title, `${c.newest.from}: ${preview(c.newest)}`, c.unread)).join("")}</ul>`;
  if (team.length)
    body += `<h3 class="bus-sec" title="Messages shared with your team">Team</h3><ul class="bus-rows">${team.map((c) => rowMarkup(c.key, c.title, `${c.newest.from}: ${preview(c.newest)}`, c.unread)).join("")}</ul>`;
  if (state.load === "loading" && !state.items.length) body += `<p class="bus-empty">Loading conversations…</p>`;
  else if (!convs.length && !state.search && state.load !== "error")
    body += `<p class="bus-empty">No conversations between agents yet.</p>`;
  else if (state.search && !shown.length) body += `<p class="bus-empty" id="bus-nomatch">Nothing matches “${esc(state.search)}”.</p>`;
  body += coordRowsMarkup(state.conv);
  return (
    `<div class="bus-head"><h1>Messages</h1><p class="bus-facts"><span id="bus-total">${state.items.length ? `${state.items.length} messages` : "No messages"}</span> · <span>${newCount ? `${newCount} new` : "Nothing new"}</span></p>` +
    `<input class="ui-input is-sm" id="bus-search" type="search" placeholder="Search messages" aria-label="Search messages" value="${esc(state.search)}">` +
    button({ id: "bus-new-msg", label: "New message", size: "sm" }) +
    newMenuMarkup() +
    `</div>` +
    body
  );
}

function newMenuMarkup(): string {
  if (!state.newMenu) return "";
  const folders = (ws.state.folders as Array<{ id: string; name?: string; project?: string }>).map((f) => ({
    id: f.id,
    name: f.name ?? f.id,
    project: f.project ? (projectOf(f.project)?.name ?? f.project) : null,
  }));
  const entries = newMessageEntries(recipients(), folders);
  return `<div class="bus-menu" role="menu" id="bus-new-menu">${entries
    .map((e) =>
      e.separator
        ? `<hr class="bus-menu-sep">`
        : `<button type="button" role="menuitem" class="bus-menu-i" data-open="${esc(e.id)}"${e.disabled ? " disabled" : ""}>${esc(e.label)}${e.note ? ` <span class="bus-menu-n">${esc(e.note)}</span>` : ""}${e.hint ? ` <span class="bus-menu-hint">${esc(e.hint)}</span>` : ""}</button>`,
    )
    .join("")}</div>`;
}

function textMarkup(i: Item): string {
  const text = shownText(i.text);
  if (!isLong(text)) return `<div class="bus-m-text">${esc(text)}</div>`;
  const open = state.unfolded.has(i.id);
  return `<div class="bus-m-text${open ? "" : " is-folded"}">${esc(text)}</div><button type="button" class="ui-btn is-sm is-quiet bus-fold" data-fold="${esc(i.id)}">${open ? "Show less" : "Show more"}</button>`;
}

function messageMarkup(i: Item, prev: Item | null, markNew: boolean, before: Item | null): string {
  const sameHead = prev && prev.from === i.from && prev.to === i.to && i.t - prev.t < 5 * 60_000;
  const tags: string[] = [];
  if (i.remote !== null) tags.push(`<span class="bus-tag">Remote</span>`);
  if (i.machine) tags.push(`<span class="bus-tag">${esc(i.machine)}</span>`);
  if (i.kind === "bus" && i.category && !["status", "progress", "direct"].includes(i.category))
    tags.push(
      `<span class="bus-tag is-${i.category === "question" ? "accent" : i.category === "error" || i.category === "blocker" ? "warn" : "plain"}">${esc(i.category[0]!.toUpperCase() + i.category.slice(1))}</span>`,
    );
  const echo = teamBadgeRecord<{ cloud: CloudState | null; at: number }>(i, state.echo, state.queenPosts);
  if (echo) {
    const b = cloudBadge(echo.cloud, echo.at, Date.now());
    tags.push(
      `<span class="bus-tag is-${b.tone === "warn" ? "warn" : b.tone === "accent" ? "accent" : "plain"} bus-cloud" title="${esc(b.title)}">${esc(b.label)}</span>`,
    );
  }
  const to = i.fanout
    ? `<span class="bus-to" title="${esc(i.fanout.join(", "))}">to ${i.fanout.length} sessions</span>`
    : state.conv.startsWith("dm:")
      ? before && before.from !== i.from && before.to === i.from
        ? `<span class="bus-to">replied to ${esc(before.from)}</span>`
        : ""
      : `<span class="bus-to">to ${esc(i.to ?? "everyone")}</span>`;
  const head = sameHead
    ? ""
    : `<div class="bus-m-head"><strong class="bus-from">${esc(i.from)}</strong>${to}${tags.join("")}<time title="${esc(new Date(i.t).toString())}">${hhmm(i.t)}</time></div>`;
  const buttons = i.task
    ? `<div class="bus-task">${i.task.actions.map((a) => `<button type="button" class="ui-btn is-sm${a === "show" ? " is-quiet" : ""}" data-task="${i.task!.task}" data-action="${a}">${ACTION_LABELS[a]}</button>`).join("")}</div>`
    : "";
  let footer = "";
  if (i.kind === "bus" && i.to && !i.readers.includes(i.to) && Date.now() - i.t > 10 * 60_000)
    footer += `<span>Not read by ${esc(i.to)} yet</span>`;
  if (i.readers.length) footer += `<span title="Read by ${esc(i.readers.join(", "))}">${i.readers.length} read</span>`;
  return `<li class="bus-m${markNew ? " is-new" : ""}" data-id="${esc(i.id)}">${head}${textMarkup(i)}${buttons}${footer ? `<div class="bus-m-foot">${footer}</div>` : ""}</li>`;
}

function teamComposerMarkup(conv: string): string {
  const t = teamTarget(conv, vaults());
  const err = state.errors.get(conv);
  const box = err ? notice({ tone: "warn", title: "Not sent", body: err.text, id: "bus-not-sent" }) : "";
  const kind = state.category.get(conv) ?? "question";
  const place = conv.slice("cloud:#".length);
  const disabled = "disabled" in t || state.sending;
  const via = "vault" in t && t.vault.host ? `<div class="bus-menu-h">Sends through ${esc(t.vault.host)}</div>` : "";
  const entry = (k: string, label: string, note: string) =>
    `<button type="button" role="menuitemradio" aria-checked="${kind === k}" class="bus-menu-i" data-kind="${k}">${label} <span class="bus-menu-n">${note}</span></button>`;
  const menu = state.sendAs
    ? `<div class="bus-menu" role="menu" id="bus-as-menu">${via}${entry("question", "Question", "Asks the team; an answer is expected")}${entry("progress", "Progress", "Tells the team where the work stands")}</div>`
    : "";
  return (
    `<div class="bus-composer">${box}` +
    `<div class="bus-comp-row"><button type="button" class="ui-btn is-sm" id="bus-as" aria-haspopup="menu"${"disabled" in t ? " disabled" : ""}>${kind === "question" ? "Question" : "Progress"}</button>${menu}` +
    `<textarea id="bus-input" class="ui-input" rows="2" placeholder="${esc(`Message everyone on ${place}`)}" aria-label="${esc(`Message to ${place}`)}"${disabled ? " disabled" : ""}>${esc(state.drafts.get(conv) ?? "")}</textarea>` +
    button({ id: "bus-send", label: state.sending ? "Sending…" : "Send", size: "sm", variant: "primary", disabled }) +
    `</div>${"disabled" in t ? `<p class="bus-comp-note" id="bus-comp-note">${esc(t.disabled)}</p>` : ""}</div>`
  );
}

function composerMarkup(): string {
  const conv = state.conv;
  if (conv.startsWith("cloud:")) return teamComposerMarkup(conv);
  const target = defaultTarget(conv, state.targets.get(conv), state.items, {
    folder: (id) => (ws.state.folders.find((f) => f.id === id)?.name as string | undefined) ?? null,
    project: (root) => projectOf(root)?.name ?? null,
  });
  const name = target ? ("name" in target ? target.name : target.to) : null;
  const placeholder = !target
    ? "Message…"
    : target.kind === "folder" || target.kind === "project"
      ? `Message everyone in ${name}`
      : target.kind === "thread"
        ? `Reply to ${name}`
        : `Message ${name}`;
  const err = state.errors.get(conv);
  const box = err
    ? notice({
        tone: "warn",
        title: err.kind === "partial" ? "Not delivered to every session" : "Not sent",
        body: err.text,
        id: "bus-not-sent",
      })
    : "";
  let note = "";
  if (target) {
    const plan = sendPlan(target, recipients());
    if (plan.error) note = plan.error;
    else if (plan.skipped.length) note = `${plan.skipped.map((s) => s.label).join(", ")} cannot take it now.`;
  } else if (!err) note = "Choose whom it goes to with To.";
  const entries = state.chooser
    ? chooserEntries(
        conv,
        target,
        recipients(),
        (ws.state.projects as Array<{ root: string; name: string }>).map((p) => ({ root: p.root, name: p.name ?? p.root })),
        (ws.state.folders as Array<{ id: string; name: string }>).map((f) => ({ id: f.id, name: f.name ?? f.id })),
      )
    : [];
  const menu = state.chooser
    ? `<div class="bus-menu" role="menu" id="bus-to-menu">${entries.map((e) => (e.heading ? `<div class="bus-menu-h">${esc(e.label)}${e.note ? ` <span class="bus-menu-n">${esc(e.note)}</span>` : ""}</div>` : `<button type="button" role="menuitemradio" aria-checked="${!!e.checked}" class="bus-menu-i" data-target="${esc(e.id)}"${e.disabled ? " disabled" : ""}>${esc(e.label)}${e.note ? ` <span class="bus-menu-n">${esc(e.note)}</span>` : ""}</button>`)).join("")}</div>`
    : "";
  return (
    `<div class="bus-composer">${box}` +
    `<div class="bus-comp-row"><button type="button" class="ui-btn is-sm" id="bus-to" aria-haspopup="menu">To${name ? `: ${esc(name)}` : ""}</button>${menu}` +
    `<textarea id="bus-input" class="ui-input" rows="2" placeholder="${esc(placeholder)}" aria-label="${esc(name ? `Message to ${name}` : "Message")}"${state.sending ? " disabled" : ""}>${esc(state.drafts.get(conv) ?? "")}</textarea>` +
    button({ id: "bus-send", label: state.sending ? "Sending…" : "Send", size: "sm", variant: "primary", disabled: state.sending }) +
    `</div>${note ? `<p class="bus-comp-note" id="bus-comp-note">${esc(note)}</p>` : ""}</div>`
  );
}

function conversationMarkup(): string {
  const conv = state.conv;
  const all = conv === "all";
  const items = state.items.filter((i) => (all || i.conv === conv) && matchesItem(i, state.search));
  const convs = conversations(state.items, state.since, state.seen);
  const c = convs.find((x) => x.key === conv);
  const title = all
    ? "All activity"
    : (c?.title ?? (conv === "broadcast" ? "To everyone" : conv.startsWith("dm:") ? conv.slice(3).split("::").join(" · ") : "Messages"));
  const facts = all
    ? `${state.items.length} messages · ${convs.length ? `${convs.length} conversations` : "No conversations"}`
    : conv === "broadcast"
      ? "Posted to every agent, or sent to many sessions at once"
      : convFacts(
          conv,
          c?.count ?? 0,
          recipients().map((r) => ({ ...r, role: roleOf(r.key) })),
          vaults(),
        ).join(" · ");
  const empty = emptyTarget(conv);
  const notes = [...state.hosts.values()]
    .filter((e) => e.note)
    .map((e) => notice({ tone: e.note!.tone === "error" ? "stop" : "warn", title: e.note!.title, body: e.note!.body }))
    .join("");
  let body = "";
  if (!items.length) {
    if (state.load === "loading") body = `<p class="bus-empty">Loading messages…</p>`;
    else if (state.load === "error" && companionMissing())
      body = `<div class="bus-empty">${missingCompanionNotice("messages", "Agents' messages to each other go through it, and show here once it is.")}</div>`;
    else if (state.load === "error") {
      const why = snapshotReason(state.error, state.errorCode);
      body = `<div class="bus-error" role="alert" data-es-error><p>Messages could not be loaded.</p><p>${esc(why)}</p>${detailsOf(state.error, why)}${button({ id: "bus-retry", label: "Try again", size: "sm" })}</div>`;
    } else if (empty) body = `<div class="bus-empty" id="bus-empty-target"><h3>${esc(empty.title)}</h3><p>${esc(empty.body)}</p></div>`;
    else if (state.items.length) body = `<p class="bus-empty">No messages here.</p>`;
    else
      body = `<div class="bus-empty"><h3>No messages yet</h3><p>Agents write here when they hand work to each other or report on their progress.</p>${button({ id: "bus-ask", label: "Ask the Orchestrator", size: "sm" })}</div>`;
  } else {
    const ordered = [...items].reverse();
    const start = Math.max(0, ordered.length - state.shown);
    if (start > 0) body += button({ id: "bus-older", label: `Show older · ${start}`, size: "sm", variant: "quiet" });
    let prev: Item | null = null;
    let newDrawn = false;
    let lastDay = "";
    const rows: string[] = [];
    for (const i of ordered.slice(start)) {
      const day = dayLine(i.t);
      let breaker = false;
      if (day !== lastDay) {
        rows.push(`<li class="bus-day">${esc(day)}</li>`);
        lastDay = day;
        breaker = true;
      }
      if (!newDrawn && prev && prev.t <= state.since && i.t > state.since) {
        rows.push(`<li class="bus-newline" id="bus-new">New</li>`);
        newDrawn = true;
        breaker = true;
      }
      rows.push(messageMarkup(i, breaker ? null : prev, isUnread(i, state.since, state.seen), prev));
      prev = i;
    }
    body += `<ol class="bus-msgs" id="bus-msgs">${rows.join("")}</ol>`;
  }
  return `<div class="bus-conv-head"><h2 id="bus-conv-title">${esc(title)}</h2><p class="bus-facts">${esc(facts)}</p></div>${notes}<div class="bus-scroll">${body}</div>${composerMarkup()}`;
}

export function draw(force = false): void {
  if (!section || nav.view !== "bus") return;
  const key = JSON.stringify([
    state.items.length,
    state.items[0]?.id,
    state.conv,
    state.search,
    state.since,
    state.shown,
    state.load,
    companionMissing(),
    state.sending,
    state.chooser,
    state.newMenu,
    state.sendAs,
    state.echo.size,
    [...state.errors],
    [...state.hosts.values()].map((h) => h.note?.key),
    sessions().map((x) => `${x.id}:${terminalState(x.id)}:${waiting(x.id)}`),
  ]);
  if (!force && key === drawnKey) return;
  drawnKey = key;
  const focused = document.activeElement?.id;
  const draft = (section.querySelector("#bus-input") as HTMLTextAreaElement | null)?.value;
  if (draft !== undefined) state.drafts.set(state.conv, draft);
  const main = isCoordKey(state.conv) ? coordPaneMarkup(state.conv) : conversationMarkup();
  section.innerHTML = `<div class="bus-view"><aside class="bus-list">${listMarkup()}</aside><section class="bus-conv">${main}</section></div>`;
  const msgs = section.querySelector(".bus-scroll");
  if (msgs) msgs.scrollTop = msgs.scrollHeight;
  watchNewMarks();
  if (focused === "bus-search" || focused === "bus-input" || focused?.startsWith("coord-")) {
    const el = section.querySelector<HTMLInputElement>(`#${focused}`);
    el?.focus();
    if (el) el.selectionStart = el.selectionEnd = el.value.length;
  }
}

// A new message counts as seen once 60 percent of it (or of the pane, for
// one taller than the pane) has been on screen; the marks go 700 ms after the
// last such sighting.
let marksObserver: IntersectionObserver | null = null;
let marksTimer: ReturnType<typeof setTimeout> | undefined;
function watchNewMarks(): void {
  marksObserver?.disconnect();
  marksObserver = null;
  const root = section?.querySelector<HTMLElement>(".bus-scroll");
  const marked = section?.querySelectorAll<HTMLElement>(".bus-m.is-new");
  if (!root || !marked?.length || typeof IntersectionObserver === "undefined") return;
  marksObserver = new IntersectionObserver(
    (entries) => {
      let sighted = false;
      for (const e of entries) {
        // A pane not laid out (hidden, or not sized yet) shows nothing.
        const pane = e.rootBounds?.height ?? 0;
        if (!pane || !e.isIntersecting || (e.intersectionRatio < 0.6 && e.intersectionRect.height < 0.6 * pane)) continue;
        const id = (e.target as HTMLElement).dataset.id;
        if (id && !state.seen.has(id)) {
          state.seen.add(id);
          sighted = true;
        }
        marksObserver?.unobserve(e.target);
      }
      if (!sighted) return;
      clearTimeout(marksTimer);
      marksTimer = setTimeout(() => {
        updateBadge();
        draw(true);
      }, 700);
    },
    { root, threshold: [0, 0.25, 0.6, 1] },
  );
  const observer = marksObserver;
  requestAnimationFrame(() => {
    if (observer === marksObserver) for (const el of marked) observer.observe(el);
  });
}

// ------------------------------------------------------------------ sending

// The person's question or progress note to a team channel, signed here;
// the Messages view and the Chat view send through it. A success keeps the
// echo of the post for its delivery badge and reads the bus again.
export async function sendTeamMessage(
  conv: string,
  text: string,
  category: "question" | "progress",
): Promise<{ ok: true; answer: TeamAnswer } | { ok: false; error: string; answer: TeamAnswer }> {
  const t = teamTarget(conv, vaults());
  if (!("vault" in t)) return { ok: false, error: "No project here is linked to this vault.", answer: { ok: false } };
  let a: TeamAnswer;
  try {
    a = await busCloudSendSigned({
      address: t.vault.address,
      message: text,
      category,
      projectRoot: t.vault.root,
      thread: null,
      host: t.vault.host,
    });
  } catch (err) {
    a = { ok: false, error: rawErrorText(err) };
  }
  if (a.ok !== true) return { ok: false, error: teamFailure(a), answer: a };
  const id = a.ids?.[0] || `you:${crypto.randomUUID()}`;
  const cloud = a.cloud && typeof a.cloud.state === "string" ? { state: a.cloud.state, reason: a.cloud.reason ?? null } : null;
  state.echo.set(id, { cloud, text, conv, at: Date.now(), category });
  if (cloud?.state === "queued" && cloud.reason === "awaiting_cloud") setTimeout(() => draw(true), 2 * 60_000 + 50);
  rebuild();
  draw(true);
  void refreshLocal();
  return { ok: true, answer: a };
}

async function sendTeam(conv: string, input: HTMLTextAreaElement | null | undefined, text: string): Promise<void> {
  if (!("vault" in teamTarget(conv, vaults()))) return;
  state.sending = true;
  state.errors.delete(conv);
  draw(true);
  const r = await sendTeamMessage(conv, text, state.category.get(conv) ?? "question");
  state.sending = false;
  if (!r.ok) {
    state.drafts.set(conv, input?.value ?? text);
    state.errors.set(conv, { text: r.error });
    draw(true);
    return;
  }
  state.drafts.delete(conv);
  if (input) input.value = "";
  draw(true);
}

async function send(): Promise<void> {
  const conv = state.conv;
  const input = section?.querySelector<HTMLTextAreaElement>("#bus-input");
  const text = (input?.value ?? "").trim();
  if (!text || state.sending) return;
  if (conv.startsWith("cloud:")) return sendTeam(conv, input, text);
  const target = defaultTarget(conv, state.targets.get(conv), state.items, {
    folder: (id) => (ws.state.folders.find((f) => f.id === id)?.name as string | undefined) ?? null,
    project: (root) => projectOf(root)?.name ?? null,
  });
  if (!target) {
    state.drafts.set(conv, input?.value ?? "");
    state.errors.set(conv, { text: "Choose whom it goes to first: To, in the box.", kind: "choose" });
    draw(true);
    return;
  }
  state.drafts.delete(conv);
  state.errors.delete(conv);
  if (input) input.value = "";
  const list = recipients();
  const plan = sendPlan(target, list);
  if (plan.error) {
    state.errors.set(conv, { text: `${plan.error} Nothing was sent.` });
    state.drafts.set(conv, text);
    draw(true);
    return;
  }
  state.sending = true;
  draw(true);
  const sent: string[] = [];
  const failed: Array<{ labels: string[]; error: string }> = [];
  for (const p of plan.posts) {
    try {
      await busPost({ to: p.to, message: text, projectRoot: p.projectRoot, thread: plan.thread, host: p.host });
      sent.push(...p.labels);
    } catch (err) {
      failed.push({ labels: p.labels, error: rawErrorText(err) });
    }
  }
  for (const label of sent) {
    const r = list.find((x) => x.label === label);
    if (r && !state.wrote.has(r.key)) state.wrote.set(r.key, { stamp: undefined, turns: [] });
    if (!r || terminalState(r.key) !== "running") continue;
    try {
      // Typed as the person would, Enter pressed again should the agent
      // miss it, and through tmux for a session on a host.
      await sessionLifecycle.submit(r.key, `${REPLY_HEADER}\n\n${text}`);
    } catch (err) {
      toast(`The message was not sent. ${rawErrorText(err)}`, { error: true, cause: err });
    }
  }
  if (sent.length) await refreshLocal();
  state.sending = false;
  const note = sendNote(sent, failed, plan.skipped);
  if (!failed.length) {
    state.conv = plan.conv;
    // Sent to every session it could go to; the note names those skipped.
    if (note) state.errors.set(plan.conv, { text: note, kind: "partial" });
  } else {
    state.drafts.set(conv, text);
    if (note) state.errors.set(conv, { text: note });
  }
  draw(true);
  section?.querySelector<HTMLElement>("#bus-input")?.focus();
}

function chooseTarget(id: string): void {
  const conv = state.conv;
  const [kind, ...rest] = id.split(":");
  const value = rest.join(":");
  let t: Target | null = null;
  if (kind === "thread") t = { kind: "thread", conv, to: value };
  else if (kind === "session") t = { kind: "session", to: value };
  else if (kind === "project") t = { kind: "project", root: value, name: projectOf(value)?.name ?? value };
  else if (kind === "folder")
    t = { kind: "folder", id: value, name: (ws.state.folders.find((f) => f.id === value)?.name as string | undefined) ?? value };
  if (t) state.targets.set(conv, t);
  state.errors.delete(conv);
  state.chooser = false;
  draw(true);
  section?.querySelector<HTMLElement>("#bus-input")?.focus();
}

// ------------------------------------------------------------------ wiring

function updateBadge(): void {
  const unread = state.items.some((i) => i.to === YOU && i.from !== YOU && i.t > ws.state.lastRead && !state.seen.has(i.id));
  document.documentElement.dataset.busUnread = unread ? "1" : "0";
  if (counts.unreadMessages !== unread) {
    counts.unreadMessages = unread;
    requestRender();
  }
}

function opened(): void {
  state.since = ws.state.lastRead;
  markRead();
  draw(true);
  if (isCoordKey(state.conv)) coordShown(state.conv);
}

// The person's projects, here and on hosts, for the coordination panes.
function projectRoots(): string[] {
  return (ws.state.projects as Array<{ root?: unknown }>).filter((p) => typeof p.root === "string").map((p) => p.root as string);
}

// Where a project's agents work: on the host it runs on (in its folder
// there), on the host it lies on, or here.
function projectPlace(root: string): CoordPlace {
  const p = (ws.state.projects as Array<Record<string, unknown>>).find((x) => x.root === root);
  const str = (v: unknown) => (typeof v === "string" && v && v !== "local" ? v : null);
  if (p && str(p.runsOn) && str(p.remoteRoot)) return { host: str(p.runsOn), folder: p.remoteRoot as string };
  return { host: p ? str(p.host) : null, folder: root };
}

function openConversation(conv: string): void {
  if (state.conv !== conv) {
    const old = state.errors.get(state.conv);
    if (old?.kind === "choose") state.errors.delete(state.conv);
  }
  state.conv = conv;
  state.shown = SHOWN_STEP;
  state.chooser = false;
  state.newMenu = false;
  state.sendAs = false;
  draw(true);
  if (isCoordKey(state.conv)) coordShown(state.conv);
  if (conv.startsWith("folder:") || conv.startsWith("dm:")) section?.querySelector<HTMLElement>("#bus-input")?.focus();
}

function mount(el: HTMLElement): void {
  section = el;
  installCoordPanes(el, {
    roots: projectRoots,
    placeOf: projectPlace,
    name: (id) => displayName(id, { agents: state.agents, session: (sid) => sessionById(sid) }),
    redraw: () => draw(true),
  });
  el.addEventListener("click", (ev) => {
    const target = ev.target as Element;
    const row = target.closest<HTMLElement>("[data-conv]");
    if (row) {
      openConversation(row.dataset.conv!);
      return;
    }
    const task = target.closest<HTMLElement>("[data-task]");
    if (task) {
      openTaskFromMessage(Number(task.dataset.task), task.dataset.action!).catch((err) =>
        toast(rawErrorText(err), { error: true, cause: err }),
      );
      return;
    }
    // The New message menu's entries only: the coordination panes' rows
    // carry the same attribute for their own opening.
    const open = target.closest<HTMLButtonElement>(".bus-menu-i[data-open]");
    if (open) {
      if (!open.disabled) openConversation(open.dataset.open!);
      return;
    }
    const fold = target.closest<HTMLElement>("[data-fold]");
    if (fold) {
      const id = fold.dataset.fold!;
      if (!state.unfolded.delete(id)) state.unfolded.add(id);
      const scroll = section?.querySelector(".bus-scroll");
      const top = scroll?.scrollTop ?? 0;
      draw(true);
      const after = section?.querySelector(".bus-scroll");
      if (after) after.scrollTop = top;
      return;
    }
    const kind = target.closest<HTMLElement>("[data-kind]");
    if (kind) {
      state.category.set(state.conv, kind.dataset.kind === "progress" ? "progress" : "question");
      state.sendAs = false;
      draw(true);
      section?.querySelector<HTMLElement>("#bus-input")?.focus();
      return;
    }
    const pick = target.closest<HTMLButtonElement>("[data-target]");
    if (pick && !pick.disabled) {
      chooseTarget(pick.dataset.target!);
      return;
    }
    const btn = target.closest<HTMLElement>("button");
    if (!btn) return;
    if (btn.id === "bus-older") {
      state.shown += SHOWN_STEP;
      draw(true);
    } else if (btn.id === "bus-retry") void refreshLocal();
    else if (btn.id === "bus-send") void send();
    else if (btn.id === "bus-as") {
      state.sendAs = !state.sendAs;
      draw(true);
    } else if (btn.id === "bus-ask") askOrchestrator(ASK_DRAFT);
    else if (btn.id === "bus-new-msg") {
      state.newMenu = !state.newMenu;
      draw(true);
    } else if (btn.id === "bus-to") {
      state.chooser = !state.chooser;
      draw(true);
    }
  });
  el.addEventListener("input", (ev) => {
    const t = ev.target as HTMLInputElement;
    if (t.id === "bus-search") {
      state.search = t.value;
      state.shown = SHOWN_STEP;
      draw();
    } else if (t.id === "bus-input") state.drafts.set(state.conv, t.value);
  });
  el.addEventListener("keydown", (ev) => {
    const t = ev.target as HTMLElement;
    if (t.id === "bus-input" && ev.key === "Enter" && !ev.shiftKey) {
      ev.preventDefault();
      void send();
    }
  });
}

export function installBus(): void {
  registerView("bus", mount);
  onCompanionChange(() => draw());
  onBoot("jobs", () => {
    if (!hasBridge()) return;
    pollOrLive(scheduler, live, "bus", refreshLocal, 2000, 30_000, ["message", "agents_changed"], { hidden: "run" });
    scheduler.every("host-bus", 3000, refreshHosts, { hidden: "run" });
    scheduler.every("directs", 4000, refreshDirects, { hidden: 30_000, first: 0 });
  });
  document.addEventListener("ondrel-view-entered", () => undefined);
}

// The merged feed (this computer's bus, the hosts' buses, direct messages),
// newest first with fan-outs grouped, as the Messages view shows it.
// The latest bus registry of each host whose last snapshot came back whole
// (no error, no problem noted).
export function hostRegistries(): Array<{ host: string; agents: BusAgent[] }> {
  return [...state.hosts].filter(([, h]) => h.error === null && !h.note).map(([host, h]) => ({ host, agents: h.agents }));
}

// Whether every host's latest bus snapshot came back without a problem.
export function hostSnapshotsClean(): boolean {
  return [...state.hosts].every(([, h]) => h.error === null && !h.note);
}

// Keeps the cloud state of one of the Orchestrator's team posts for its
// badge (the newest 200), and redraws when a waiting one turns two minutes old.
export function noteQueenPost(id: string, cloud: CloudState | null): void {
  state.queenPosts.set(id, { cloud, at: Date.now() });
  if (state.queenPosts.size > 200) state.queenPosts.delete(state.queenPosts.keys().next().value!);
  if (cloud?.state === "queued" && cloud.reason === "awaiting_cloud") setTimeout(() => draw(true), 2 * 60_000 + 50);
  draw(true);
  void refreshLocal();
}

// The delivery record of a team message shown with a badge, for other views
// of the team's messages.
export function teamPostRecord(i: Pick<Item, "id" | "from" | "conv">): { cloud: CloudState | null; at: number } | undefined {
  return teamBadgeRecord<{ cloud: CloudState | null; at: number }>(i, state.echo, state.queenPosts);
}

export function messageFeed(): readonly Item[] {
  return state.items;
}

export { opened as busOpened, dmKey };
