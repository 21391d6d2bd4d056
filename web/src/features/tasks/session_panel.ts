// The Tasks panel in a session's details: the open tasks of the session's
// project that are this session's own, with a way to the project's Tasks tab.
import { inspectorSection, nav } from "../../app/frame";
import { ws } from "../../app/state";
import { esc } from "../../core/escape";
import { button, sectionHeading } from "../../ui/components";
import { loadingLine } from "../../ui/notices";
import { companionMissing } from "../companion/view";
import { sessionOfTask } from "./cards";
import { countsText, inspectorStateLabel, isHighPriority, reviewVerdict, sessionTasks, type MergedTask } from "./logic";
import { dialogHtml, noticeHtml } from "./pickup";
import { onShareButtonClick, shareButtonFor } from "./project_tab";
import { proposal } from "./propose";
import {
  capsFresh,
  connected,
  instanceOf,
  loadBoth,
  loadLocal,
  localOnly,
  sharedProject,
  merged,
  offers,
  projectState,
  projectStatus,
  sessionAgents,
  store,
  taskKey,
  type Project,
} from "./store";
import { projects, wireTasks } from "./view";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function sessionProject(cwd: string): Project | null {
  let best: Project | null = null;
  for (const p of projects()) if ((cwd === p.root || cwd.startsWith(`${p.root}/`)) && (!best || p.root.length > best.root.length)) best = p;
  return best;
}

// At most one button: the first that applies to the task.
function rowButton(p: Project, t: MergedTask): string {
  const key = taskKey(p.root, t.number);
  const b = (label: string, act: string, primary = false) =>
    button({ label, size: "sm", variant: primary ? "primary" : "secondary", data: { "tk-act": act, "tk-key": key } });
  if (t.state === "submitted") return "";
  if (t.kind === "local" && t.number < 0) return t.state === "open" ? b("Bring into vault", "bring") : "";
  if (t.state === "proposed" && offers(p, "decide") === true) return b("Accept", "accept", true);
  if (sessionOfTask(p, t.number, { running: true })) return b("Open", "open-session");
  if (t.state === "open" && !localOnly(p)) return reviewVerdict(t) === "reject" ? b("Take over", "take-over", true) : b("Start", "start");
  return "";
}

function rowHtml(p: Project, t: MergedTask): string {
  const key = taskKey(p.root, t.number);
  const title = `#${t.no} · ${str(t.title) || "Untitled"}`;
  const kind = [t.kind === "local" ? "Local" : "Shared", ...(isHighPriority(t) ? ["High"] : [])].join(" · ");
  const linkedLocal = t.kind === "local" && t.number < 0;
  const pending = !linkedLocal && store.pending.has(key);
  const state = pending ? "Pending" : inspectorStateLabel(t);
  const action = rowButton(p, t);
  return (
    `<div class="tk-insp-row"><button type="button" class="tk-insp-main" data-tk-project="${esc(p.root)}" data-tk-goto="${esc(key)}">` +
    `<span class="tk-insp-t">${esc(title)}<span class="tk-insp-k"> · ${esc(kind)}</span></span></button>` +
    (action || `<span class="tk-insp-s">${esc(state)}</span>`) +
    `</div>`
  );
}

function headerText(p: Project, counts: { cloud: number; local: number }): string {
  let line: string;
  const st = projectStatus(p);
  if (localOnly(p)) line = "Local to this computer";
  else if (st?.ok === true)
    line = `Shared with ${typeof st.project?.vault === "string" && st.project.vault ? st.project.vault : "your team"}`;
  else line = "Shared tasks unknown";
  if (counts.cloud && counts.local) line += ` · ${countsText(counts.cloud, counts.local)}`;
  return line;
}

export function panelHtml(p: Project, session: { name: string; started: number | null; id?: string }): string {
  const state = projectState(p);
  if (state === "checking") return sectionHeading({ label: "Tasks" }) + loadingLine("Checking…");
  if (state === "unknown") return "";
  const doc = store.caps.doc;
  const localListed = Array.isArray(doc?.local) && (doc!.local as unknown[]).includes("list");
  if (localOnly(p) && !localListed) {
    // "Share", or "Waiting for your yes" while a share waits: either opens
    // the share flow, which takes a waiting share to its consent page.
    const share = connected() ? shareButtonFor(p, "Share") : "";
    if (!share) return "";
    return (
      sectionHeading({ label: "Tasks" }) +
      `<p class="muted">This project is not shared. Update to Ondrel 3.12.6 or newer to use local tasks without sharing it.</p>` +
      share
    );
  }
  const m = merged(p);
  if (!m?.ok) return "";
  const who = session.id ? { agents: sessionAgents(session.id), instance: instanceOf(p) } : {};
  const { open, own } = sessionTasks(m.tasks, { ...session, ...who });
  const others = open.length - own.length;
  let out = `<div class="tk-insp-head">${sectionHeading({ label: "Tasks", count: own.length })}</div>`;
  if (sharedProject(p)) out += noticeHtml(p, [p]) + dialogHtml(p);
  out += own.length
    ? `<p class="tk-insp-l">This session's tasks</p>` + own.map((t) => rowHtml(p, t)).join("")
    : `<p class="muted">No open task of this session.</p>`;
  const foot: string[] = [];
  if (others > 0)
    foot.push(
      button({
        label: `${others} more open in the project`,
        size: "sm",
        variant: "quiet",
        title: `Open the project's Tasks: ${headerText(p, m.counts)}`,
        data: { "tk-project": p.root },
      }),
    );
  if (offers(p, "propose") === true)
    foot.push(
      button({
        label: "Propose task",
        size: "sm",
        variant: "quiet",
        disabled: !!proposal.draft,
        data: { "tk-project": p.root, "tk-then": "propose" },
      }),
    );
  if (foot.length) out += `<div class="tk-insp-foot">${foot.join("")}</div>`;
  return out.replace(
    'class="ui-sec-c"',
    `class="ui-sec-c" title="${esc(`${own.length} of this session · ${open.length} open in the project`)}"`,
  );
}

let drawn = "";

function wirePanel(el: HTMLElement): void {
  wireTasks(el);
  el.addEventListener("click", (ev) => {
    if ((ev.target as Element).closest("[data-share-project]")) onShareButtonClick(ev);
  });
}

export function drawTasksPanel(): void {
  const el = inspectorSection("insp-tasks", "tk-insp", wirePanel);
  if (!el) return;
  const s = nav.view === "session" ? (ws.state.sessions as Array<Record<string, unknown>>).find((x) => x.id === nav.selected) : undefined;
  const p = s && s.queen !== true && typeof s.cwd === "string" ? sessionProject(s.cwd) : null;
  let html = "";
  // Tasks live in the companion tool; without it the session's card says so.
  if (s && p && !(companionMissing() && !s.host)) {
    if (connected()) void loadBoth(p, false);
    else void capsFresh().then(() => loadLocal(p, false));
    html = panelHtml(p, { name: str(s.name), started: typeof s.task === "number" ? s.task : null, id: str(s.id) });
  }
  el.hidden = html === "";
  if (html !== drawn) {
    drawn = html;
    el.innerHTML = html;
  }
}
