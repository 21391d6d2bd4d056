// The person's projects in the sidebar: each opens its page, its + starts
// a session there, and "Add project…" adds a folder's repository. The File
// menu and the palette reach the same adding and opening.
import { appInfo, intents, nav, navigate, requestRender } from "../../app/frame";
import { paletteDialog } from "../../app/palette";
import type { RunnableEntry } from "../../app/registry";
import { persist, ws } from "../../app/state";
import { errorSentence } from "../../core/errors";
import { iconButton, list, row, sectionHeading } from "../../ui/components";
import { button } from "../../ui/components";
import { showToast, toast } from "../../ui/toast";
import { pickProjectFolder, projectRoot } from "./commands";
import { projectShown } from "./info";
import { projectEntries, projectPlace, rootOfPick, tildePath, withProject, type ProjectEntry } from "./logic";

const FOLD_KEY = "projects";

// Starting a session in a folder is the sessions view's; it lends it here
// when it installs.
let composeIn: (folder: string) => void = () => {};
export function setComposeIn(compose: (folder: string) => void): void {
  composeIn = compose;
}

// Opens the new-session flow for a folder (a project's worktree, say).
export function startSessionIn(folder: string): void {
  composeIn(folder);
}

export function projects(): ProjectEntry[] {
  return projectEntries(ws.state.projects);
}

// A project runs on `alias` in `path` there from its next new session.
export function setProjectFolder(root: string, alias: string, path: string): void {
  const p = ws.state.projects.find((x) => x.root === root);
  if (!p) return;
  p.runsOn = alias;
  p.remoteRoot = path;
  persist();
  requestRender();
}

const home = () => appInfo.home || ws.home || "";

// Shows a project's page, keeping the tab the person was on.
export function openProject(root: string): void {
  nav.project = root;
  if (projects().some((p) => p.root === root && !p.host)) projectShown(root, requestRender);
  if (nav.view !== "project") navigate("project");
  else requestRender();
}

let adding = false;

// The folder dialog "Add project", then the folder's repository joins the
// projects and the person is told so. With `open`, its page shows (unless
// the person moved on meanwhile). Answers the project's root, or null.
export async function addProject(o: { open: boolean }): Promise<string | null> {
  if (adding) return null;
  adding = true;
  try {
    let picked: string | null;
    try {
      picked = await pickProjectFolder(home() || undefined);
    } catch (e) {
      toast(errorSentence("The folder dialog did not open", e), { error: true });
      return null;
    }
    if (!picked) return null;
    const intent = intents.intent();
    const answer = await projectRoot(picked).catch(() => null);
    const r = rootOfPick(picked, answer);
    if ("gone" in r) {
      toast("That folder no longer exists.", { error: true });
      return null;
    }
    const next = withProject(ws.state.projects, r.root, Date.now());
    ws.state.projects = next.records;
    if (next.added) persist();
    const name = projects().find((p) => p.root === r.root)?.name ?? r.root;
    const open = () => openProject(r.root);
    if (o.open && intents.mayMove(intent)) open();
    requestRender();
    const text = next.added ? `Added ${name} to your projects.` : `${name} is already in your projects.`;
    if (o.open) showToast(text, { label: "New session", run: () => composeIn(r.root) });
    else showToast(text, { label: "Open", run: open });
    return r.root;
  } finally {
    adding = false;
  }
}

// The projects to choose from, and a way to add one.
export async function chooseProject(): Promise<void> {
  const entries: RunnableEntry[] = projects().map((p) => ({
    id: `p:${p.root}`,
    section: "Projects",
    label: p.name,
    note: tildePath(p.root, home()),
    icon: "folderOpen",
    run: () => openProject(p.root),
  }));
  entries.push({ id: "project:add", section: "Commands", label: "Add project…", icon: "plus", run: () => void addProject({ open: true }) });
  const chosen = await paletteDialog<RunnableEntry>({
    entries,
    sections: ["Projects", "Commands"],
    limits: {},
    empty: "No project matches.",
    placeholder: "Open a project…",
  });
  chosen?.run();
}

// ------------------------------------------------------------------ sidebar

function sidebarMarkup(): string {
  const ps = projects();
  const open = ws.state.collapsed[FOLD_KEY] !== true;
  const add = iconButton({ id: "side-add-project", icon: "plus", label: "Add project…", size: "sm" });
  const heading = sectionHeading({ label: "Projects", count: ps.length, collapsible: true, open, action: add, id: "side-projects-h" });
  if (!open) return heading;
  if (!ps.length)
    return (
      heading +
      `<p class="side-empty">Add a project folder to start sessions in it and open its files, git and tasks.</p>` +
      `<div class="side-add">${button({ id: "side-add-project-2", label: "Add project…", icon: "plus", size: "sm", variant: "quiet" })}</div>`
    );
  const rows = ps.map((p) =>
    row({
      title: p.name,
      icon: "folderOpen",
      sub: projectPlace(p, home()),
      selected: nav.view === "project" && nav.project === p.root,
      data: { project: p.root },
      act: { icon: "plus", label: "New session in" },
    }),
  );
  return heading + list({ id: "project-list", label: "Projects", rows });
}

function drawSidebar(): void {
  const el = document.getElementById("side-projects");
  if (!el) return;
  const html = sidebarMarkup();
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

function onSidebarClick(ev: MouseEvent): void {
  const t = ev.target as Element;
  if (!t.closest("#side-projects")) return;
  if (t.closest("#side-add-project, #side-add-project-2")) return void addProject({ open: true });
  if (t.closest("#side-projects-h .ui-sec-btn")) {
    ws.state.collapsed[FOLD_KEY] = ws.state.collapsed[FOLD_KEY] !== true;
    persist();
    drawSidebar();
    return;
  }
  const item = t.closest<HTMLElement>("[data-project]");
  if (!item) return;
  const root = item.dataset.project!;
  if (t.closest(".ui-iconbtn")) composeIn(root);
  else openProject(root);
}

export function wireSidebar(): void {
  document.getElementById("side")?.addEventListener("click", onSidebarClick);
}

export function redrawProjects(): void {
  drawSidebar();
}
