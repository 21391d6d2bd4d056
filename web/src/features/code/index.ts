// The project's "Files" tab: the project page with its editor, and the
// editor's part in quitting and unloading.
import "./view.css";
import { nav, navigate, projectTabShown, projectTabStrip } from "../../app/frame";
import { onEnterView, onRender, registerView, setReleaseGuard } from "../../app/registry";
import { registerFileOpener } from "../../app/openers";
import { live, ws } from "../../app/state";
import { onEvent } from "../../core/events";
import { errorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { showToast } from "../../ui/toast";
import { onCompanionChange } from "../companion/view";
import { placeOf } from "../knowledge/view";
import * as commands from "./commands";
import type { Place } from "./commands";

type EditorModule = typeof import("./editor");

let loading: Promise<EditorModule> | null = null;
let loaded: EditorModule | null = null;
let section: HTMLElement | null = null;
let drawn: string | null = null;

function editor(): Promise<EditorModule> {
  loading ??= import("./editor").then((m) => {
    loaded = m;
    m.setShowTab((folder) => showProject(folder));
    m.setPlaceOf((folder) => placeOf(folder));
    return m;
  });
  return loading;
}

function projectPlace(root: string | null): Place | null {
  const folder = root ?? ws.state.projects[0]?.root;
  return typeof folder === "string" && folder ? placeOf(folder) : null;
}

// The editor names a project by the folder it edits, which for a project
// run in a folder on a host is that folder, not the project's own root.
function projectOfFolder(folder: string): string {
  const list = ws.state.projects;
  const p = list.find((x) => String(x.root) === folder) ?? list.find((x) => placeOf(String(x.root)).cwd === folder);
  return p ? String(p.root) : folder;
}

function draw(): void {
  if (!section || nav.view !== "project" || projectTabShown() !== "files") return;
  const place = projectPlace(nav.project);
  if (!place) {
    loaded?.leave();
    drawn = null;
    section.innerHTML = `<div class="view-pad"><p class="code-none">No project yet.</p></div>`;
    return;
  }
  if (drawn === place.cwd && section.querySelector(".code-wb")) return;
  drawn = place.cwd;
  const name = place.cwd.split("/").filter(Boolean).pop() ?? place.cwd;
  section.innerHTML = `<div class="code-page"><header class="code-head"><h1>${esc(name)}</h1>${projectTabStrip("files")}</header><div class="code-host"><p class="code-loading">Opening the editor…</p></div></div>`;
  const host = section.querySelector<HTMLElement>(".code-host")!;
  void editor().then((m) => {
    if (drawn === place.cwd && host.isConnected) m.render(host, place);
  });
}

function showProject(folder: string): void {
  nav.project = projectOfFolder(folder);
  nav.projectTab = "files";
  if (nav.view !== "project") navigate("project");
  else draw();
}

// The project roots of the list at the last render, with the folder the
// editor edits each in: a project that leaves the list drops its clean
// buffers there too (its place cannot be told once it is gone).
let listed = new Map<string, string>();
function releaseLeftProjects(): void {
  const now = new Map<string, string>();
  for (const p of ws.state.projects as Array<{ root?: unknown }>) if (typeof p.root === "string") now.set(p.root, placeOf(p.root).cwd);
  for (const [root, cwd] of listed) {
    if (now.has(root)) continue;
    loaded?.releaseProject(root);
    if (cwd !== root) loaded?.releaseProject(cwd);
  }
  listed = now;
}

export function install(): void {
  registerView("project", (s) => {
    section = s;
  });
  onEnterView("project", () => {
    drawn = null;
    draw();
  });
  onRender(() => {
    releaseLeftProjects();
    const files = projectTabShown() === "files";
    if (section) section.hidden = !files;
    // Leaving the tab leaves the workbench; coming back draws it again.
    if (nav.view !== "project" || !files) {
      if (drawn) loaded?.leave();
      drawn = null;
      return;
    }
    const place = projectPlace(nav.project);
    if (place?.cwd !== drawn) draw();
  });
  // Files that agents, chats, reviews and answer pages name open here, at
  // their line; a file the editor cannot show goes on down the chain.
  registerFileOpener(100, async (req) => {
    if (!req.folder) return false;
    const m = await editor();
    return m.openInEditor({ cwd: req.folder, path: req.path, line: req.line ?? null, col: req.col ?? null, rev: req.revision ?? null });
  });
  // An update's restart waits for the person's word on unsaved files.
  setReleaseGuard((what) => (loaded && loaded.hasUnsaved() ? loaded.askUnsaved(what) : true));
  onEvent("code-quit-asked", () => {
    const ask = loaded && loaded.hasUnsaved() ? loaded.askUnsaved("quit") : Promise.resolve(true);
    void ask.then((yes) => {
      if (yes) commands.codeQuit().catch((e: unknown) => showToast(errorText(e), undefined, { error: true }));
    });
  });
  // Agents' tool calls may have changed open files or the list.
  live.onLive(["tool_calls"], () => loaded?.onToolCalls(), 600);
  // Its status says once whether the tool is there; the editor follows it.
  onCompanionChange(() => void loaded?.rereadRefused());
  window.addEventListener("beforeunload", (ev) => {
    if (loaded?.hasUnsaved()) ev.preventDefault();
  });
}
