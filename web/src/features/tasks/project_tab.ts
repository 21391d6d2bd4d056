// A project's Tasks tab: its merged list by stage with the header line,
// the pickup notice and the proposal form, and the states before a list
// (checking, unknown, no local tasks without sharing). Rows and their
// actions are the Tasks page's cards.
import { nav, projectTabCounts, projectTabShown, projectTabStrip } from "../../app/frame";
import { esc } from "../../core/escape";
import { button } from "../../ui/components";
import { emptyState, errorLine, loadingLine, notice } from "../../ui/notices";
import { installButton } from "../companion/view";
import { cardHtml, shownTask } from "./cards";
import { countsText, sortStage, stageOf, STAGES, type MergedTask, type Obj, type Stage } from "./logic";
import { dialogHtml, noticeHtml } from "./pickup";
import { focusOpenedForm, formHtml, proposal } from "./propose";
import {
  capsFresh,
  connected,
  loadCloud,
  loadLocal,
  localOnly,
  sharedProject,
  merged,
  offers,
  projectError,
  projectStatus,
  projectState,
  store,
  taskKey,
  type Project,
} from "./store";
import { page, projects, redrawKeepingFocus } from "./view";

const OPEN_STATES = new Set(["proposed", "open", "claimed", "submitted"]);

// The head's Share button and its click belong to the sharing flow, which
// lends them when it installs.
export interface SharingButtons {
  shareButton: (p: Project, label?: string) => string;
  onShareClick: (ev: Event) => void;
}
let sharingButtons: SharingButtons = {
  shareButton: () => "",
  onShareClick: () => {},
};
export function setSharingButtons(buttons: SharingButtons): void {
  sharingButtons = buttons;
}
// The same "Share" button elsewhere (a session's Tasks panel) and its click.
export function shareButtonFor(p: Project, label: string): string {
  return sharingButtons.shareButton(p, label);
}
export function onShareButtonClick(ev: Event): void {
  sharingButtons.onShareClick(ev);
}

// The head's line of the project's sharing, in the cloud's words: lent by
// the cloud when it installs, from the project's status and the account's.
let sharingLine: (project: unknown, account: unknown) => string = () => "";
export function setSharingLine(line: (project: unknown, account: unknown) => string): void {
  sharingLine = line;
}
const DONE_SHOWN = 8;

// The tab's count: the open tasks of the merged list.
export function openCount(p: Project): number {
  const m = merged(p);
  return m?.ok ? m.tasks.filter((t) => OPEN_STATES.has(t.state)).length : 0;
}

// The list's own facts ("more", "contract"): the shared answer's when the
// project is shared, else the local one's.
function listFacts(p: Project): Obj {
  const cloud = store.cloud.get(p.root)?.list;
  return ((sharedProject(p) && cloud) || store.local.get(p.root)?.list || cloud || {}) as unknown as Obj;
}

function headerLine(p: Project, shownKinds: { cloud: number; local: number }): string {
  let line: string;
  const st = projectStatus(p);
  if (localOnly(p)) line = "Local to this computer";
  else if (st?.ok === true)
    line = `Shared with ${typeof st.project?.vault === "string" && st.project.vault ? st.project.vault : "your team"}`;
  else line = "Shared tasks unknown: Ondrel did not answer";
  if (shownKinds.cloud && shownKinds.local) line += ` · ${countsText(shownKinds.cloud, shownKinds.local)}`;
  return line;
}

function rows(p: Project, tasks: MergedTask[]): string {
  return `<div class="tk-cards">${tasks.map((t) => cardHtml(p, t, { opened: page.opened === taskKey(p.root, t.number), withProject: false })).join("")}</div>`;
}

function tryAgain(p: Project, error: string): string {
  return (
    errorLine("Tasks unknown: Ondrel did not answer.", error) + button({ label: "Try again", size: "sm", data: { "tk-retry": p.root } })
  );
}

export function projectTasksHtml(p: Project): string {
  const state = projectState(p);
  if (state === "checking") return loadingLine("Checking…");
  if (state === "unknown") return tryAgain(p, projectError(p));
  const doc = store.caps.doc;
  const localListed = Array.isArray(doc?.local) && (doc!.local as unknown[]).includes("list");
  if (localOnly(p) && !localListed) {
    if (!doc) return loadingLine("Checking…");
    if (connected())
      return emptyState({
        title: "Share this project to use tasks here",
        body: "This project is not shared. Update to Ondrel 3.12.6 or newer to use local tasks without sharing it.",
        actions: sharingButtons.shareButton(p, "Share"),
      });
    return notice({
      tone: "info",
      title: "Tasks need Ondrel 3.12.6",
      body: "Update to Ondrel 3.12.6 or newer to use tasks here. This project's tasks live in Ondrel on this computer.",
      // The update is always offered; on a computer without the tool the
      // same button installs it.
      action: installButton("tasks", { update: true, label: "Update Ondrel" }),
    });
  }
  const m = merged(p);
  if (!m) return loadingLine("Checking…");
  if (!m.ok) {
    if (m.code === "forbidden")
      return errorLine("This computer may not read this vault's tasks. Your team manages the rights in Ondrel.", null);
    return tryAgain(p, m.error ?? "");
  }
  const tasks = m.tasks.map((t) => shownTask(p, t));
  const proposing = offers(p, "propose") === true;
  const formHere = !!proposal.draft && proposal.draft.project === p.root;
  const propose =
    proposing && (tasks.length > 0 || formHere)
      ? button({ label: "Propose task", size: "sm", disabled: !!proposal.draft, data: { "tk-propose": p.root } })
      : "";
  let out = `<div class="tk-ptab-head"><span class="tk-ptab-line">${esc(headerLine(p, m.counts))}</span>${propose}</div>`;
  if (sharedProject(p)) out += noticeHtml(p, [p]) + dialogHtml(p);
  if (formHere && proposing) out += formHtml([p], p);
  if (!tasks.length) {
    return (
      out +
      emptyState({
        title: "No tasks",
        body: "When a person or an agent proposes a task, it shows here.",
        actions: proposing
          ? button({ label: "Propose task", size: "sm", disabled: !!proposal.draft, data: { "tk-propose": p.root } })
          : button({ label: "Ask the Orchestrator", size: "sm", variant: "quiet", data: { "tk-ask": p.root } }),
      })
    );
  }
  const by = new Map<Stage | null, MergedTask[]>();
  for (const t of tasks) {
    const s = stageOf(t);
    by.set(s, [...(by.get(s) ?? []), t]);
  }
  for (const st of STAGES) {
    const inStage = by.get(st.id);
    if (!inStage?.length) continue;
    const sorted = sortStage(st.id, inStage);
    const shown = st.id === "done" ? sorted.slice(0, DONE_SHOWN) : sorted;
    out += `<section class="tk-stage" data-tk-stage="${st.id}"><h3 class="tk-stage-h">${esc(st.title)} <span class="tk-stage-n">${inStage.length}</span></h3>${rows(p, shown)}`;
    if (sorted.length > shown.length) out += `<p class="tk-older">${sorted.length - shown.length} older</p>`;
    out += `</section>`;
  }
  const other = by.get(null);
  if (other?.length)
    out += `<section class="tk-stage" data-tk-stage="other"><h3 class="tk-stage-h">Other <span class="tk-stage-n">${other.length}</span></h3>${rows(p, sortStage(null, other))}</section>`;
  const facts = listFacts(p);
  if (typeof facts.more === "number" && facts.more > 0) out += `<p class="tk-more">${facts.more} more in the vault.</p>`;
  if (facts.contract !== "local-read/1")
    out += notice({
      tone: "info",
      title: "Needs Ondrel 3.12.6 or newer",
      body: "Update to Ondrel 3.12.6 or newer to see who works on a task and when it last moved.",
    });
  return out;
}

// ------------------------------------------------------------------ the tab in the project view

let section: HTMLElement | null = null;
let drawn = "";

function shownProject(): Project | null {
  if (nav.view !== "project" || !nav.project) return null;
  return projects().find((p) => p.root === nav.project) ?? null;
}

export function drawProjectTasks(): void {
  const p = nav.project ? (projects().find((x) => x.root === nav.project) ?? null) : null;
  if (p) {
    const n = openCount(p);
    projectTabCounts.tasks = n ? ` <span class="ui-tab-c">${n}</span>` : "";
  }
  if (!section) return;
  const shown = projectTabShown() === "tasks" ? shownProject() : null;
  section.hidden = !shown;
  if (!shown) {
    drawn = "";
    return;
  }
  // The cloud state is read here only until a first status came, for a
  // project that may be shared; the project list keeps it fresh after that.
  if (connected() && !localOnly(shown) && !projectStatus(shown)) void loadCloud(shown, false);
  void capsFresh().then(() => loadLocal(shown, false));
  const name = shown.name;
  const body = projectTasksHtml(shown);
  const sharing = sharingLine(projectStatus(shown), store.computer.status);
  const markup =
    `<div class="view-pad tk-page tk-ptab" data-tk-host="project"><h1 class="kn-title">${esc(name)}</h1>` +
    `<p class="tk-ptab-share">${esc(sharing)}</p>${sharingButtons.shareButton(shown)}${projectTabStrip("tasks")}${body}</div>`;
  if (markup !== drawn) {
    drawn = markup;
    redrawKeepingFocus(section, markup);
  }
  focusOpenedForm(section);
}

export function mountProjectTasks(el: HTMLElement, wire: (el: HTMLElement) => void): void {
  section = el;
  el.hidden = true;
  wire(el);
  el.addEventListener("click", (ev) => sharingButtons.onShareClick(ev));
}
