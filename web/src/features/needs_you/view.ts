// The sidebar's "Open questions": what waits for the person's decision here
// and on hosts, with a sheet per item whose choices go to the agents (never
// carried out in this window), and the top bar's chip that leads to it.
import { nav, navigate, selectSession, showSidebar } from "../../app/frame";
import { NO_PROJECT_FOR_RULES, openRuleDraft } from "../plans";
import { showToast } from "../../ui/toast";
import { onBoot, onRender, waitingSessions } from "../../app/registry";
import { persist, scheduler, ws } from "../../app/state";
import { list, row, sectionHeading, type RowOpts } from "../../ui/components";
import { agentView } from "../agent_view/view";
import { openLink } from "../desktop/actions";
import { hostLabelOf, linkedHosts } from "../sessions/hosts";
import { sessionState } from "../sessions/view";
import type { SessionRecord } from "../sessions/logic";
import { openTaskAt } from "../tasks/view";
import { merged } from "../tasks/store";
import { hasBridge } from "../../core/ipc";
import { esc } from "../../core/escape";
import { rawErrorText } from "../../core/errors";
import { ask, toast } from "../../ui/toast";
import { busPost, landingOpen, needsYouItems, touchedFiles, worktreeTop } from "./commands";
import {
  NeedsYouStore,
  conflictFacts,
  confirmationOf,
  itemKey,
  kindLabel,
  openLandingLinks,
  optionLabel,
  readItems,
  ruleDraftOf,
  sendChoice,
  sheetSummary,
  sheetText,
  sheetTitle,
  resolvedTitle,
  whereText,
  type Fact,
  type NeedsYouAnswer,
  type NeedsYouViewItem,
} from "./logic";
import {
  blockedTasks,
  foldersOnHosts,
  isLiveOverlap,
  knownProjects,
  liveOverlaps,
  openProject,
  projectOfSession,
  sessionRuns,
  taskToOpen,
  type BlockedTask,
  type KnownProject,
  type OverlapSession,
  type SessionPlace,
} from "./overlaps";

export const store = new NeedsYouStore();
let lastReasons = "";
let signature = "";
let drawnMark = false;
// What the group last counted, for the mark's check on every render.
let lastCount = 0;

// The name the person gave the host, else its alias.
function hostLabel(host: string): string {
  return hostLabelOf(host);
}

type Obj = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const hostOf = (v: unknown): string | null => (typeof v === "string" && v && v !== "local" ? v : null);

const projects = (): KnownProject[] => knownProjects(ws.state.projects as Obj[]);

const allSessions = (): Obj[] => ws.state.sessions.filter((s) => typeof s.id === "string");
const workers = (): Obj[] => allSessions().filter((s) => s.queen !== true);

// A session's place: on a host, its folder there as well.
function placeOf(s: Obj): SessionPlace {
  const host = hostOf(s.host);
  return host ? { host, cwd: str(s.cwd), rcwd: str(s.rcwd) || str(s.cwd) } : { host: null, cwd: str(s.cwd) };
}

// The folder a session's files are read in: on a host, its folder there.
const folderOf = (s: Obj): string => placeOf(s).rcwd ?? str(s.cwd);

// The files each running session touched, refreshed every 15 s.
const touched = new Map<string, { path: string; t: number }[]>();
// The worktree top of each local session's folder (null outside git).
const tops = new Map<string, string | null>();

async function learnTops(folders: string[]): Promise<void> {
  const fresh = [...new Set(folders)].filter((f) => !tops.has(f));
  const got = await Promise.all(fresh.map((f) => worktreeTop(f).catch(() => undefined)));
  fresh.forEach((f, i) => {
    if (got[i] !== undefined) tops.set(f, got[i] ?? null);
  });
  if (tops.size > 500) tops.clear();
}
let polled: NeedsYouViewItem[] = [];

const liveWorkers = (): Obj[] =>
  workers().filter((s) => sessionRuns(sessionState(s as unknown as SessionRecord), agentView(str(s.id))?.state ?? null));

function overlapSessions(): OverlapSession[] {
  return liveWorkers().map((s) => {
    const host = hostOf(s.host);
    const p = projectOfSession(placeOf(s), projects());
    return {
      key: str(s.id),
      name: str(s.name) || str(s.title) || "A session",
      project: p?.root ?? null,
      projectName: p?.name || null,
      host,
      conv: str(s.claudeSessionId) || null,
      // A local session's paths are read from its worktree's top, so the
      // main checkout and every linked worktree name a file alike.
      folder: (!host && tops.get(str(s.cwd))) || folderOf(s),
      files: touched.get(str(s.id)) ?? [],
    };
  });
}

function setItems(): void {
  store.set([...polled, ...liveOverlaps(overlapSessions(), Date.now())], Date.now());
  draw();
}

let touchBusy = false;
async function refreshTouched(): Promise<void> {
  if (touchBusy) return;
  // The live sessions of a project with a conversation, one per
  // conversation id (a session outside every project never overlaps).
  const ids = new Set<string>();
  const list = liveWorkers().filter((s) => {
    const id = str(s.claudeSessionId);
    // An agent over ACP has no Claude Code transcript to read them from.
    if (!id || !str(s.cwd) || ids.has(id) || s.acp === true) return false;
    if (!projectOfSession(placeOf(s), projects())) return false;
    ids.add(id);
    return true;
  });
  if (!list.length) {
    touched.clear();
    setItems();
    return;
  }
  touchBusy = true;
  try {
    await learnTops(list.filter((s) => !hostOf(s.host)).map((s) => str(s.cwd)));
    const hosts: Record<string, string> = {};
    for (const s of list) if (hostOf(s.host)) hosts[str(s.id)] = hostOf(s.host)!;
    const got = await touchedFiles(
      list.map((s) => [str(s.id), folderOf(s), str(s.claudeSessionId)]),
      hosts,
    ).catch(() => null);
    if (got) {
      touched.clear();
      for (const [key, files] of got)
        touched.set(
          key,
          files.map((f) => ({ path: f.path, t: Date.parse(f.ts) || 0 })),
        );
    }
  } finally {
    touchBusy = false;
  }
  setItems();
}

function blocked(): BlockedTask[] {
  return blockedTasks(projects(), (root) => {
    const p = projects().find((x) => x.root === root);
    return (p && merged(p)?.tasks) || [];
  });
}

function rowTitle(item: NeedsYouViewItem): string {
  return sheetTitle(item, hostLabel);
}

function runsOn(item: NeedsYouViewItem): string {
  if (!item.host) return "This computer";
  const label = hostLabel(item.host);
  return label !== item.host ? label : "Computer";
}

function rowLine(item: NeedsYouViewItem): string {
  return [
    kindLabel(item.kind),
    item.kind === "decision-conflict" ? (item.decision?.title ?? "") : "",
    whereText(item),
    item.host ? runsOn(item) : "",
    sheetText(item, "recommendation", hostLabel),
  ]
    .filter(Boolean)
    .join(" · ");
}

const factList = (facts: Fact[]): string =>
  facts.length
    ? `<dl class="ny-facts">${facts
        .map(
          (f) =>
            `<dt>${esc(f.label)}</dt><dd>${f.link ? `<a href="#" data-ny-link="${esc(f.link)}">${esc(f.text)}</a>` : esc(f.text)}</dd>`,
        )
        .join("")}</dl>`
    : "";

// The sheet's markup: the summary, a decision conflict's facts and change,
// then the item's facts.
function sheetBody(item: NeedsYouViewItem): string {
  const parts: string[] = [];
  const summary = sheetSummary(item, hostLabel);
  if (summary) parts.push(`<p class="ny-summary">${esc(summary)}</p>`);
  if (item.kind === "decision-conflict") {
    const conflict = conflictFacts(item);
    parts.push(factList(conflict.facts));
    if (conflict.excerpt)
      parts.push(`<figure class="ny-change"><figcaption>The change</figcaption><pre><code>${esc(conflict.excerpt)}</code></pre></figure>`);
  }
  const facts: Fact[] = [];
  const add = (label: string, text: string) => {
    if (text) facts.push({ label, text });
  };
  add("Recommended", sheetText(item, "recommendation", hostLabel));
  add("Where", whereText(item));
  add("Runs on", runsOn(item));
  const on = !item.host ? "this computer" : runsOn(item) === "Computer" ? "that computer" : runsOn(item);
  if (item.options.length) add("Your choice", `Ondrel carries it out on ${on}. Nothing runs in this window.`);
  parts.push(factList(facts));
  // The code units the two sides change, one to a line.
  if (item.kind === "landing-overlap" && item.units?.length)
    parts.push(
      `<figure class="ny-change ny-units"><figcaption>Code</figcaption><pre><code>${esc(item.units.join("\n"))}</code></pre></figure>`,
    );
  return parts.join("");
}

function draw(): void {
  const open = store.open();
  const tasks = blocked();
  const rows = groupRows(open, tasks);
  // Every text a row shows, its tooltip included, is signed.
  const sig = JSON.stringify([rows, open.length + tasks.length, ws.state.collapsed["decisions"] === true]);
  lastCount = open.length + tasks.length;
  const mark = marked(lastCount);
  if (sig === signature && mark === drawnMark) return;
  drawnMark = mark;
  signature = sig;
  drawGroup(rows, lastCount, mark);
  const slot = document.getElementById("tb-needs");
  if (!slot) return;
  const count = open.length + tasks.length;
  if (!count && !store.moot.length) {
    slot.innerHTML = "";
    return;
  }
  slot.innerHTML = `<button type="button" class="ui-btn is-sm is-quiet ny-open" id="ny-open" aria-controls="side-needs-d">Open questions${count ? ` <span class="ny-count">${count}</span>` : ""}</button>`;
}

// The group is marked while something is open and nothing else holds the
// person: no focus session and no session waiting for them.
function marked(count: number): boolean {
  return count > 0 && !ws.state.focused && !waitingSessions().length;
}

const sinceTime = (since: string | null): number | undefined => {
  const t = since ? Date.parse(since) : NaN;
  return Number.isFinite(t) ? t : undefined;
};

function itemTip(item: NeedsYouViewItem): string {
  const rec = sheetText(item, "recommendation", hostLabel);
  return [rowTitle(item), sheetSummary(item, hostLabel), rec ? `Recommended: ${rec}` : ""].filter(Boolean).join("\n");
}

function mootTip(item: NeedsYouViewItem): string {
  const by = item.superseded?.by;
  return [
    resolvedTitle(item, hostLabel),
    `Resolved by your merge${by ? ` (commit ${by.slice(0, 12)})` : ""}`,
    sheetText(item, "note", hostLabel),
  ]
    .filter(Boolean)
    .join("\n");
}

// A row names what it shows, not its place: the list can change (an item
// held while its choice is sent, a task no longer blocked) before the click.
const pickOf = (item: NeedsYouViewItem): string => encodeURIComponent(itemKey(item));
const taskData = (t: BlockedTask): Record<string, string> => ({ "ny-task": String(t.number), "ny-root": t.root });

// The rows of "Open questions": the open items, the blocked tasks, then
// what was resolved lately; each item row opens its sheet.
function groupRows(open: readonly NeedsYouViewItem[], tasks: readonly BlockedTask[]): RowOpts[] {
  return [
    ...open.map((item): RowOpts => ({
      title: rowTitle(item),
      icon: "flag",
      sub: rowLine(item),
      meta: sinceTime(item.since),
      note: item.options.length ? "Decide" : "Open",
      tip: itemTip(item),
      data: { "ny-pick": pickOf(item) },
    })),
    ...tasks.map((t): RowOpts => ({ title: t.title, icon: "tasks", sub: `Task blocked · ${t.project}`, data: taskData(t) })),
    ...store.moot.map((item): RowOpts => ({
      title: resolvedTitle(item, hostLabel),
      icon: "check",
      sub: ["Resolved by your merge", sheetText(item, "note", hostLabel), whereText(item)].filter(Boolean).join(" · "),
      done: true,
      quiet: true,
      tip: mootTip(item),
    })),
  ];
}

function drawGroup(rows: readonly RowOpts[], count: number, mark: boolean): void {
  const el = document.getElementById("side-needs-d");
  if (!el) return;
  const shown = count > 0 || store.moot.length > 0;
  const unfolded = ws.state.collapsed["decisions"] !== true;
  el.hidden = !shown;
  el.innerHTML = shown
    ? sectionHeading({ label: "Open questions", count, collapsible: true, open: unfolded, accent: mark }) +
      (unfolded ? list({ label: "Open questions", rows: rows.map(row) }) : "")
    : "";
  const all = el.parentElement;
  if (all) all.hidden = [...all.children].every((c) => (c as HTMLElement).hidden);
}

// Opens an item's link, or a decision's source, in the browser.
function openItemLink(url: string): Promise<void> {
  return openLink(url, { cwd: "" }, false, "Could not open the link");
}

async function openItem(item: NeedsYouViewItem): Promise<void> {
  const actions = item.options.map((o, i) => ({
    id: `opt:${o}`,
    label: optionLabel(o, item),
    primary: i === 0,
    danger: confirmationOf(o, item) !== null,
  }));
  if (item.url) actions.unshift({ id: "link", label: "Open link", primary: false, danger: false });
  const body = sheetBody(item);
  for (;;) {
    const chosen = await ask({
      title: rowTitle(item),
      lead: kindLabel(item.kind),
      body,
      actions,
      // Escape and a click outside close a sheet that has choices.
      cancel: actions.length ? "" : "Close",
      sheet: true,
    });
    if (chosen === "link" && item.url) {
      void openItemLink(item.url);
      return;
    }
    if (!chosen || !chosen.startsWith("opt:")) return;
    const option = chosen.slice(4);
    const confirm = confirmationOf(option, item);
    if (confirm) {
      const ok = await ask({
        title: confirm.title,
        lines: [confirm.line],
        actions: [{ id: "yes", label: optionLabel(option, item), primary: true, danger: true }],
        cancel: "Back",
        compact: true,
      });
      if (ok !== "yes") continue;
    }
    if (isLiveOverlap(item)) {
      if (option === "dismiss") {
        store.hold(item);
        signature = "";
        draw();
        return;
      }
      const who = item.sessions?.[option === "open-session-1" ? 1 : 0];
      if (who && liveWorkers().some((s) => s.id === who.key)) selectSession(who.key);
      else toast("That session is no longer running.", { error: true });
      return;
    }
    if (item.kind === "landing-overlap") {
      const opened = await openLandingLinks(item, option, landingOpen);
      toast(opened.text, { error: !opened.ok });
      return;
    }
    const r = await sendChoice(store, item, option, {
      // The Orchestrator's session names a folder on its host as well.
      projectOnHost: (host) => foldersOnHosts(projects(), allSessions().map(placeOf)).get(host)?.[0] ?? null,
      hostLabel,
      post: (args) => busPost(args),
      held: () => {
        signature = "";
        draw();
      },
    });
    signature = "";
    draw();
    if (!r.ok) {
      toast(r.text, { error: true });
      return;
    }
    showToast(r.text, {
      label: "Record as rule",
      run: () => {
        const root = currentProject();
        if (root) void openRuleDraft(root, ruleDraftOf(item));
        else toast(NO_PROJECT_FOR_RULES);
      },
    });
    return;
  }
}

// The chip leads to the group: the sidebar opens, the group unfolds and
// its first row takes the focus.
function showGroup(): void {
  showSidebar();
  if (ws.state.collapsed["decisions"] === true) {
    delete ws.state.collapsed["decisions"];
    persist();
    signature = "";
    draw();
  }
  const el = document.getElementById("side-needs-d");
  if (!el || el.hidden) return;
  el.scrollIntoView({ block: "nearest" });
  (el.querySelector<HTMLElement>(".ui-list button") ?? el.querySelector<HTMLElement>(".ui-sec-btn"))?.focus();
}

async function poll(): Promise<void> {
  let answer: NeedsYouAnswer | null = null;
  let why: Record<string, string>;
  try {
    answer = await needsYouItems(linkedHosts());
    why = answer.reasons;
  } catch (err) {
    why = { local: rawErrorText(err) };
  }
  const reasons = Object.entries(why)
    .map(([k, v]) => `${k}: ${v}`)
    .join("\n");
  if (reasons !== lastReasons) {
    lastReasons = reasons;
    if (reasons) console.warn("needs you:", reasons);
  }
  // A poll that did not answer ok leaves the items shown as they were.
  if (answer?.ok !== true) return;
  polled = readItems(answer);
  setItems();
}

export function installNeedsYou(): void {
  document.addEventListener("click", (ev) => {
    const target = ev.target as Element;
    if (target.closest("#side-needs-d .ui-sec-btn")) {
      if (ws.state.collapsed["decisions"] === true) delete ws.state.collapsed["decisions"];
      else ws.state.collapsed["decisions"] = true;
      persist();
      signature = "";
      draw();
      return;
    }
    if (target.closest("#ny-open")) {
      showGroup();
      return;
    }
    const task = target.closest<HTMLElement>("[data-ny-task]");
    if (task) {
      const to = taskToOpen(task.dataset.nyTask, task.dataset.nyRoot);
      if (to) openTaskAt(to.root, to.number);
      else navigate("tasks");
      return;
    }
    const source = target.closest<HTMLElement>("[data-ny-link]");
    if (source) {
      ev.preventDefault();
      void openItemLink(source.dataset.nyLink ?? "");
      return;
    }
    const pick = target.closest<HTMLElement>("[data-ny-pick]");
    if (pick) {
      const key = decodeURIComponent(pick.dataset.nyPick ?? "");
      const item = store.open().find((i) => itemKey(i) === key);
      if (item) void openItem(item);
    }
  });
  // The mark follows the focus session and the sessions waiting.
  onRender(() => {
    if (marked(lastCount) !== drawnMark) draw();
  });
  onBoot("jobs", () => {
    if (!hasBridge()) return;
    // The first poll runs at once, through the job, so a slow one is never
    // joined by the next.
    scheduler.every("needs-you", 30_000, poll, { hidden: 120_000, first: 0 });
    scheduler.every("touched", 15_000, refreshTouched, { hidden: 60_000, first: 3_000 });
  });
}

function currentProject(): string | null {
  const selected = ws.state.sessions.find((s) => s.id === nav.selected);
  return openProject(nav.view, selected ? placeOf(selected) : null, nav.project, projects());
}
