// Task pickup in the interface: the status read, its notices and buttons,
// the turn-on dialog, the runner that starts a background session on the
// next claimable task, and the words for queued actions' ends.
import { errorSentence } from "../../core/errors";
import { esc } from "../../core/escape";
import { button } from "../../ui/components";
import { toast } from "../../ui/toast";
import { sessionLifecycle } from "../sessions/view";
import { sessionOfTask, startOnTask } from "./cards";
import * as cmd from "./commands";
import {
  chooseCandidate,
  isCandidate,
  refusedClaim,
  retryOutcome,
  runnerMayRun,
  type Candidate,
  type ClaimRefusal,
  type Obj,
} from "./logic";
import { connected, loadCloud, localOnly, merged, projectStatus, store, taskPlace, type Project } from "./store";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

// This computer's pickup: its agents claim the shared tasks of this
// computer's projects.
export const pickup = {
  status: null as Obj | null,
  at: 0,
  busy: null as Promise<void> | null,
  // A forced read was asked while `busy` ran: it follows.
  again: false,
  lastStarted: null as string | null,
  running: false,
  dialog: null as null | { project: Project; plan: Obj },
  // The held buttons ("resume", "confirm") whose call is running; every
  // redraw draws them disabled until it ends.
  held: new Set<string>(),
};

let redraw: () => void = () => undefined;
export function onPickupChange(fn: () => void): void {
  redraw = fn;
}

const WATCHED = ["ok", "state", "vaults", "code", "tasks_used", "tasks_cap", "auto", "can_turn_on"];

function takeStatus(answer: Obj): void {
  const before = pickup.status;
  // A failed read keeps the refusal table an earlier read brought.
  const a: Obj = { ...answer };
  if (!Array.isArray(a.refusals) && before && Array.isArray(before.refusals)) a.refusals = before.refusals;
  pickup.status = a;
  pickup.at = Date.now();
  if (!before || WATCHED.some((k) => JSON.stringify(before[k]) !== JSON.stringify(a[k]))) redraw();
}

// Reads this computer's pickup status, one read at a time; a computer known
// not to be connected is not asked. A forced read asked while one runs is
// made after it, as that one may have begun before what the caller changed.
export function readPickup(force = false): Promise<void> {
  if (pickup.busy) {
    if (force) pickup.again = true;
    return pickup.busy;
  }
  const cloud = store.computer.status;
  if (cloud?.ok === true && cloud.connected === false) return Promise.resolve();
  const s = pickup.status;
  if (!force && s && Date.now() - pickup.at < (s.ok === true ? 120_000 : 60_000)) return Promise.resolve();
  pickup.busy = (async () => {
    try {
      takeStatus(await cmd.workerState());
      while (pickup.again) {
        pickup.again = false;
        takeStatus(await cmd.workerState());
      }
    } finally {
      pickup.busy = null;
      pickup.again = false;
    }
  })();
  return pickup.busy;
}

// The team's web page for this computer's pickup, when it is a secure address.
export function pickupPage(status: Obj | null): string | null {
  const base = str(status?.web_url).replace(/\/+$/, "");
  if (!/^https:\/\/[^/]/.test(base)) return null;
  const org = str(status?.org_slug);
  const inst = str(status?.instance_id);
  return org && inst ? `${base}/o/${encodeURIComponent(org)}/worker/?instance=${encodeURIComponent(inst)}` : `${base}/app/?to=instances`;
}

// ------------------------------------------------------------------ refused claims

// The refusal the session of task #n met when it claimed the task, read
// from its last words with the status's table of refusals. The table is the
// same for every computer, so a session on a host is read with it too.
export function claimRefusal(p: Project, n: number): ClaimRefusal | null {
  const s = sessionOfTask(p, n);
  return s ? refusedClaim(s.said, pickup.status?.refusals) : null;
}

// The project's refused task: its first task whose session's claim was
// refused, whatever the task's state is now.
export function refusedTask(p: Project): { number: number; refusal: ClaimRefusal } | null {
  for (const t of merged(p)?.tasks ?? []) {
    if (typeof t.number !== "number") continue;
    const refusal = claimRefusal(p, t.number);
    if (refusal) return { number: t.number, refusal };
  }
  return null;
}

// ------------------------------------------------------------------ notices

// The notice of a project, whichever computer it is on, or for the Tasks
// page (a local-only project's tab and panel draw none): the status's own warning first,
// else the first refused claim.
export function noticeHtml(project: Project | null, all: Project[]): string {
  const status = warningHtml(project, pickup.status, pickupPage(store.computer.status as Obj | null));
  const here = status || refusedHtml(project ? [project] : all, !project);
  return project ? here : here || infoHtml();
}

// The stop notice of the first refused task among the projects; on the
// Tasks page its title names the task.
function refusedHtml(ps: Project[], named: boolean): string {
  for (const p of ps) {
    const found = refusedTask(p);
    if (!found) continue;
    const { title, fix, code } = found.refusal;
    // The help follows the refusal's code as the status's own notice does.
    const text = { title: named ? `${title} (task #${found.number})` : title, fix };
    const status = { ...pickup.status, ok: true, on: false, ...text, code };
    const page = pickupPage(store.computer.status as Obj | null);
    return warningHtml(named ? null : p, status, page).replace("tk-notice is-warn", "tk-notice is-stop");
  }
  return "";
}

function warningHtml(project: Project | null, s: Obj | null, page: string | null): string {
  const btn = (label: string, act: string, variant: "primary" | "secondary" | "quiet" = "secondary") =>
    button({
      label,
      size: "sm",
      variant,
      disabled: pickup.held.has(act),
      data: { "tk-pick": act, ...(project ? { "tk-proj": project.root } : {}) },
    });
  if (s && s.ok === true && s.on === false && str(s.title)) {
    const code = str(s.code);
    let body = str(s.fix);
    let act = "";
    if (code === "worker_off" || code === "worker_stopped") {
      // Turning it on is this computer's signed opt-in for the project.
      if (s.can_turn_on === true && project) {
        body = "Turn it on here for this project. Agents can claim on their next try; nothing needs a sync.";
        act = btn("Turn on", "turn-on", "primary");
      } else if (page) {
        body =
          "Turn on task pickup for this computer and choose its shared projects on your team's Ondrel page. Agents can claim on their next try; nothing needs a sync.";
        act = btn("Turn on task pickup…", "page", "primary");
      }
    } else if (code === "worker_paused") {
      body = "Resume it here; agents can claim on their next try.";
      act = btn("Resume on this computer", "resume", "primary");
    } else if (code === "worker_budget" && page) {
      body = "Raise the daily budget on your team's Ondrel page, or wait until it resets.";
      act = btn("Change the budget…", "page", "primary");
    }
    return `<div class="tk-notice is-warn" role="status"><strong>${esc(str(s.title))}</strong><p>${esc(body)}</p><div class="tk-btns">${act}${btn("Check again", "check", "quiet")}</div></div>`;
  }
  return "";
}

// This computer's pickup while it is on, for the Tasks page.
function infoHtml(): string {
  const s = pickup.status;
  const page = pickupPage(store.computer.status as Obj | null);
  if (s && s.ok === true && s.on === true) {
    const title = s.auto === true ? "Task pickup was turned on when you connected this computer" : "Task pickup is on for this computer";
    let body = "Agents on this computer may take tasks ";
    if (typeof s.vaults === "number") body += `from ${s.vaults} ${s.vaults === 1 ? "vault" : "vaults"}, `;
    else if (Array.isArray(s.vaults)) body += `from ${s.vaults.length} ${s.vaults.length === 1 ? "vault" : "vaults"}, `;
    if (typeof s.tasks_cap === "number")
      body += `up to ${s.tasks_cap} ${s.tasks_cap === 1 ? "task" : "tasks"} a day${typeof s.tasks_used === "number" ? ` (${s.tasks_used} so far today)` : ""}`;
    else body += "with no daily limit";
    body += ".";
    if (s.auto === true) body += " It covers only your own vaults.";
    body += " You can change or turn it off on your team's Ondrel page.";
    const change = button({ label: "Change…", size: "sm", variant: "secondary", data: { "tk-pick": "page" } });
    return `<div class="tk-notice is-info" role="status"><strong>${esc(title)}</strong><p>${esc(body)}</p>${page ? `<div class="tk-btns">${change}</div>` : ""}</div>`;
  }
  return "";
}

// The turn-on question, drawn where its "Turn on" was: on the Tasks page
// (`shown` null), in that project's tab or its session panel.
export function dialogHtml(shown: Project | null = null): string {
  const d = pickup.dialog;
  if (!d || (shown && shown.root !== d.project.root)) return "";
  const names = (Array.isArray(d.plan.vaults) ? (d.plan.vaults as Obj[]) : []).map((v) => str(v.name).trim()).filter(Boolean);
  const vaultLine = names.length ? `${names.length === 1 ? "Vault" : "Vaults"}: ${names.join(", ")}.` : "";
  return (
    `<div class="tk-dialog" role="dialog" aria-modal="true" aria-label="Turn on task pickup"><p><strong>Let agents on this computer pick up tasks for this project?</strong></p>` +
    `<p>Agents can then claim this project's tasks on their next try. You can turn it off on your team's Ondrel page.</p>` +
    (vaultLine ? `<p class="tk-vaults">${esc(vaultLine)}</p>` : "") +
    `<div class="tk-btns">${button({ label: "Turn on", variant: "primary", size: "sm", disabled: pickup.held.has("confirm"), data: { "tk-pick": "confirm" } })}${button({ label: "Cancel", size: "sm", data: { "tk-pick": "cancel" } })}</div></div>`
  );
}

const STAYED_OFF =
  "Task pickup stayed off because Ondrel could not turn it on. Try again in a moment, or turn it on on your team's Ondrel page.";

// "Resume on this computer" and the question's "Turn on" stay disabled while
// their call runs, through every redraw of the markup they are drawn in.
export async function pickupButton(act: string, project: Project | null, el: HTMLButtonElement | null): Promise<void> {
  const held = act === "resume" || act === "confirm";
  if (held) {
    if (pickup.held.has(act)) return;
    pickup.held.add(act);
    if (el) el.disabled = true;
  }
  try {
    await runButton(act, project);
  } finally {
    if (held) pickup.held.delete(act);
  }
  if (el && held) el.disabled = false;
  redraw();
}

async function runButton(act: string, project: Project | null): Promise<void> {
  if (act === "resume") {
    const a = await cmd.workerResume();
    if (a.ok !== true) toast(errorSentence("Could not resume task pickup", str(a.error)), { error: true });
  } else if (act === "page") {
    const page = pickupPage(store.computer.status as Obj | null);
    if (page) await cmd.openUrl(page).catch((e) => toast(errorSentence("Could not open Ondrel in the browser", e), { error: true }));
  } else if (act === "turn-on" && project) {
    const plan = await cmd.workerTurnOnPlan(project.root);
    if (plan.ok !== true || !Array.isArray(plan.ids) || !plan.ids.length) toast(str(plan.error) || STAYED_OFF, { error: true });
    else pickup.dialog = { project, plan };
  } else if (act === "cancel") {
    pickup.dialog = null;
  } else if (act === "confirm" && pickup.dialog) {
    const { project: p, plan } = pickup.dialog;
    const ids = Array.isArray(plan.ids) ? plan.ids.filter((v): v is string => typeof v === "string") : [];
    const prev = typeof plan.prev_optin_id === "string" ? plan.prev_optin_id : null;
    const a = await cmd.workerTurnOnSigned(p.root, ids, plan.daily_budget ?? null, prev);
    if (a.ok === true) toast(`Task pickup is on for ${p.name}.`);
    else toast(str(a.error) || STAYED_OFF, { error: true });
    pickup.dialog = null;
    void loadCloud(p, true);
  }
  redraw();
  await readPickup(true);
}

// ------------------------------------------------------------------ the runner

export const PICKED_KEY = "cloud.pickup.started";

export function pickedTasks(): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(PICKED_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string").slice(-500) : [];
  } catch {
    return [];
  }
}
function savePicked(v: string[]): void {
  try {
    localStorage.setItem(PICKED_KEY, JSON.stringify(v.slice(-500)));
  } catch {
    // Failed writes are ignored.
  }
}

// Whether the team stop is in force; the team stop's own controller sets the
// test. Until it does, the stop cannot be known and counts as in force, so
// the runner starts nothing.
let teamStopped: () => boolean = () => true;
export function setTeamStopTest(fn: () => boolean): void {
  teamStopped = fn;
}

// What the last picked session's agent is doing when the runner waits for
// it: its terminal running with no word of its agent yet ("running") is
// still its start.
const BUSY_STATES = new Set(["starting", "running", "working", "permission", "input", "limited"]);

export async function runPickup(projects: () => Project[]): Promise<void> {
  if (pickup.running || !connected()) return;
  if (pickup.lastStarted) {
    const s = sessionLifecycle.live().find((x) => x.id === pickup.lastStarted);
    if (s && BUSY_STATES.has(s.activity)) return;
  }
  pickup.running = true;
  try {
    // The shared projects on this computer, while its pickup lets agents claim.
    const mayRun = () => runnerMayRun(pickup.status, teamStopped());
    const shared = projects().filter((p) => !p.host && !localOnly(p) && projectStatus(p)?.project?.shared === true);
    if (!shared.length || !mayRun()) return;
    await Promise.all([readPickup(), ...shared.map((p) => loadCloud(p))]);
    if (!mayRun()) return;
    const picked = new Set(pickedTasks());
    const cands: Candidate[] = [];
    for (const p of shared) {
      const vault = projectStatus(p)?.project?.vault;
      const list = store.cloud.get(p.root)?.list;
      if (typeof vault !== "string" || !vault || !list?.ok || list.stale || refusedTask(p)) continue;
      for (const t of merged(p)?.tasks ?? []) {
        if (t.kind !== "cloud") continue;
        const key = `${vault}#${t.number}`;
        if (isCandidate(t, { picked, key, hasSession: !!sessionOfTask(p, t.number), now: Date.now() }))
          cands.push({ project: p.root, vault, task: t });
      }
    }
    const c = chooseCandidate(cands);
    if (!c) return;
    const p = shared.find((x) => x.root === c.project)!;
    const n = c.task.number as number;
    savePicked([...pickedTasks(), `${c.vault}#${n}`]);
    // Told only once the start is known: a refused start is a failure.
    // Started as an agent starts one: nobody at the window asked for it, so
    // a start that needs the person's answer is refused, not asked about.
    const r = await startOnTask(p, n, {
      background: true,
      untilRunning: true,
      record: { automation: "pickup" },
      ...(typeof c.task.role === "string" && c.task.role ? { role: c.task.role } : {}),
    });
    if (r.id) {
      pickup.lastStarted = r.id;
      toast(`Task pickup started a session on task #${n} in ${p.name}.`);
    } else
      toast(errorSentence(`Task pickup could not start a session on task #${n} in ${p.name}`, r.why ?? r.error ?? ""), { error: true });
  } finally {
    pickup.running = false;
  }
}

// ------------------------------------------------------------------ queued actions

export function onRetry(payload: Obj, projects: Project[]): Project {
  const host = typeof payload.host === "string" ? payload.host : null;
  const p = projects.find((x) => taskPlace(x).cwd === payload.cwd && (x.host ?? null) === host) ?? {
    root: str(payload.cwd),
    name: str(payload.cwd),
    host,
  };
  toast(retryOutcome(payload), { error: payload.ok !== true });
  const list = [...(store.queuedResults.get(p.root) ?? []), payload].slice(-20);
  store.queuedResults.set(p.root, list);
  return p;
}
