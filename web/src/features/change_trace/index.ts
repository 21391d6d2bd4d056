// "Show change trace" on a done task whose change carries trace notes, and
// the "Change trace" sheet it opens: what the change was for, what it was
// made from, which rule judged it and what was checked.
import { nav } from "../../app/frame";
import { onRender } from "../../app/registry";
import { errorCode } from "../../core/errors";
import { button } from "../../ui/components";
import { ask } from "../../ui/toast";
import { onAccountChange } from "../account_scope/scope";
import { openLink } from "../desktop/actions";
import { addTaskActions, bump } from "../tasks/cards";
import type { MergedTask } from "../tasks/logic";
import { onCapsRead, type Project } from "../tasks/store";
import * as cmd from "./commands";
import "./view.css";
import { PresenceCache } from "./presence";
import { SHEET_LEAD, traceSheet } from "./sheet_logic";
import { sheetHtml } from "./sheet_view";
import { changeOfTask, planAddress, type TaskRef } from "./trace_logic";

type Obj = Record<string, unknown>;

let offered = false;
const presence = new PresenceCache(cmd.changeTracePresent, () => bump());
const shown = new Map<string, { p: Project; t: MergedTask }>();
// The opening that runs, with the project shown when it began; the person
// opening another project or an account change makes its answer stale.
let opening: { serial: number; root: string; from: string | null } | null = null;
let serial = 0;
let sheetClose: AbortController | null = null;

function refsOf(t: MergedTask): TaskRef[] {
  const refs = (t.result as Obj | undefined)?.refs;
  return Array.isArray(refs) ? (refs as TaskRef[]) : [];
}

function taskActions(p: Project, t: MergedTask): string {
  if (!offered || t.state !== "done") return "";
  const change = changeOfTask(refsOf(t));
  if (!change || !presence.present(p.root, change.branch, change.head)) return "";
  const key = `${p.root}#${t.number}`;
  shown.set(key, { p, t });
  return button({ label: "Show change trace", icon: "diagram", size: "sm", variant: "quiet", data: { "ct-act": "show", "ct-key": key } });
}

export async function refreshOffer(): Promise<void> {
  const now = await cmd.changeTraceOffered().then(
    (v) => v === true,
    () => false,
  );
  if (now === offered) return;
  offered = now;
  presence.setOffered(now);
}

async function openTrace(p: Project, t: MergedTask): Promise<void> {
  if (opening) return; // one at a time
  const change = changeOfTask(refsOf(t));
  if (!change) return;
  const mine = { serial: ++serial, root: p.root, from: shownProject() };
  opening = mine;
  const failed = (e: unknown): cmd.TraceAnswer => ({ ok: false, code: errorCode(e), error: e instanceof Error ? e.message : String(e) });
  const [answer, evidence] = await Promise.all([
    cmd.changeTrace(p.root, change.branch, change.head).catch(failed),
    t.number > 0 ? cmd.contextTaskTrace(p.root, t.number).catch(() => null) : Promise.resolve(null),
  ]);
  if (opening !== mine) return;
  opening = null;
  if (elsewhere(mine)) return;
  const sheet = traceSheet(answer, change.label, { title: t.title, goal: t.goal, acceptance: t.acceptance }, evidence);
  if (!sheet) return;
  sheetClose?.abort();
  sheetClose = new AbortController();
  void ask({
    title: sheet.title,
    lead: SHEET_LEAD,
    body: `<div class="ct-sheet">${sheetHtml(sheet)}</div>`,
    cancel: "Close",
    sheet: true,
    signal: sheetClose.signal,
  });
}

function cancelOpening(): void {
  opening = null;
}

function shownProject(): string | null {
  return nav.view === "project" ? nav.project : null;
}

// The person opened a project other than the trace's since it began.
function elsewhere(o: NonNullable<typeof opening>): boolean {
  const now = shownProject();
  return now !== null && now !== o.from && now !== o.root;
}

export function install(): void {
  // Whether change traces are offered is asked whenever the task
  // capabilities are read.
  onCapsRead(() => void refreshOffer());
  addTaskActions(taskActions, "stop");
  document.addEventListener(
    "click",
    (ev) => {
      const el = ev.target as HTMLElement;
      const link = el.closest<HTMLElement>("[data-ct-link]");
      if (link) {
        ev.preventDefault();
        ev.stopPropagation();
        const url = planAddress(link.dataset.ctLink);
        if (url) void openLink(url, {});
        return;
      }
      const a = el.closest<HTMLElement>('[data-ct-act="show"]');
      if (!a) return;
      ev.stopPropagation();
      const f = shown.get(a.dataset.ctKey ?? "");
      if (f) void openTrace(f.p, f.t);
    },
    true,
  );
  onRender(() => {
    if (opening && elsewhere(opening)) cancelOpening();
  });
  onAccountChange(cancelOpening);
}
