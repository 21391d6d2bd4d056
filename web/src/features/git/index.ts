// The project page's Git tab, and the request sheet that the task views
// open for a finished task.
import "./view.css";
import {
  nav,
  projectTabCounts,
  projectTabShown,
  projectTabStrip,
  requestRender,
  selectSession,
  setProjectPartsLeftOut,
} from "../../app/frame";
import { onDemand, onRender, registerView } from "../../app/registry";
import { esc } from "../../core/escape";
import { openFileRequest } from "../../app/openers";
import { startSessionIn } from "../project/view";
import type { GitHost } from "./view";

export { openRequestSheet, requestButtonLabel } from "./sheet";
export type { RequestTask } from "./logic";

let section: HTMLElement | null = null;
// The tab's own code loads when it is first shown.
const tab = onDemand(async () => {
  const m = await import("./view");
  m.setGitHost(host);
  return m;
});
// The folder whose tab waits for that code.
let opening: string | null = null;

function countMark(n: number | undefined): string {
  return n ? ` <span class="ui-tab-c gt-tab-c">${n}</span>` : "";
}

function drawStrip(): void {
  const strip = section?.querySelector<HTMLElement>(".gt-strip");
  const html = projectTabStrip(projectTabShown() === "pipelines" ? "pipelines" : "git");
  if (strip && strip.dataset.drawn !== html) {
    strip.innerHTML = html;
    strip.dataset.drawn = html;
  }
}

// The Git tab's page holds its own view ("Working tree") and the
// pipelines' view; the switch under the strip chooses between them.
function draw(): void {
  if (!section) return;
  const m = tab.loaded;
  const view = projectTabShown();
  const shown = nav.view === "project" && (view === "git" || view === "pipelines") && !!nav.project;
  section.hidden = !shown;
  if (nav.project) projectTabCounts.git = countMark(m?.counts.get(nav.project));
  const leave = () => {
    opening = null;
    if (m?.shownFolder()) m.leaveGitView();
  };
  if (!shown) return leave();
  const cwd = nav.project!;
  if (section.dataset.folder !== cwd || !section.querySelector(".gt-host")) {
    leave();
    const name = cwd.split("/").filter(Boolean).pop() ?? cwd;
    section.innerHTML = `<div class="gt-page"><header class="gt-page-head"><h1>${esc(name)}</h1><div class="gt-strip"></div></header><div class="gt-host"></div></div>`;
    section.dataset.folder = cwd;
  }
  drawStrip();
  const body = section.querySelector<HTMLElement>(".gt-host")!;
  body.hidden = view !== "git";
  if (view !== "git") return leave();
  if ((m?.shownFolder() ?? opening) === cwd) return;
  if (m) {
    m.renderGitView(body, cwd);
    return;
  }
  opening = cwd;
  void tab.load().then((m) => {
    if (opening !== cwd || !body.isConnected) return;
    opening = null;
    m.renderGitView(body, cwd);
  });
}

// A folder without a repository has no changes per session and no
// pipelines; its Git tab shows only its own view.
const NEEDS_REPO = new Set(["review", "pipelines"]);

export function install(): void {
  setProjectPartsLeftOut((project, part) => NEEDS_REPO.has(part) && !!tab.loaded?.notRepo.has(project));
  registerView("project", (el) => {
    section = el;
    el.hidden = true;
  });
  onRender(draw);
}

const host: GitHost = {
  tabsChanged: () => {
    if (nav.project) projectTabCounts.git = countMark(tab.loaded?.counts.get(nav.project));
    drawStrip();
    requestRender();
  },
  // The opener chain: the project's editor (which brings up its Files tab),
  // the media viewer, else the desktop's program for the file.
  openFile: (folder, path) => openFileRequest({ folder, host: null, path, from: "git" }),
  isCurrent: () => nav.view === "project" && projectTabShown() === "git",
  newSession: (folder) => startSessionIn(folder),
  selectSession: (id) => selectSession(id),
};
