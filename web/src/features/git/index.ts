// The project page's Git tab, and the request sheet that the task views
// open for a finished task.
import "./view.css";
import { nav, projectTabCounts, projectTabShown, gitTabHead, requestRender, selectSession, setProjectPartsLeftOut } from "../../app/frame";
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

// The strip with the tab's views, drawn again when a count in it changed.
function drawStrip(): void {
  const strip = section?.querySelector<HTMLElement>(".gt-strip");
  const html = gitTabHead("git");
  if (strip && strip.dataset.drawn !== html) {
    strip.innerHTML = html;
    strip.dataset.drawn = html;
  }
}

function draw(): void {
  if (!section) return;
  const m = tab.loaded;
  const shown = nav.view === "project" && projectTabShown() === "git" && !!nav.project;
  section.hidden = !shown;
  if (nav.project) projectTabCounts.git = countMark(m?.counts.get(nav.project));
  if (!shown) {
    opening = null;
    if (m?.shownFolder()) m.leaveGitView();
    return;
  }
  const cwd = nav.project!;
  if ((m?.shownFolder() ?? opening) === cwd && section.querySelector(".gt-host")) return drawStrip();
  const name = cwd.split("/").filter(Boolean).pop() ?? cwd;
  section.innerHTML = `<div class="gt-page"><header class="gt-page-head"><h1>${esc(name)}</h1><div class="gt-strip"></div></header><div class="gt-host"></div></div>`;
  drawStrip();
  const body = section.querySelector<HTMLElement>(".gt-host")!;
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
