// The Messages view: the agent bus of this computer and of its hosts by
// conversation, with unread counts, the search, notes about hosts whose
// messages do not come in, task buttons and the composer. Loaded when the
// view first opens; the feed it draws is read from the start (feed.ts).
import "./view.css";
import { nav, selectSession } from "../../app/frame";
import { persist, ws } from "../../app/state";
import { errorSentence, errorText, rawErrorText } from "../../core/errors";
import { esc, sentence } from "../../core/escape";
import { button, relTime } from "../../ui/components";
import { icon } from "../../ui/icons";
import { fitArea } from "../../ui/fit";
import { notice } from "../../ui/notices";
import { redrawDeep } from "../../ui/redraw";
import { toast } from "../../ui/toast";
import { askStatusWhenStale, companionMissing, missingCompanionNotice, onCompanionChange } from "../companion/view";
import { sessionLifecycle } from "../sessions/view";
import { hostLabelOf } from "../sessions/hosts";
import { coordPaneMarkup, coordRowsMarkup, coordShown, installCoordPanes, isCoordKey, type CoordPlace } from "../bus_coord/view";
import { openTaskFromMessage } from "../tasks/view";
import { askOrchestrator } from "../tasks/ask";
import { busPost } from "./commands";
import {
  isLive,
  pairMembers,
  projectOf,
  recipients,
  refreshLocal,
  roleOf,
  sendTeamMessage,
  sessionById,
  sessions,
  setDrawView,
  state,
  stateOf,
  updateBadge,
  vaults,
  waiting,
} from "./feed";
import {
  ACTION_LABELS,
  displayName,
  REPLY_HEADER,
  SHOWN_STEP,
  chooserEntries,
  conversations,
  countLabel,
  defaultTarget,
  isLong,
  shownText,
  convFacts,
  emptyTarget,
  cloudBadge,
  hhmm,
  teamBadgeRecord,
  teamTarget,
  type CloudState,
  newMessageEntries,
  isUnread,
  matchesConversation,
  matchesItem,
  rowLine,
  sendNote,
  sendPlan,
  type Item,
  type MenuEntry,
  type PlaceNames,
  type Target,
} from "./logic";

const ASK_DRAFT = "Start a session in one of my projects that says hello on the Ondrel bus.";

let section: HTMLElement | null = null;
let drawnKey = "";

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

// Folders and projects by their names, as the conversations with them are titled.
const placeNames: PlaceNames = {
  folder: (id) => (ws.state.folders.find((f) => f.id === id)?.name as string | undefined) ?? null,
  project: (root) => projectOf(root)?.name ?? null,
};

// A list row: its title, the newest item's relative time and the unread count, then the preview.
function rowMarkup(key: string, title: string, sub: string, unread: number, extra = "", newest?: number): string {
  const active = state.conv === key ? " is-active" : "";
  const when = newest ? `<span class="bus-when">${esc(relTime(newest))}</span>` : "";
  const count = unread ? `<span class="bus-unread">${countLabel(unread)}</span>` : "";
  return `<li><button type="button" class="bus-row${active}" data-conv="${esc(key)}"${extra}><span class="bus-row-t">${esc(title)}</span><span class="bus-row-r">${when}${count}</span><span class="bus-row-s">${esc(sub)}</span></button></li>`;
}

function listMarkup(): string {
  const convs = conversations(state.items, state.since, state.seen, placeNames);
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
    broadcast ? rowLine(broadcast.newest) : "",
    broadcast?.unread ?? 0,
    ` title="Posted to every agent, or sent to many sessions at once"`,
    broadcast?.newest.t,
  );
  let body = `<ul class="bus-rows">${rows}</ul>` + coordRowsMarkup(state.conv);
  if (pairs.length)
    body += `<h3 class="bus-sec">Conversations</h3><ul class="bus-rows" id="bus-convs">${pairs.map((c) => rowMarkup(c.key, c.title, rowLine(c.newest), c.unread, "", c.newest.t)).join("")}</ul>`;
  if (team.length)
    body += `<h3 class="bus-sec" title="Messages shared with your team">Team</h3><ul class="bus-rows">${team.map((c) => rowMarkup(c.key, c.title, rowLine(c.newest), c.unread, "", c.newest.t)).join("")}</ul>`;
  if (state.load === "loading" && !state.items.length) body += `<p class="bus-empty">Loading conversations…</p>`;
  else if (!convs.length && !state.search && state.load !== "error")
    body += `<p class="bus-empty">No conversations between agents yet.</p>`;
  else if (state.search && !shown.length) body += `<p class="bus-empty" id="bus-nomatch">Nothing matches “${esc(state.search)}”.</p>`;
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
        : `<button type="button" role="menuitem" class="bus-menu-i" data-open="${esc(e.id)}"${e.disabled ? " disabled" : ""}>${e.icon ? icon(e.icon, 14) : ""}${esc(e.label)}${e.note ? ` <span class="bus-menu-n">${esc(e.note)}</span>` : ""}${e.hint ? ` <span class="bus-menu-hint">${esc(e.hint)}</span>` : ""}</button>`,
    )
    .join("")}</div>`;
}

function textMarkup(i: Item): string {
  const text = shownText(i.text);
  if (!isLong(text)) return `<div class="bus-m-text msg-text">${esc(text)}</div>`;
  const open = state.unfolded.has(i.id);
  return `<div class="bus-m-text msg-text${open ? "" : " is-folded"}">${esc(text)}</div><button type="button" class="ui-btn is-sm is-quiet bus-fold" data-fold="${esc(i.id)}">${open ? "Show less" : "Show more"}</button>`;
}

// The sender, a link to its session while the interface knows it.
function senderMarkup(i: Item): string {
  if (i.fromSession && sessionById(i.fromSession))
    return `<button type="button" class="bus-from is-link" data-from-session="${esc(i.fromSession)}" title="${esc(`Open ${i.from}`)}">${esc(i.from)}</button>`;
  return `<strong class="bus-from">${esc(i.from)}</strong>`;
}

function messageMarkup(i: Item, prev: Item | null, markNew: boolean, before: Item | null): string {
  const sameHead = prev && prev.from === i.from && prev.to === i.to && i.t - prev.t < 5 * 60_000;
  const tags: string[] = [];
  if (i.fromEnded) tags.push(`<span class="bus-tag" title="This agent is no longer running">Ended</span>`);
  if (i.remote !== null) tags.push(`<span class="bus-tag">Remote</span>`);
  if (i.machine) tags.push(`<span class="bus-tag">${esc(i.machine)}</span>`);
  if (i.kind === "bus" && i.category && !["status", "progress", "direct"].includes(i.category))
    tags.push(
      `<span class="bus-tag is-${i.category === "question" ? "accent" : i.category === "error" || i.category === "blocker" ? "warn" : "plain"}">${esc(i.category[0]!.toUpperCase() + i.category.slice(1))}</span>`,
    );
  const echo = teamBadgeRecord<{ cloud: CloudState | null; at: number }>(i, state.echo);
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
      : // Named in All activity, To everyone, folders and projects; not in threads or team channels.
        ["all", "broadcast"].includes(state.conv) || state.conv.startsWith("folder:") || state.conv.startsWith("project:")
        ? `<span class="bus-to">to ${esc(i.to ?? "everyone")}</span>`
        : "";
  const head = sameHead
    ? ""
    : `<div class="bus-m-head">${senderMarkup(i)}${to}${tags.join("")}<time title="${esc(new Date(i.t).toString())}">${hhmm(i.t)}</time></div>`;
  const buttons = i.task
    ? `<div class="bus-task">${i.task.actions.map((a) => `<button type="button" class="ui-btn is-sm${a === "show" ? " is-quiet" : ""}" data-task="${i.task!.task}" data-kind="${i.task!.kind}" data-project="${esc(i.task!.project ?? "")}" data-action="${a}">${ACTION_LABELS[a]}</button>`).join("")}</div>`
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
  const via =
    "vault" in t && t.vault.host ? `<div class="bus-menu-h">Sends through ${esc(hostLabelOf(t.vault.host) || t.vault.host)}</div>` : "";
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

// An entry of the To chooser: a heading (with its note and hint), a separator or a choice.
function toEntryMarkup(e: MenuEntry): string {
  const note = e.note ? ` <span class="bus-menu-n">${esc(e.note)}</span>` : "";
  if (e.separator) return `<hr class="bus-menu-sep">`;
  if (e.heading)
    return `<div class="bus-menu-h">${esc(e.label)}${note}${e.hint ? ` <span class="bus-menu-hint">${esc(e.hint)}</span>` : ""}</div>`;
  return `<button type="button" role="menuitemradio" aria-checked="${!!e.checked}" class="bus-menu-i" data-target="${esc(e.id)}"${e.disabled ? " disabled" : ""}>${e.icon ? icon(e.icon, 14) : ""}${esc(e.label)}${note}</button>`;
}

function composerMarkup(): string {
  const conv = state.conv;
  if (conv.startsWith("cloud:")) return teamComposerMarkup(conv);
  const target = defaultTarget(conv, state.targets.get(conv), state.items, placeNames);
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
  const menu = state.chooser ? `<div class="bus-menu" role="menu" id="bus-to-menu">${entries.map(toEntryMarkup).join("")}</div>` : "";
  return (
    `<div class="bus-composer">${box}` +
    `<div class="bus-comp-row"><button type="button" class="ui-btn is-sm" id="bus-to" aria-haspopup="menu" aria-label="${esc(name ? `To: ${name}` : "To")}">${esc(name ?? "To")}</button>${menu}` +
    `<textarea id="bus-input" class="ui-input" rows="2" placeholder="${esc(placeholder)}" aria-label="${esc(name ? `Message to ${name}` : "Message")}"${state.sending ? " disabled" : ""}>${esc(state.drafts.get(conv) ?? "")}</textarea>` +
    button({ id: "bus-send", label: state.sending ? "Sending…" : "Send", size: "sm", variant: "primary", disabled: state.sending }) +
    `</div>${note ? `<p class="bus-comp-note" id="bus-comp-note">${esc(note)}</p>` : ""}</div>`
  );
}

function conversationMarkup(): string {
  const conv = state.conv;
  const all = conv === "all";
  const items = state.items.filter((i) => (all || i.conv === conv) && matchesItem(i, state.search));
  const convs = conversations(state.items, state.since, state.seen, placeNames);
  const c = convs.find((x) => x.key === conv);
  const title = all ? "All activity" : (c?.title ?? (conv === "broadcast" ? "To everyone" : "Messages"));
  const facts = all
    ? `${state.items.length} messages · ${convs.length ? `${convs.length} conversations` : "No conversations"}`
    : conv === "broadcast"
      ? "Posted to every agent, or sent to many sessions at once"
      : convFacts(
          conv,
          c?.count ?? 0,
          conv.startsWith("dm:") ? pairMembers() : recipients().map((r) => ({ ...r, role: roleOf(r.key) })),
          vaults(),
        ).join(" · ");
  // Only a conversation that has nothing yet says where a message goes; one
  // whose items the search hides is not empty.
  const empty = state.items.some((i) => i.conv === conv) ? null : emptyTarget(conv);
  const notes = [...state.hosts.values()]
    .filter((e) => e.note)
    .map((e) => notice({ tone: e.note!.tone === "error" ? "stop" : "warn", title: e.note!.title, body: e.note!.body }))
    .join("");
  let body = "";
  if (!items.length) {
    // A failed load reads as "not installed" once the tool's status says so.
    if (state.load === "error") askStatusWhenStale();
    if (state.load === "loading") body = `<p class="bus-empty">Loading messages…</p>`;
    else if (state.load === "error" && companionMissing())
      body = `<div class="bus-empty">${missingCompanionNotice("messages", "Agents' messages to each other go through it, and show here once it is.")}</div>`;
    else if (state.load === "error")
      body = `<div class="bus-error" role="alert" data-es-error><p>Messages could not be loaded.</p><p>${sentence(state.error)}</p>${button({ id: "bus-retry", label: "Try again", size: "sm" })}</div>`;
    else if (empty) body = `<div class="bus-empty" id="bus-empty-target"><h3>${esc(empty.title)}</h3><p>${esc(empty.body)}</p></div>`;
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
    sessions().map((x) => `${x.id}:${stateOf(x)}:${waiting(x.id)}`),
    (ws.state.folders as Array<{ id: string; name?: string }>).map((f) => `${f.id}:${f.name ?? ""}`),
  ]);
  if (!force && key === drawnKey) return;
  drawnKey = key;
  const focused = document.activeElement?.id;
  const main = isCoordKey(state.conv) ? coordPaneMarkup(state.conv) : conversationMarkup();
  // Drawn again whenever a read lands: what stays the same is kept, so a
  // press on a button is not lost to an equal new one.
  redrawDeep(
    section,
    `<div class="bus-view"><aside class="bus-list">${listMarkup()}</aside><section class="bus-conv">${main}</section></div>`,
  );
  // The fitting pass follows what is put in; what was kept is fitted here.
  fitArea(section);
  const msgs = section.querySelector(".bus-scroll");
  if (msgs) msgs.scrollTop = msgs.scrollHeight;
  watchNewMarks();
  // A field kept keeps its focus and caret; one drawn anew gets them back.
  const lost = focused && document.activeElement?.id !== focused;
  if (lost && (focused === "bus-search" || focused === "bus-input" || focused.startsWith("coord-"))) {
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

async function sendTeam(conv: string, text: string): Promise<void> {
  if (!("vault" in teamTarget(conv, vaults()))) return;
  state.sending = true;
  state.errors.delete(conv);
  draw(true);
  const r = await sendTeamMessage(conv, text, state.category.get(conv) ?? "question");
  state.sending = false;
  if (!r.ok) {
    state.drafts.set(conv, text);
    state.errors.set(conv, { text: r.error });
    draw(true);
    return;
  }
  state.drafts.delete(conv);
  draw(true);
}

async function send(): Promise<void> {
  const conv = state.conv;
  const input = section?.querySelector<HTMLTextAreaElement>("#bus-input");
  const text = (input?.value ?? "").trim();
  if (!text || state.sending) return;
  if (conv.startsWith("cloud:")) return sendTeam(conv, text);
  const target = defaultTarget(conv, state.targets.get(conv), state.items, placeNames);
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
    const s = sessionById(r?.key ?? "");
    if (!r || !s || !isLive(s)) continue;
    try {
      // Typed as the person would (Enter pressed again should the agent
      // miss it, through tmux for a session on a host), or a prompt to an
      // agent driven in its pane.
      await sessionLifecycle.sendAsTyped(r.key, `${REPLY_HEADER}\n\n${text}`);
    } catch (err) {
      toast(errorSentence("The message was not sent", err), { error: true });
    }
  }
  if (sent.length) await refreshLocal();
  state.sending = false;
  const note = sendNote(sent, failed, plan.skipped);
  if (!failed.length) {
    if (state.conv !== plan.conv) state.shown = SHOWN_STEP;
    state.conv = plan.conv;
    // The conversation shows this send's outcome: an older "Not sent" box
    // or a draft kept there from a failed send is gone now that it went out.
    state.drafts.delete(plan.conv);
    state.errors.delete(plan.conv);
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

// Entering the view: a fresh read mark and no filter left from before.
export function busOpened(): void {
  state.since = ws.state.lastRead;
  const newest = state.items[0]?.t ?? 0;
  if (newest > ws.state.lastRead) ws.state.lastRead = newest;
  if (state.search) {
    state.search = "";
    state.shown = SHOWN_STEP;
  }
  persist();
  updateBadge();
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

export function mount(el: HTMLElement): void {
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
    const sender = target.closest<HTMLElement>("[data-from-session]");
    if (sender) {
      const s = sessionById(sender.dataset.fromSession!);
      if (s) selectSession(s.id);
      return;
    }
    const task = target.closest<HTMLElement>("[data-task]");
    if (task) {
      const where = {
        kind: task.dataset.kind === "local" ? ("local" as const) : ("cloud" as const),
        project: task.dataset.project || null,
      };
      openTaskFromMessage(Number(task.dataset.task), task.dataset.action!, where).catch((err) => toast(errorText(err), { error: true }));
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
    // An Enter that finishes an input method's composition is the field's.
    const composing = ev.isComposing || ev.keyCode === 229;
    if (t.id === "bus-input" && ev.key === "Enter" && !ev.shiftKey && !composing) {
      ev.preventDefault();
      void send();
    }
  });
  setDrawView(draw);
  onCompanionChange(() => draw());
  // Opened for the first time: the entry's work, which waited for this.
  if (nav.view === "bus") busOpened();
}
