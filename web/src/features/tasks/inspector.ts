// The Tasks panel of a session's inspector: the open tasks of the session's
// project that are this session's own, with a way to the project's Tasks tab.
import { inspectorSection, nav, navigate } from "../../app/frame";
import { ws } from "../../app/state";
import { esc } from "../../core/escape";
import { button, sectionHeading } from "../../ui/components";
import { loadingLine } from "../../ui/notices";
import { inspectorStateLabel, sessionTasks, type MergedTask } from "./logic";
import { noticeHtml } from "./pickup";
import { proposal } from "./propose";
import { capsFresh, connected, loadBoth, loadLocal, localOnly, merged, offers, projectState, projectStatus, store, taskKey, type Project } from "./store";
import { projects } from "./view";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function sessionProject(cwd: string): Project | null {
  let best: Project | null = null;
  for (const p of projects()) if ((cwd === p.root || cwd.startsWith(`${p.root}/`)) && (!best || p.root.length > best.root.length)) best = p;
  return best;
}

function rowHtml(p: Project, t: MergedTask): string {
  const parts = [`#${t.no}`, str(t.title) || "Untitled", t.kind === "local" ? "Local" : "Shared"];
  if (str(t.priority).trim().toLowerCase() === "high") parts.push("High");
  const pending = store.pending.has(taskKey(p.root, t.number));
  return (
    `<div class="tk-insp-row" data-tk-key="${esc(taskKey(p.root, t.number))}"><span class="tk-insp-t">${esc(parts.join(" · "))}</span>` +
    `<span class="tk-insp-s">${esc(pending ? "Pending" : inspectorStateLabel(t.state))}</span></div>`
  );
}

function headerText(p: Project): string {
  if (localOnly(p)) return "Local to this computer";
  const st = projectStatus(p);
  if (st?.ok === true) return `Shared with ${typeof st.project?.vault === "string" && st.project.vault ? st.project.vault : "your team"}`;
  return "Shared tasks unknown";
}

export function panelHtml(p: Project, session: { name: string; started: number | null }): string {
  const state = projectState(p);
  if (state === "checking") return sectionHeading({ label: "Tasks" }) + loadingLine("Checking…");
  if (state === "unknown") return "";
  const doc = store.caps.doc;
  const localListed = Array.isArray(doc?.local) && (doc!.local as unknown[]).includes("list");
  if (localOnly(p) && !localListed) {
    if (!connected() || projectStatus(p)?.project?.waiting !== true) return "";
    return sectionHeading({ label: "Tasks" }) + `<p class="muted">This project is not shared yet.</p>` + button({ label: "Waiting for your yes", size: "sm", disabled: true });
  }
  const m = merged(p);
  if (!m?.ok) return "";
  const { open, own } = sessionTasks(m.tasks, session);
  const others = open.length - own.length;
  let out = `<div class="tk-insp-head">${sectionHeading({ label: "Tasks", count: own.length })}</div>`;
  if (!localOnly(p)) out += noticeHtml(p, [p]);
  out += own.length
    ? `<p class="tk-insp-l">This session's tasks</p>${own.map((t) => rowHtml(p, t)).join("")}`
    : `<p class="muted">No open task of this session.</p>`;
  const foot: string[] = [];
  if (others > 0)
    foot.push(button({ label: `${others} more open in the project`, size: "sm", variant: "quiet", title: `Open the project's Tasks: ${headerText(p)}`, data: { "tk-project": p.root } }));
  if (offers(p, "propose") === true) foot.push(button({ label: "Propose task", size: "sm", variant: "quiet", disabled: !!proposal.draft, data: { "tk-project": p.root, "tk-then": "propose" } }));
  if (foot.length) out += `<div class="tk-insp-foot">${foot.join("")}</div>`;
  return out.replace('class="ui-sec-c"', `class="ui-sec-c" title="${esc(`${own.length} of this session · ${open.length} open in the project`)}"`);
}

function openTab(ev: MouseEvent): void {
  const go = (ev.target as Element).closest<HTMLElement>("[data-tk-project]");
  if (!go?.dataset.tkProject) return;
  const root = go.dataset.tkProject;
  if (go.dataset.tkThen === "propose") proposal.draft = { project: root, title: "", goal: "", acceptance: "", errors: {}, status: "", busy: false };
  nav.project = root;
  nav.projectTab = "tasks";
  navigate("project");
}

let drawn = "";

export function drawTasksPanel(): void {
  const el = inspectorSection("insp-tasks", "tk-insp", (e) => e.addEventListener("click", openTab));
  if (!el) return;
  const s = nav.view === "session" ? (ws.state.sessions as Array<Record<string, unknown>>).find((x) => x.id === nav.selected) : undefined;
  const p = s && s.queen !== true && typeof s.cwd === "string" ? sessionProject(s.cwd) : null;
  let html = "";
  if (s && p) {
    if (connected()) void loadBoth(p, false);
    else void capsFresh().then(() => loadLocal(p, false));
    html = panelHtml(p, { name: str(s.name), started: typeof s.task === "number" ? s.task : null });
  }
  el.hidden = html === "";
  if (html !== drawn) {
    drawn = html;
    el.innerHTML = html;
  }
}
