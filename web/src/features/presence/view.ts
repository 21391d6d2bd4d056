// The team's workers on other machines, in the side bar among the sessions
// of their projects and under "On other computers" in a project's Sessions
// tab:
// asked every 10 s, or every 60 s (and after each change) while
// the companion service streams presence changes.
import { nav, projectTabShown, projectTabStrip, requestRender } from "../../app/frame";
import { onRender, registerView } from "../../app/registry";
import { live, scheduler, ws } from "../../app/state";
import { esc } from "../../core/escape";
import { pollOrLive } from "../../core/refresh";
import * as commands from "./commands";
import "./view.css";
import { row as sideRow } from "../../ui/components";
import { menuOpen } from "../../ui/menu";
import { rolesLoad } from "../roles/commands";
import { foldersEditing } from "../sessions/folders";
import { setGroupRows } from "../sessions/lists";
import { sessionRenaming } from "../sessions/rename";
import { linkedHosts } from "../sessions/view";
import { projectStatus } from "../tasks/store";
import {
  ageText,
  keptWorkers,
  presenceSignature,
  projectWorkers,
  sideWorkers,
  workerMark,
  workerName,
  workerNote,
  workerTitle,
  type Worker,
} from "./logic";

// The list as last asked, and the one the side bar and the project page
// show: the shown one follows only when the list changed, and waits while
// a menu is open or a name is being typed.
let asked: Worker[] = [];
let workers: Worker[] = [];
let signature = "";
let waiting = false;
let part: HTMLElement | null = null;
let sectionDrawn: string | null = null;

function held(): boolean {
  return menuOpen() || sessionRenaming() || foldersEditing().size > 0;
}

// Shows the list as last asked when it changed; tells whether it did.
function takeAsked(): boolean {
  const next = presenceSignature(asked, Date.now());
  if (next === signature) {
    waiting = false;
    return false;
  }
  if (held()) {
    waiting = true;
    return false;
  }
  waiting = false;
  signature = next;
  workers = asked;
  return true;
}

async function ask(): Promise<void> {
  try {
    const answer = await commands.remotePresence(linkedHosts());
    if (answer.reason) console.warn("remote presence:", answer.reason);
    asked = keptWorkers(answer);
  } catch (e) {
    console.error("remote presence", e);
    asked = [];
  }
  if (!takeAsked()) return;
  draw();
  requestRender();
}

// A project's vault: the one its record names, else the one its cloud
// status names.
function vaultOf(p: Record<string, unknown>): string | null {
  if (typeof p.vault === "string" && p.vault) return p.vault;
  const root = typeof p.root === "string" ? p.root : "";
  const v = root ? projectStatus({ root, name: "", host: null })?.project?.vault : null;
  return typeof v === "string" && v ? v : null;
}

// The side bar's rows of the workers: a project's among its sessions (by
// its root), the rest with the sessions outside any project; read only.
function sideRows(): Map<string | null, string[]> {
  const projects = ws.state.projects.map((p) => ({ name: typeof p.root === "string" ? p.root : "", vault: vaultOf(p) }));
  const rows = new Map<string | null, string[]>();
  for (const { worker: w, project } of sideWorkers(workers, projects)) {
    const at = project || null;
    const note = workerNote(w, roleLabel);
    rows.set(at, [
      ...(rows.get(at) ?? []),
      sideRow({
        title: workerName(w),
        icon: w.person ? "user" : "agent",
        sub: w.working_on ? `working on ${w.working_on}` : undefined,
        note: note || undefined,
        trail: `<span class="pr-trail">${trail(w)}</span>`,
        quiet: w.state !== "active",
        tip: workerTitle(w, note),
        data: { worker: w.worker_id },
      }),
    ]);
  }
  return rows;
}

function projectVault(): string | null {
  const p = ws.state.projects.find((x) => x.root === nav.project || x.path === nav.project);
  return p ? vaultOf(p) : null;
}

// The roles' labels, read once when a worker with a role is first shown.
const roleLabels = new Map<string, string>();
let rolesAsked = false;
function roleLabel(role: string): string | null {
  if (!rolesAsked) {
    rolesAsked = true;
    void rolesLoad().then(
      (reg) => {
        for (const r of reg.roles) roleLabels.set(r.id, r.name);
        draw();
        requestRender();
      },
      () => undefined,
    );
  }
  return roleLabels.get(role) ?? null;
}

// The mark, the "Other computer" badge of a worker with no person, and
// the age since last seen.
function trail(w: Worker): string {
  const badge = w.person ? "" : `<span class="pr-badge">Other computer</span>`;
  return `<span class="pr-mark">${esc(workerMark(w.state))}</span>${badge}<span class="pr-age">${esc(ageText(w.last_seen, Date.now()))}</span>`;
}

function row(w: Worker): string {
  const working = w.working_on ? `<div class="pr-sub">working on ${esc(w.working_on)}</div>` : "";
  const note = workerNote(w, roleLabel);
  return (
    `<li class="pr-row${w.state === "active" ? "" : " is-quiet"}" title="${esc(workerTitle(w, note))}" data-worker="${esc(w.worker_id)}">` +
    `<div class="pr-name">${esc(workerName(w))}</div>${working}${note ? `<div class="pr-sub pr-note">${esc(note)}</div>` : ""}` +
    `${trail(w)}</li>`
  );
}

// The project's Sessions tab: its name, the tab strip and the workers of
// its vault under "On other computers". Written again only when what it
// shows changed: another list, another project or tab strip, or the roles'
// labels having come.
function draw(): void {
  if (waiting && takeAsked()) requestRender();
  if (!part) return;
  const shown = nav.view === "project" && !!nav.project && projectTabShown() === "sessions";
  part.hidden = !shown;
  if (!shown || !nav.project) {
    // Another tab leaves no second strip behind.
    if (sectionDrawn !== null) part.replaceChildren();
    sectionDrawn = null;
    return;
  }
  const vault = projectVault();
  const strip = projectTabStrip("sessions");
  const key = `${signature}|${nav.project}|${vault ?? ""}|${roleLabels.size}|${strip}`;
  if (key === sectionDrawn) return;
  if (held()) return;
  sectionDrawn = key;
  const list = projectWorkers(workers, vault);
  const name = nav.project.split("/").filter(Boolean).pop() ?? nav.project;
  part.innerHTML =
    `<div class="pr-page"><header class="pr-page-head"><h1>${esc(name)}</h1>${strip}</header>` +
    `<section class="pr-section" id="presence-section"><h3 class="pr-head">On other computers <span class="pr-count">${list.length}</span></h3>` +
    `<ul class="pr-list">${list.map(row).join("")}</ul></section></div>`;
}

// The tab's part comes first among the tabs' parts, after the host sync row
// that heads the page.
function mount(root: HTMLElement): void {
  part = root;
  part.hidden = true;
  const page = root.parentElement;
  const sync = page?.querySelector(":scope > .view-part > #host-sync")?.parentElement ?? null;
  page?.insertBefore(root, sync ? sync.nextSibling : page.firstChild);
}

export function mountPresence(): void {
  registerView("project", mount);
  onRender(draw);
  // A project's vault may become known after the list came: the side bar
  // reads the rows whenever it is drawn.
  setGroupRows(sideRows);
}

export function startPresence(): void {
  pollOrLive(scheduler, live, "presence", ask, 10_000, 60_000, ["presence_changed"], { hidden: "pause", first: 0 });
}

// The list as last asked (for the other views that show workers).
export function currentWorkers(): readonly Worker[] {
  return asked;
}
