// The sessions as listed: each one's state in words, the sidebar's list
// and the Sessions page with the closed conversations.
import { nav, navigate, requestRender } from "../../app/frame";
import { persist, ws } from "../../app/state";
import { attrs, esc } from "../../core/escape";
import { stores } from "../../core/stores";
import { dismissEarlierAccount, earlierAccount } from "../account_scope/earlier";
import { notice } from "../../ui/notices";
import { button, iconButton, list, pageHeader, row, sectionHeading, segmented } from "../../ui/components";
import { projects } from "../project/view";
import { projectShown } from "../project/info";
import { filingRoot, rootReady } from "../project/roots";
import { agentView } from "../agent_view/view";
import { paneState } from "../agent_pane/view";
import { conversationAsks, conversationTurn, sessionSubagents } from "../conversation/view";
import { isRunning, sessionSubagentRows } from "../conversation/logic";
import { splitHalves, startFailure, terminalParked } from "../terminals/view";
import { composeIn } from "./composer";
import { MARKS, markOf } from "./marks";
import { endEdit, foldersEditing, renameFolder, sideFolders } from "./folders";
import { focusNameField, nameField, renaming, secondClick, startRename, wireNameField } from "./rename";
import { sideGroups, type SideFolder, type SideGroup } from "./groups";
import { LAYOUTS, layoutGroups, taskOfRecord, type SessionsLayout, type StateGroup } from "./layout";
import { closedMarkup, hideClosed, loadClosed, resumeClosed } from "./closed";
import { HOST_TUI_AGENTS, durationText, hostTuiOf, isClaude, isDriven, type SessionRecord } from "./logic";
import { conversationPlace, hooks, profileName, records } from "./records";
import { peekView } from "./session_state";
import { sessionState, showSession } from "./starts";

// The agent states the session list names.
const AGENT_NEEDS: Partial<Record<string, string>> = {
  permission: "asks permission",
  input: "asks you",
  limited: "usage limit reached",
  error: "stopped with an error",
};

export function stateText(r: SessionRecord): string {
  const state = sessionState(r);
  const tui = hostTuiOf(r);
  const v = peekView(r.id);
  const seen = v?.seenAgent;
  const what = r.stream
    ? "Claude Code chat"
    : r.acp
      ? profileName(r.agent)
      : isClaude(r)
        ? "Claude Code"
        : tui
          ? (HOST_TUI_AGENTS.find((a) => a.id === tui)?.label ?? tui)
          : seen !== undefined
            ? `Shell · ${seen}`
            : "Shell";
  if (r.host && v?.offline && state !== "starting") return `${what} · offline, attaching again`;
  // A restored Claude Code session that has not run here yet (it waits to
  // be started, or attaches now to the program its keeper or its host kept
  // running) reads as its conversation stands.
  const waits = !v?.attachedHere && (state === null || (state === "ended" && !startFailure(r.id)));
  const attaches = state === "starting" && (!!r.host || v?.keeperHolds === true);
  const turnAgain = (waits || attaches) && v?.restored && !r.stream ? claudeTurn(r) : null;
  if (turnAgain) return `${what} · ${turnAgain}`;
  if (state === "starting") return `${what} · ${v?.resuming ? "Resuming" : "starting"}`;
  // What the agent's events say needs the person comes first.
  const agent = agentView(r.id);
  if (state === "running" && agent && AGENT_NEEDS[agent.state])
    return `${what} · ${AGENT_NEEDS[agent.state]}${agent.detail ? `: ${agent.detail}` : ""}`;
  // A driven session's turn, from its pane: it works until the turn ends.
  if (state === "running" && isDriven(r)) return `${what} · ${paneState(r.id)?.working ? "working" : "idle"}`;
  // A Claude Code terminal waits on the person when its transcript holds an
  // open question.
  const place = state === "running" && !r.stream && !r.acp ? conversationPlace(r) : null;
  const asks = place ? conversationAsks(place) : null;
  if (asks) return `${what} · ${AGENT_NEEDS.input}: ${asks}`;
  // Its conversation's turn: working or idle, once known.
  const turn = place ? claudeTurn(r) : null;
  if (turn) return `${what} · ${turn}`;
  if (state === "running") return `${what} · running`;
  // Parked while it rested: it starts again when opened.
  if (terminalParked(r.id)) return `${what} · idle`;
  const failed = v?.startError ?? (agent?.state === "error" ? agent.detail : undefined);
  return failed ? `${what} · ${AGENT_NEEDS.error}: ${failed}` : `${what} · ended`;
}

// A Claude Code terminal session's turn: working or idle as its transcript
// says once this page read it; before that, idle for a session restored
// from the stored workspace that the store does not list as busy. None
// when not known.
function claudeTurn(r: SessionRecord): "working" | "idle" | null {
  const place = conversationPlace(r);
  if (!place) return null;
  const turn = conversationTurn(place);
  if (turn === "working" || turn === "idle") return turn;
  if (turn === null && peekView(r.id)?.restored && !stores.lazyBusy().includes(r.id)) return "idle";
  return null;
}

// Whether the session waits on the person: a question, a permission, a
// usage limit or an error of its agent, or an open question in its
// transcript.
export function needsYou(r: SessionRecord): boolean {
  if (sessionState(r) !== "running") return false;
  const agent = agentView(r.id);
  if (agent && AGENT_NEEDS[agent.state]) return true;
  const place = !r.stream && !r.acp ? conversationPlace(r) : null;
  return !!(place && conversationAsks(place));
}

// The question a running session waits on, in the list's words ("asks
// permission: Bash", "asks you: Which branch?"); null when none.
export function waitingQuestion(id: string): string | null {
  const r = records().find((x) => x.id === id);
  if (!r || sessionState(r) !== "running") return null;
  const agent = agentView(r.id);
  if (agent && (agent.state === "permission" || agent.state === "input"))
    return `${AGENT_NEEDS[agent.state]}${agent.detail ? `: ${agent.detail}` : ""}`;
  const ask = isDriven(r) ? paneState(r.id)?.ask : null;
  if (ask) return ask.kind === "perm" ? `${AGENT_NEEDS.permission}: ${ask.tool}` : `${AGENT_NEEDS.input}: ${ask.text}`;
  const place = !r.stream && !r.acp ? conversationPlace(r) : null;
  const asks = place ? conversationAsks(place) : null;
  return asks ? `${AGENT_NEEDS.input}: ${asks}` : null;
}

// The names of the sessions that wait on a session (they wrote to it and
// got no answer yet); the Messages feed, which reads the direct messages,
// sets it.
let waitersSource: (r: SessionRecord) => string[] = () => [];
export function setWaitersOf(fn: (r: SessionRecord) => string[]): void {
  waitersSource = fn;
}
export function waitersOf(r: SessionRecord): string[] {
  return waitersSource(r);
}

// "Dev waits on it", "Dev and Test wait on it".
export function waitersText(names: readonly string[]): string {
  if (!names.length) return "";
  const list = names.length === 1 ? names[0]! : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
  return `${list} ${names.length === 1 ? "waits" : "wait"} on it`;
}

// The name's mark and colour, given once and kept with the workspace.
function nameMark(name: string): string {
  const m = markOf(name, ws.state.ident);
  if (m.added) persist();
  return `<span class="side-mark" style="--mark-hue:${m.colour}" aria-hidden="true">${MARKS[m.mark]}</span>`;
}

function sessionRow(r: SessionRecord): string {
  return waitingRow(r, "");
}

// A row of the "Needs you" group also names who waits on the session.
function needsRow(r: SessionRecord): string {
  return waitingRow(r, waitersText(waitersOf(r)));
}

function waitingRow(r: SessionRecord, waiters: string): string {
  if (renaming("side") === r.id) return `<div class="side-session-edit">${nameField(r.id, r.name, "side-folder-edit")}</div>`;
  return (
    row({
      title: r.name,
      icon: isClaude(r) || r.acp ? "agent" : "terminal",
      sub: waiters ? `${stateText(r)} · ${waiters}` : stateText(r),
      selected: nav.view === "session" && nav.selected === r.id,
      data: { session: r.id },
      trail: nameMark(r.name) + hooks.rowBadges.map((b) => b(r.id)).join(""),
    }) + subagentRows(r)
  );
}

// The session's running and recent sub-agents, under its row.
function subagentRows(r: SessionRecord): string {
  const place = conversationPlace(r);
  if (!place) return "";
  const rows = sessionSubagentRows(sessionSubagents(place), Date.now());
  if (!rows.length) return "";
  return `<div class="side-subagents">${list({
    label: `Subagents of ${r.name}`,
    rows: rows.map((a) =>
      row({
        title: a.title,
        sub: a.sub,
        icon: "agent",
        compact: true,
        done: !a.running,
        tip: a.tip,
        data: { subagent: a.agentId, "subagent-of": r.id },
      }),
    ),
  })}</div>`;
}

// The sessions whose sub-agents are followed: those with a conversation
// that work (a session that waits on the person's answer does not), have a
// running sub-agent, or are shown (the one selected, or a half of a split).
// The Orchestrator's conversations are followed alike, though they are no
// records of this list.
export function subagentPlaces(): NonNullable<ReturnType<typeof conversationPlace>>[] {
  const now = Date.now();
  const out: NonNullable<ReturnType<typeof conversationPlace>>[] = [];
  const follow = (id: string, place: ReturnType<typeof conversationPlace>) => {
    if (!place) return;
    const shownNow = nav.view === "session" && (nav.selected === id || splitHalves().includes(id));
    // At work by its agent's own word (its events or its chat), else by the
    // transcript's last turn.
    const working = agentView(id)?.state === "working" || paneState(id)?.working === true || conversationTurn(place) === "working";
    if (shownNow || working || sessionSubagents(place).some((a) => isRunning(a, now))) out.push(place);
  };
  for (const r of records()) follow(r.id, conversationPlace(r));
  for (const s of ws.state.sessions) if (s.queen === true && typeof s.id === "string") follow(s.id, hooks.herPlace(s.id));
  return out;
}

const folded = (key: string) => ws.state.collapsed[key] === true;

function folderMarkup(f: SideFolder<SessionRecord>): string {
  if (foldersEditing().has(f.id))
    return (
      `<div class="side-folder" data-folder="${esc(f.id)}">` +
      `<input class="side-folder-edit" type="text" data-folder-edit="${esc(f.id)}" value="${esc(f.name)}" aria-label="Folder name" maxlength="80">` +
      (f.sessions.length ? list({ label: f.name, rows: f.sessions.map(sessionRow) }) : "") +
      `</div>`
    );
  const open = !folded(`f:${f.id}`);
  return (
    `<div class="side-folder" data-folder="${esc(f.id)}">` +
    row({ title: f.name, icon: open ? "folderOpen" : "folder", count: f.sessions.length, data: { "folder-row": f.id }, quiet: true }) +
    (open && f.sessions.length ? list({ label: f.name, rows: f.sessions.map(sessionRow) }) : "") +
    `</div>`
  );
}

// Lines another feature adds to a project's tooltip (host sync: its
// differences with the host).
let projectTip: (root: string) => readonly string[] = () => [];
export function setProjectTip(fn: (root: string) => readonly string[]): void {
  projectTip = fn;
}

// Rows another feature lists among a project's sessions (presence: the
// team's workers on other computers), by project root, null for the rows
// outside any project.
let groupRows: () => ReadonlyMap<string | null, readonly string[]> = () => new Map();
export function setGroupRows(fn: () => ReadonlyMap<string | null, readonly string[]>): void {
  groupRows = fn;
}

function groupMarkup(g: SideGroup<SessionRecord>, extra: readonly string[]): string {
  const open = !folded(g.key);
  const tip = g.root ? projectTip(g.root).join("\n") : "";
  const count = g.sessions.length + g.folders.reduce((n, f) => n + f.sessions.length, 0);
  const add = g.root ? iconButton({ icon: "plus", label: `New session in ${g.name}`, size: "sm" }) : "";
  return (
    `<div class="side-pgroup"${attrs({ "data-group": g.key, "data-group-project": g.root ?? undefined, title: tip || undefined })}>` +
    sectionHeading({ label: g.name, count, collapsible: true, open, action: add }) +
    (open
      ? g.folders.map(folderMarkup).join("") +
        (g.sessions.length || extra.length ? list({ label: g.name, rows: [...g.sessions.map(sessionRow), ...extra] }) : "")
      : "") +
    `</div>`
  );
}

function drawNeeds(rs: readonly SessionRecord[]): void {
  const el = document.getElementById("side-needs-s");
  if (!el) return;
  const waiting = rs.filter(needsYou);
  const open = !folded("needs");
  const html = waiting.length
    ? sectionHeading({ label: "Needs you", count: waiting.length, collapsible: true, open, accent: true, id: "side-needs-h" }) +
      (open ? list({ id: "needs-list", label: "Needs you", rows: waiting.map(needsRow) }) : "")
    : "";
  el.hidden = !waiting.length;
  // The group of needs-you rows hides while every part of it is empty.
  const all = el.parentElement;
  if (all) all.hidden = [...all.children].every((c) => (c as HTMLElement).hidden);
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

// The repository root of a session's folder, asked once per folder; the
// sessions are filed again when it comes.
const rootsAsked = new Set<string>();
function filedRoot(cwd: string): string | null | undefined {
  const found = filingRoot(cwd);
  if (!found.asked && cwd.startsWith("/") && !rootsAsked.has(cwd)) {
    rootsAsked.add(cwd);
    void rootReady(cwd).then(() => requestRender());
  }
  return found.root;
}

export function drawSidebar(): void {
  const el = document.getElementById("side-sessions");
  if (!el) return;
  const rs = records();
  drawNeeds(rs);
  // A folder's or a session's name editor keeps its field while the person types.
  const active = el.contains(document.activeElement) ? (document.activeElement as HTMLElement) : null;
  const typing = active?.dataset.folderEdit;
  if (typing && foldersEditing().has(typing)) return;
  if (active?.dataset.sessionEdit && renaming("side") === active.dataset.sessionEdit) return;
  const extra = groupRows();
  const groups = sideGroups(rs, projects(), sideFolders(), ws.state.assign, new Set(extra.keys()), filedRoot);
  for (const p of projects()) if (!p.host && groups.some((g) => g.root === p.root)) projectShown(p.root, requestRender);
  const flat = groups.length === 1 && groups[0]!.root === null && !groups[0]!.folders.length;
  const add = iconButton({ id: "side-compose", icon: "plus", label: "New agent session in a project", size: "sm" });
  const html =
    sectionHeading({ label: "Sessions", count: rs.length, action: add }) +
    (!rs.length && !groups.length
      ? `<p class="side-empty">No sessions yet.</p>`
      : flat
        ? list({ id: "session-list", label: "Sessions", rows: [...rs.map(sessionRow), ...(extra.get(null) ?? [])] })
        : `<div id="session-list">${groups.map((g) => groupMarkup(g, extra.get(g.root) ?? [])).join("")}</div>`);
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
  focusNameField(el);
}

// Clicks in the session groups: a group's fold and +, a folder's fold,
// the folder name editor's keys.
export function wireSidebarGroups(): void {
  const side = document.getElementById("side");
  if (!side) return;
  side.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const group = t.closest<HTMLElement>("#side-sessions [data-group]");
    const needs = t.closest("#side-needs-h .ui-sec-btn");
    if (needs) return void toggle("needs");
    if (group && t.closest(".ui-sec .ui-iconbtn") && group.dataset.groupProject) return void composeIn(group.dataset.groupProject);
    if (group && t.closest(".ui-sec-btn")) return void toggle(group.dataset.group!);
    const folder = t.closest<HTMLElement>("#side-sessions [data-folder-row]");
    if (folder) toggle(`f:${folder.dataset.folderRow}`);
  });
  side.addEventListener("keydown", (ev) => {
    const field = (ev.target as Element).closest?.<HTMLInputElement>("[data-folder-edit]");
    if (!field) return;
    if (ev.key === "Enter") {
      ev.preventDefault();
      endEdit(field.dataset.folderEdit!, field.value);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      endEdit(field.dataset.folderEdit!, null);
    }
  });
  side.addEventListener("focusout", (ev) => {
    const field = (ev.target as Element).closest?.<HTMLInputElement>("[data-folder-edit]");
    if (field) endEdit(field.dataset.folderEdit!, field.value);
  });
  // A double click on a session's row or a folder's renames it.
  side.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const session = t.closest<HTMLElement>("#side-sessions [data-session]")?.dataset.session;
    const folder = t.closest<HTMLElement>("#side-sessions [data-folder-row]")?.dataset.folderRow;
    if (!secondClick(ev, session ? `s:${session}` : folder ? `f:${folder}` : "")) return;
    if (session) startRename(session, "side");
    else if (folder) renameFolder(folder);
  });
  wireNameField(side);
}

function toggle(key: string): void {
  if (folded(key)) delete ws.state.collapsed[key];
  else ws.state.collapsed[key] = true;
  persist();
  requestRender();
}

// The Sessions page: every session, and the way to a new one.
export function mountOverview(view: HTMLElement): void {
  view.innerHTML =
    `<div class="view-pad">` +
    pageHeader({
      title: "Sessions",
      actions: hooks.overviewActions.join("") + button({ id: "overview-new", label: "New agent session", icon: "plus", size: "sm" }),
    }) +
    `<div id="overview-earlier"></div><div id="overview-layout-slot"></div><div id="overview-list"></div><div id="overview-closed"></div></div>`;
  view.querySelector("#overview-new")!.addEventListener("click", () => navigate("compose"));
  view.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    if (t.closest("#overview-earlier-dismiss")) {
      dismissEarlierAccount();
      drawOverview();
      return;
    }
    const pick = t.closest<HTMLElement>("#overview-layout .ui-seg-i[data-id]");
    if (pick) {
      stores.set("cloud.sessions.layout", pick.dataset.id!);
      drawOverview();
      return;
    }
    const item = t.closest<HTMLElement>("[data-session]");
    if (item) showSession(item.dataset.session!);
    const conv = t.closest<HTMLElement>("[data-conversation]");
    if (conv && t.closest(`[id^="hide-conv-"]`)) hideClosed(conv.dataset.conversation!);
    else if (conv) resumeClosed(conv.dataset.conversation!);
    if (t.closest("#overview-closed-retry")) void loadClosed();
  });
}

// The note over the Sessions page while sessions or projects here were made
// under an earlier account.
function drawEarlier(earlier: ReturnType<typeof earlierAccount>, rs: readonly SessionRecord[]): void {
  const el = document.getElementById("overview-earlier");
  if (!el) return;
  const here = earlier ? rs.filter((r) => earlier.sessions.includes(r.id)).length : 0;
  const roots = new Set(projects().map((p) => p.root));
  const kept = earlier ? earlier.projects.filter((p) => roots.has(p)).length : 0;
  const what = [here ? `${here} ${here === 1 ? "session" : "sessions"}` : "", kept ? `${kept} ${kept === 1 ? "project" : "projects"}` : ""]
    .filter(Boolean)
    .join(" and ");
  const html =
    earlier && what
      ? notice({
          tone: "info",
          title: "From your earlier account",
          body: `${what} here ${here + kept === 1 ? "was" : "were"} made while ${earlier.name || "another account"} was signed in.`,
          action: button({ id: "overview-earlier-dismiss", label: "Dismiss", size: "sm", variant: "quiet" }),
        })
      : "";
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

// The Sessions page's state group of a session.
function overviewState(r: SessionRecord): StateGroup {
  if (needsYou(r)) return "needs";
  const state = sessionState(r);
  if (state === "starting") return "starting";
  return state === "running" ? "working" : "ended";
}

export function drawOverview(): void {
  const shut = document.getElementById("overview-closed");
  if (shut && nav.view === "overview") {
    const html = closedMarkup();
    if (shut.dataset.drawn !== html) {
      shut.innerHTML = html;
      shut.dataset.drawn = html;
    }
  }
  const el = document.getElementById("overview-list");
  if (!el || nav.view !== "overview") return;
  const rs = records();
  const layout: SessionsLayout = stores.sessionsLayout();
  const slot = document.getElementById("overview-layout-slot");
  const seg = rs.length ? segmented({ id: "overview-layout", label: "Layout", items: LAYOUTS, active: layout, size: "sm" }) : "";
  if (slot && slot.dataset.drawn !== seg) {
    slot.innerHTML = seg;
    slot.dataset.drawn = seg;
  }
  const earlier = earlierAccount();
  const fromEarlier = new Set(earlier?.sessions ?? []);
  drawEarlier(earlier, rs);
  const pageRow = (r: SessionRecord) =>
    row({
      title: r.name,
      icon: isClaude(r) || r.acp ? "agent" : "terminal",
      sub: `${stateText(r)} · ${r.cwd}${fromEarlier.has(r.id) ? " · From your earlier account" : ""}`,
      kind: "page",
      data: { session: r.id },
    });
  const groups = layoutGroups(rs, layout, {
    task: (r) => taskOfRecord(ws.state.sessions.find((s) => s.id === r.id)),
    state: overviewState,
  });
  const html = rs.length
    ? groups
        .map(
          (g) =>
            (g.title ? sectionHeading({ label: g.title, count: g.items.length }) : "") +
            `<div data-layout-group="${esc(g.key)}">${list({ label: g.title || "Sessions", rows: g.items.map(pageRow) })}</div>`,
        )
        .join("")
    : `<p class="muted">No sessions yet. Start one with New agent session.</p>`;
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

// The project root the sidebar files a session under, if any.
export function sessionProjectRoot(r: SessionRecord): string | null {
  const g = sideGroups([r], projects(), sideFolders(), ws.state.assign, new Set(), filedRoot).find(
    (x) => x.sessions.length || x.folders.some((f) => f.sessions.length),
  );
  return g?.root ?? null;
}

// The window title group's tooltip for a session: its name and state, what
// it is doing with the turn's running time and the call behind it, and its
// folder.
export function titleTip(r: SessionRecord, now = Date.now()): string {
  return sessionTip({ id: r.id, name: r.name, state: stateText(r), folder: r.host ? `${r.host}: ${r.rcwd ?? r.cwd}` : r.cwd }, now);
}

// The same tooltip for any session the app runs, from its name, its state
// in words and its folder (none when not known yet).
export function sessionTip(s: { id: string; name: string; state: string; folder: string }, now = Date.now()): string {
  const lines = [s.name, s.state];
  const agent = agentView(s.id);
  if (agent?.doing) {
    lines.push(agent.state === "working" && agent.since > 0 ? `${agent.doing} · ${durationText(now - agent.since)}` : agent.doing);
    if (agent.doingTip) lines.push(agent.doingTip);
  }
  if (s.folder) lines.push(s.folder);
  return lines.join("\n");
}
