// "Busy code" boxes: the hotspot hints of a task (in its details) and of the
// session shown (in the session's details), from the Landing status the core
// keeps. Each work is asked for once in a while, never on every redraw, and
// again as soon as the core read a new Landing status.
import { nav, requestRender } from "../../app/frame";
import { extendConversation, onRender } from "../../app/registry";
import { ws } from "../../app/state";
import { esc } from "../../core/escape";
import { onEvent, listenEach } from "../../core/events";
import { hasBridge } from "../../core/ipc";
import { sectionHeading } from "../../ui/components";
import { notice } from "../../ui/notices";
import { mergeRefIn } from "../access/tokens-logic";
import { redrawConversation } from "../conversation/view";
import { gitOverview } from "../git/commands";
import { addTaskDetails, bump } from "../tasks/cards";
import { namesTask, taskSummaries, type MergedTask } from "../tasks/logic";
import type { Project } from "../tasks/store";
import * as cmd from "./commands";
import {
  hintBody,
  hintBoxes,
  hintForPath,
  hintTitle,
  landingProjectFor,
  readHints,
  relativeTo,
  sessionWork,
  taskWork,
  type HotHint,
  type Work,
} from "./logic";
import "./view.css";

type Obj = Record<string, unknown>;

const HINTS_FOR_MS = 30_000;
const FILES_FOR_MS = 20_000;

interface Held<T> {
  value: T | null;
  at: number;
  busy: boolean;
}

// One answer per key, asked again once it is older than `ttl`; `changed`
// runs when a new answer came in.
class Kept<T> {
  private entries = new Map<string, Held<T>>();
  private round = 0;
  constructor(
    private ttl: number,
    private changed: () => void,
  ) {}
  get(key: string, fetch: () => Promise<T>): T | null {
    let e = this.entries.get(key);
    if (!e) {
      if (this.entries.size > 200) this.entries.clear();
      e = { value: null, at: 0, busy: false };
      this.entries.set(key, e);
    }
    if (!e.busy && Date.now() - e.at > this.ttl) {
      e.busy = true;
      const mine = e;
      const round = this.round;
      void fetch().then(
        (v) => {
          mine.value = v;
          // An answer asked for before the last `stale` is itself stale.
          mine.at = round === this.round ? Date.now() : 0;
          mine.busy = false;
          if (this.entries.get(key) === mine) this.changed();
        },
        () => {
          mine.at = Date.now();
          mine.busy = false;
        },
      );
    }
    return e.value;
  }
  // Every key is asked again at its next use; the answers kept meanwhile
  // still show.
  stale(): void {
    this.round++;
    for (const e of this.entries.values()) e.at = 0;
  }
}

const redraw = () => {
  bump();
  requestRender();
};
const hintCache = new Kept<HotHint[]>(HINTS_FOR_MS, () => {
  redraw();
  redrawConversation();
});
const fileCache = new Kept<{ root: string; paths: string[] }>(FILES_FOR_MS, redraw);

// The names of the projects of the latest Landing status, read again when
// the core read a new one.
const landingNames = new Kept<string[]>(HINTS_FOR_MS, redraw);
function landingProjects(): string[] {
  return landingNames.get("names", () => cmd.landingStatus().then((a) => (a.present && a.status?.projects.map((p) => p.name)) || [])) ?? [];
}

function hintsOf(work: Work): HotHint[] {
  if (!work.project) return [];
  return (
    hintCache.get(JSON.stringify(work), () => cmd.landingHotspots([work]).then((a) => readHints(Array.isArray(a) ? a[0] : null))) ?? []
  );
}

// The changed files of a folder's repository, relative to `folder`.
function changedFiles(folder: string): string[] {
  const got = fileCache.get(folder, () =>
    gitOverview(folder).then((o) => ({ root: o.root ?? folder, paths: (o.files ?? []).map((f) => f.path) })),
  );
  return got ? relativeTo(got.root, folder, got.paths) : [];
}

export function boxesHtml(hints: HotHint[]): string {
  if (!hints.length) return "";
  const { boxes, more } = hintBoxes(hints);
  return (
    `<div class="hh-boxes">` +
    boxes.map((b) => notice({ tone: "info", title: b.title, body: b.body })).join("") +
    (more ? `<p class="hh-more muted">${esc(more)}</p>` : "") +
    `</div>`
  );
}

// ------------------------------------------------------------------ tasks

function taskHints(p: Project, t: MergedTask, tasks: readonly MergedTask[]): string {
  if (!hasBridge() || t.number <= 0) return "";
  const files: string[] = [];
  for (const s of ws.state.sessions as Obj[]) {
    const cwd = typeof s.cwd === "string" ? s.cwd : "";
    if (s.host || typeof s.name !== "string" || !namesTask(s.name, t.number)) continue;
    if (cwd !== p.root && !cwd.startsWith(`${p.root}/`)) continue;
    const inner = cwd === p.root ? "" : `${cwd.slice(p.root.length + 1)}/`;
    for (const f of changedFiles(cwd)) files.push(inner + f);
  }
  const work = taskWork({
    files,
    title: t.title,
    goal: t.goal,
    acceptance: t.acceptance,
    mergeRef: mergeRefIn(taskSummaries(tasks, t.number)),
    project: landingProjectFor(p, landingProjects()),
  });
  return boxesHtml(hintsOf(work));
}

// ------------------------------------------------------------------ sessions

// The Landing project of the window's project that holds `cwd`.
function projectNameOf(cwd: string): string | null {
  let best: Obj | null = null;
  for (const p of (ws.state.projects ?? []) as Obj[]) {
    const root = typeof p.root === "string" ? p.root : "";
    if (!root || (cwd !== root && !cwd.startsWith(`${root}/`))) continue;
    if (!best || root.length > String(best.root).length) best = p;
  }
  if (!best) return null;
  return landingProjectFor({ name: typeof best.name === "string" ? best.name : "", root: String(best.root) }, landingProjects());
}

function busyBadge(h: HotHint): string {
  return `<span class="hh-badge" title="${esc(`${hintTitle(h)}\n${hintBody(h)}`)}">Busy</span>`;
}

// The hints of a session's work in a folder on this computer.
function folderHints(cwd: string): HotHint[] {
  const project = cwd ? projectNameOf(cwd) : null;
  return hasBridge() && project ? hintsOf(sessionWork(changedFiles(cwd), project)) : [];
}

function drawSessionHints(): void {
  const pad = document.querySelector<HTMLElement>("#insp .insp-pad");
  let el = document.getElementById("hh-card");
  const open = document.getElementById("app")?.classList.contains("is-insp") ?? false;
  const s = nav.view === "session" && nav.selected ? ((ws.state.sessions as Obj[]).find((v) => v.id === nav.selected) ?? null) : null;
  const cwd = s && !s.host && s.kind === "agent" && typeof s.cwd === "string" ? s.cwd : "";
  const hints = pad && open ? folderHints(cwd) : [];
  if (!pad || !hints.length) {
    if (el) el.hidden = true;
    return;
  }
  if (!el) {
    pad.insertAdjacentHTML("beforeend", `<section id="hh-card" class="hh-card" aria-label="Busy code"></section>`);
    el = document.getElementById("hh-card")!;
  }
  el.hidden = false;
  const badges = hints.map((h) => `<li><span class="hh-file">${esc(h.file)}</span> ${busyBadge(h)}</li>`).join("");
  const html = sectionHeading({ label: "Busy code" }) + boxesHtml(hints) + `<ul class="hh-files">${badges}</ul>`;
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

export function install(): void {
  addTaskDetails(taskHints);
  // The conversation's own file list marks its busy files.
  extendConversation("fileBadge", (place, path) => {
    const h = place.host ? null : hintForPath(folderHints(place.cwd), place.cwd, path);
    return h ? busyBadge(h) : "";
  });
  onRender(drawSessionHints);
  onEvent("landing-status", () => {
    landingNames.stale();
    hintCache.stale();
    redraw();
  });
  if (hasBridge()) listenEach(["landing-status"]);
}
