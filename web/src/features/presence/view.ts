// The team's workers on other machines, in the side bar among the sessions
// of their projects and under "On other computers" on a project's page:
// asked every 10 s, or every 60 s (and after each change) while
// the companion service streams presence changes.
import { nav, requestRender } from "../../app/frame";
import { onRender, registerView } from "../../app/registry";
import { live, scheduler, ws } from "../../app/state";
import { esc } from "../../core/escape";
import { pollOrLive } from "../../core/refresh";
import * as commands from "./commands";
import "./view.css";
import { row as sideRow } from "../../ui/components";
import { rolesLoad } from "../roles/commands";
import { setGroupRows } from "../sessions/lists";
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

let workers: Worker[] = [];
let signature = "";
let section: HTMLElement | null = null;

async function ask(): Promise<void> {
  try {
    const answer = await commands.remotePresence(linkedHosts());
    if (answer.reason) console.warn("remote presence:", answer.reason);
    workers = keptWorkers(answer);
  } catch (e) {
    console.error("remote presence", e);
    workers = [];
  }
  const next = presenceSignature(workers, Date.now());
  if (next === signature) return;
  signature = next;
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
    rows.set(at, [
      ...(rows.get(at) ?? []),
      sideRow({
        title: workerName(w),
        icon: w.person ? "user" : "agent",
        sub: workerMark(w.state),
        quiet: w.state !== "active",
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
        signature = "";
        draw();
      },
      () => undefined,
    );
  }
  return roleLabels.get(role) ?? null;
}

function row(w: Worker): string {
  const mark = workerMark(w.state);
  const working = w.working_on ? `<div class="pr-sub">working on ${esc(w.working_on)}</div>` : "";
  const note = workerNote(w, roleLabel);
  const badge = w.person ? "" : `<span class="pr-badge">Other computer</span>`;
  return (
    `<li class="pr-row${w.state === "active" ? "" : " is-quiet"}" title="${esc(workerTitle(w, note))}" data-worker="${esc(w.worker_id)}">` +
    `<div class="pr-name">${esc(workerName(w))}</div>${working}${note ? `<div class="pr-sub pr-note">${esc(note)}</div>` : ""}` +
    `<span class="pr-mark">${esc(mark)}</span>${badge}<span class="pr-age">${esc(ageText(w.last_seen, Date.now()))}</span></li>`
  );
}

function draw(): void {
  if (!section || nav.view !== "project") return;
  if (document.querySelector(".ui-menu[open], [data-renaming]")) return;
  const list = projectWorkers(workers, projectVault());
  section.innerHTML = list.length
    ? `<h3 class="pr-head">On other computers <span class="pr-count">${list.length}</span></h3><ul class="pr-list">${list.map(row).join("")}</ul>`
    : "";
}

function mount(root: HTMLElement): void {
  section = document.createElement("section");
  section.className = "pr-section";
  section.id = "presence-section";
  root.appendChild(section);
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
  return workers;
}
