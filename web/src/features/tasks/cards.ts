// Task cards: the closed line, the opened details with their rows and the
// action area, and the actions themselves (accept, decline, stop, priority
// and labels, starting a session, bringing a local task into the vault).
// Every text from the tool (titles, goals, names, labels, reasons, errors)
// goes through escaping; none becomes markup or a link.
import { appInfo } from "../../app/frame";
import type { SpawnExtras } from "../../core/commands";
import { isPlainSentence, rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { ACCOUNT_CHANGED, accountEpoch } from "../account_scope/scope";
import { button } from "../../ui/components";
import { ask, toast } from "../../ui/toast";
import { openRequestSheet, requestButtonLabel } from "../git/index";
import { rolesLoad } from "../roles/commands";
import { findRole } from "../roles/editor-logic";
import { sessionLifecycle, waitingQuestion } from "../sessions/view";
import * as cmd from "./commands";
import { changeLock } from "./lock";
import {
  type BringAnswer,
  bringOutcome,
  bringQuestion,
  firstPrompt,
  reviewPrompt,
  isHighPriority,
  isProposedHere,
  isRateLimited,
  namesTask,
  overlayRead,
  readLabels,
  refersToSession,
  requestTaskOf,
  reviewVerdict,
  sessionEnded,
  stateLabel,
  stateLine,
  taskSessionName,
  type ClaimRefusal,
  type MergedTask,
  type Obj,
} from "./logic";
import {
  listStale,
  loadBoth,
  loadCaps,
  loadCloud,
  reloadAfterChange,
  localOnly,
  merged,
  offers,
  priorityWay,
  projectStatus,
  proposedHere,
  readOf,
  readTask,
  instanceOf,
  sessionAgents,
  store,
  tagOf,
  taskKey,
  taskPlace,
  type Project,
} from "./store";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const home = () => appInfo.home ?? "";

export function tildeFolder(folder: string, homeDir = home()): string {
  return homeDir && (folder === homeDir || folder.startsWith(`${homeDir}/`)) ? `~${folder.slice(homeDir.length)}` : folder;
}

// ------------------------------------------------------------------ sessions of a task

// The session of a task: the first of this app's sessions in the project
// whose name begins with "#<n>". With `running`, one that has ended does not
// count (a new session may start on the task then).
export function sessionOfTask(
  p: Project,
  n: number,
  o: { running?: boolean } = {},
): { id: string; name: string; state: string; said: string } | null {
  if (n <= 0) return null;
  for (const s of sessionLifecycle.live()) {
    const rec = sessionLifecycle.record(s.id);
    if (rec?.queen === true) continue;
    if (o.running && sessionEnded(s)) continue;
    if (s.cwd === p.root && namesTask(s.name, n)) return s;
  }
  return null;
}

// The questions that sessions working on the task wait on: the task's own
// session first, then those its workers name, each once.
function sessionsWaiting(p: Project, t: MergedTask): Array<{ name: string; asks: string }> {
  if (t.number <= 0) return [];
  const own = sessionOfTask(p, t.number);
  const instance = instanceOf(p);
  const working = sessionLifecycle
    .live()
    .filter(
      (s) =>
        s.id === own?.id ||
        (sessionLifecycle.record(s.id)?.queen !== true && refersToSession(t, { id: s.id, agents: sessionAgents(s.id), instance })),
    );
  working.sort((a, b) => Number(b.id === own?.id) - Number(a.id === own?.id));
  return working.flatMap((s) => {
    const asks = waitingQuestion(s.id);
    return asks ? [{ name: s.name, asks }] : [];
  });
}

// ------------------------------------------------------------------ the shown record

export function shownTask(p: Project, t: MergedTask): MergedTask {
  if (t.kind !== "cloud") return t;
  const r = readOf(p, t.number)?.read;
  const task = r && r.ok === true && r.task && typeof r.task === "object" ? (r.task as Obj) : null;
  return overlayRead(t, task) as MergedTask;
}

export function isMine(p: Project, t: MergedTask): boolean {
  if (t.kind !== "cloud") return t.created_by_own === true;
  const vault = projectStatus(p)?.project?.vault;
  if (typeof vault === "string" && isProposedHere(proposedHere(), vault, t.number, tagOf(p))) return true;
  return t.origin === "person" && t.created_by_own === true;
}

// ------------------------------------------------------------------ drawing

const chipHtml = (text: string, cls = "", title = "") =>
  `<span class="tk-chip ${cls}"${title ? ` title="${esc(title)}"` : ""}>${esc(text)}</span>`;

const KIND_TIP = {
  local: "Local: only this computer's Ondrel keeps this task. Your team and agents on other computers do not see it.",
  cloud: "Shared: your team's Ondrel keeps this task. Your team and agents on every connected computer see it.",
};

function ago(v: unknown): string {
  const t = typeof v === "string" ? Date.parse(v) : typeof v === "number" ? (v < 1e12 ? v * 1000 : v) : NaN;
  if (Number.isNaN(t)) return "";
  const s = Math.max(0, Math.round((Date.now() - t) / 1000));
  const text =
    s < 60 ? `${s}s` : s < 3600 ? `${Math.floor(s / 60)}m` : s < 86400 ? `${Math.floor(s / 3600)}h` : `${Math.floor(s / 86400)}d`;
  return `${text} ago`;
}

// The task's state line, or the pending text while an action on it waits.
export function lineOf(p: Project, t: MergedTask): string {
  const pend = store.pending.get(taskKey(p.root, t.number));
  if (pend) return `${pend.label} · pending`;
  return stateLine(t, { mine: isMine(p, t) });
}

export function cardHtml(p: Project, t0: MergedTask, o: { opened: boolean; withProject: boolean }): string {
  const t = shownTask(p, t0);
  const key = taskKey(p.root, t.number);
  const kind = t.kind === "local" ? "Local" : "Shared";
  const labels = Array.isArray(t.labels) ? (t.labels as unknown[]).filter((l): l is string => typeof l === "string") : [];
  const highP = isHighPriority(t);
  const line = lineOf(p, t);
  const when = ago(t.updated);
  const live = t.state === "claimed" || t.state === "submitted" || store.pending.has(key);
  const spoken = [
    `${kind} task #${t.no}`,
    o.withProject ? p.name : "",
    str(t.title) || "(untitled)",
    highP ? "High priority" : "",
    labels.length ? `Labels ${labels.join(", ")}` : "",
    line,
    when,
  ]
    .filter(Boolean)
    .join(", ");
  const chips =
    chipHtml(kind, "is-kind", KIND_TIP[t.kind]) +
    (highP ? chipHtml("High", "is-high", "Priority") : "") +
    labels
      .slice(0, 3)
      .map((l) => chipHtml(l, "is-label"))
      .join("") +
    (labels.length > 3 ? chipHtml(`+${labels.length - 3}`, "is-label") : "");
  const head =
    `<button type="button" class="tk-card-h" data-tk-open="${esc(key)}" aria-expanded="${o.opened}" aria-label="${esc(spoken)}">` +
    `<span class="tk-no">#${t.no}</span><span class="tk-title">${esc(str(t.title) || "(untitled)")}</span>${chips}` +
    (o.withProject ? `<span class="tk-proj">${esc(p.name)}</span>` : "") +
    `<span class="tk-line">${esc(line)}</span>${when ? `<span class="tk-ago">${esc(when)}</span>` : ""}</button>`;
  return `<article class="tk-card${live ? " is-live" : ""}${o.opened ? " is-open" : ""}" data-tk-key="${esc(key)}">${head}${o.opened ? detailsHtml(p, t) : ""}</article>`;
}

// A time from the tool as the local date; a text that is no time as it came.
function dateText(v: unknown): string {
  const t = typeof v === "string" ? Date.parse(v) : typeof v === "number" ? (v < 1e12 ? v * 1000 : v) : NaN;
  if (Number.isNaN(t)) return str(v);
  return new Date(t).toLocaleDateString();
}

function row(label: string, value: string): string {
  return `<div class="tk-row"><span class="tk-row-l">${esc(label)}</span><span class="tk-row-v">${esc(value)}</span></div>`;
}

const ACTIVE = new Set(["proposed", "open", "claimed", "submitted"]);
const PRIO_WHY: Record<string, [string, string]> = {
  service: ["Ondrel is not reachable, so priority cannot be set now.", "Setting it needs Ondrel, which is not reachable."],
  checking: ["Ondrel has not answered yet; try again in a moment.", "Ondrel has not answered yet."],
};
export function priorityMissingText(short: boolean): string {
  const why = str(store.caps.doc?.priority_why);
  const pair = PRIO_WHY[why] ?? ["Update to Ondrel 3.12.6 or newer to set priority here.", "Update to Ondrel 3.12.6 or newer to set it."];
  return pair[short ? 1 : 0];
}

// Reason forms open in place of the action row, one at a time.
export const form = {
  key: null as string | null,
  verb: "" as "" | "decline" | "stop",
  // The reason typed so far, and whether the field just opened (it takes
  // the focus once drawn).
  reason: "",
  focusReason: false,
  draftLabels: new Map<string, { text: string; error: string }>(),
};

function detailsHtml(p: Project, t: MergedTask): string {
  const key = taskKey(p.root, t.number);
  const parts: string[] = [];
  if (str(t.goal)) parts.push(row("Goal", str(t.goal)));
  if (str(t.acceptance)) parts.push(row("Done when", str(t.acceptance)));
  const mine = isMine(p, t);
  parts.push(
    row(
      "Created by",
      mine
        ? "You"
        : (() => {
            const w = stateLine({ ...t, state: "open" }, { mine: false });
            return w.slice(w.indexOf(" · from ") + 8);
          })(),
    ),
  );
  const holder = t.mine === true ? "this computer" : str(t.claimed_by);
  if (holder) {
    const end = str(t.claim_until);
    // A claim end that reads as no date is shown as it was written.
    const when = new Date(end);
    const until = end ? ` · until ${Number.isNaN(when.getTime()) ? end : when.toLocaleString()}` : "";
    parts.push(row("Held by", holder + until));
  }
  if (str(t.role)) parts.push(row("Role", str(t.role)));
  const result = t.result as Obj | undefined;
  if (result && typeof result === "object") {
    // The tool gives the number of evidence items (a list from older ones).
    const count = typeof result.evidence === "number" ? result.evidence : Array.isArray(result.evidence) ? result.evidence.length : null;
    const ev = count !== null ? ` · ${count} evidence` : "";
    parts.push(
      row("Result", `${t.state === "failed" ? "Failed" : "Submitted"}${str(result.summary) ? ` · ${str(result.summary)}` : ""}${ev}`),
    );
  }
  parts.push(priorityHtml(p, t));
  const updates = Array.isArray(t.updates) ? (t.updates as Obj[]).slice(-5) : [];
  if (updates.length)
    parts.push(
      `<div class="tk-row"><span class="tk-row-l">Updates</span><ul class="tk-updates">${updates.map((u) => `<li>${esc(str(u.by))} ${esc(str(u.summary))} ${esc(dateText(u.at))}</li>`).join("")}</ul></div>`,
    );
  for (const w of sessionsWaiting(p, t)) parts.push(row(w.name, w.asks));
  if (t.kind === "cloud" && t.number > 0) {
    const r = readOf(p, t.number);
    if (r?.busy && !r.read) parts.push(`<p class="tk-note">Loading the task…</p>`);
    else if (r?.read && r.read.ok !== true)
      parts.push(
        `<div class="tk-note is-error"><p>Details unknown: Ondrel did not answer.</p>${str(r.read.error) ? `<p>${esc(str(r.read.error))}</p>` : ""}</div>`,
      );
  }
  parts.push(actionsHtml(p, t, key));
  return `<div class="tk-card-b">${parts.join("")}</div>`;
}

function priorityHtml(p: Project, t: MergedTask): string {
  const highP = isHighPriority(t);
  const labels = Array.isArray(t.labels) ? (t.labels as string[]) : [];
  const editable = ACTIVE.has(t.state) && !(t.kind === "local" && t.number < 0);
  // Only an active task that is not a linked project's local one has the editors.
  if (!editable) return "";
  const way = priorityWay(p);
  if (way !== "cli") {
    const missing = store.caps.doc ? ` <span class="tk-note">${esc(priorityMissingText(true))}</span>` : "";
    return row("Priority", `${highP ? "High" : "Normal"}${labels.length ? ` · ${labels.join(", ")}` : ""}`) + missing;
  }
  const key = taskKey(p.root, t.number);
  const pending = store.prioPending.has(key);
  const unconfirmed = store.notConfirmed.has(key);
  const draft = form.draftLabels.get(key);
  const note = pending ? "pending" : unconfirmed ? "not confirmed — look before setting again" : "";
  return (
    `<div class="tk-row tk-prio"><label class="tk-row-l" for="tk-prio-${t.number}">Priority</label>` +
    `<select id="tk-prio-${t.number}" data-tk-prio="${esc(key)}"${pending || unconfirmed ? " disabled" : ""}>` +
    `<option value="high"${highP ? " selected" : ""}>High</option><option value="normal"${highP ? "" : " selected"}>Normal</option></select>` +
    (note ? `<span class="tk-note">${esc(note)}</span>` : "") +
    `</div><div class="tk-row"><label class="tk-row-l" for="tk-labels-${t.number}">Labels</label>` +
    `<input id="tk-labels-${t.number}" class="ui-input" data-tk-labels="${esc(key)}" maxlength="400" placeholder="Labels, separated by commas" value="${esc(draft?.text ?? labels.join(", "))}">` +
    (draft?.error ? `<span class="tk-note is-error" role="alert">${esc(draft.error)}</span>` : "") +
    `</div>`
  );
}

// Buttons other features add to a task's action row (markup, or "" for none):
// the cloud runs stand after the session's button, the change trace after
// "Stop task".
type TaskActions = (p: Project, t: MergedTask) => string;
const extraActions: Record<"session" | "stop", TaskActions[]> = { session: [], stop: [] };
export function addTaskActions(fn: TaskActions, after: "session" | "stop"): void {
  extraActions[after].push(fn);
}
function extraButtons(after: "session" | "stop", p: Project, t: MergedTask): string[] {
  const pending = store.pending.has(taskKey(p.root, t.number));
  return extraActions[after]
    .map((fn) => fn(p, t))
    .filter(Boolean)
    .map((html) => (pending ? html.replace(/<button(?![^>]*\sdisabled)/g, "<button disabled") : html));
}

// What "Ask the Orchestrator" on a card puts into her chat.
export function askTaskDraft(p: Project, t: MergedTask): string {
  return `About ${t.kind === "local" ? "local" : "shared"} task #${t.no} (“${str(t.title) || "untitled"}”) in ${p.name} (${tildeFolder(p.root)}): `;
}

function actionsHtml(p: Project, t: MergedTask, key: string): string {
  const pending = store.pending.has(key);
  // While an action is pending the buttons look and read disabled and do
  // nothing but answer a click with why (a second quick click is told);
  // the buttons other features add are disabled outright.
  const b = (label: string, act: string, variant: "primary" | "secondary" | "quiet" = "secondary") => {
    const html = button({ label, variant, size: "sm", data: { "tk-act": act, "tk-key": key } });
    return pending ? html.replace("<button", '<button aria-disabled="true"') : html;
  };
  if (form.key === key && form.verb) {
    const stop = form.verb === "stop";
    return (
      `<div class="tk-reason"><input class="ui-input" data-tk-reason="${esc(key)}" maxlength="500" placeholder="${stop ? "Why stop it" : "Why not (optional)"}" aria-label="Why?" value="${esc(form.reason)}">` +
      b(stop ? "Stop task" : "Decline", stop ? "stop-send" : "decline-send", "primary") +
      b("Back", "back") +
      `</div>`
    );
  }
  const notes: string[] = [];
  const missing: string[] = [];
  const btns: string[] = [];
  if (t.kind === "local" && t.number < 0) {
    if (t.state === "open") btns.push(b("Bring into vault", "bring", "primary"));
    btns.push(b("Ask the Orchestrator", "ask", "quiet"));
    notes.push(
      t.state === "open"
        ? "Local to this computer; bring it into the vault to work on it there."
        : "Local to this computer; it goes into the vault once it is open (settle it with ondrel tasks … --local).",
    );
    return `<div class="tk-actions">${notes.map((n) => `<p class="tk-note">${esc(n)}</p>`).join("")}<div class="tk-btns">${btns.join("")}</div></div>`;
  }
  const refused = t.state === "open" ? claimRefusalOf(p, t.number) : null;
  const stop = refused
    ? `<div class="tk-notice is-stop" role="status"><strong>${esc(`Its session's claim was refused. ${refused.title}`)}</strong>${refused.fix ? `<p>${esc(refused.fix)}</p>` : ""}</div>`
    : "";
  const verdict = reviewVerdict(t);
  if (verdict) {
    const v = t.verification as Obj;
    notes.push(
      `Review: ${verdict === "accept" ? "Reviewer accepted" : "Reviewer rejected"}${str(v.by) ? ` · by ${str(v.by)}` : ""}${dateText(v.at) ? ` · ${dateText(v.at)}` : ""}${str(v.reason) ? ` · ${str(v.reason)}` : ""}`,
    );
  }
  let primaryUsed = false;
  const main = (label: string, act: string) => {
    const v = primaryUsed ? "secondary" : "primary";
    primaryUsed = true;
    btns.push(b(label, act, v));
  };
  if (t.state === "proposed") {
    const d = offers(p, "decide");
    if (d === true) {
      main("Accept", "accept");
      btns.push(b("Decline", "decline"));
    } else if (d === false) missing.push("Accept or decline");
  }
  const sess = sessionOfTask(p, t.number);
  if (sess) main("Open its session", "open-session");
  else if (t.state === "open" && verdict === "reject") main("Take over", "take-over");
  else if (t.state === "open") main("Start a session", "start");
  else if (t.state === "proposed") btns.push(b("Start a session", "start"));
  btns.push(...extraButtons("session", p, t));
  // The reviewer accepted the work: its request is opened from the folder
  // on this computer, so a project that runs on a host has none.
  if (t.state === "done" && verdict === "accept" && !p.host) main(requestButtonLabel(p.root, bump), "pull-request");
  if (ACTIVE.has(t.state)) {
    const s = offers(p, "stop");
    if (s === true) btns.push(b("Stop task", "stop", "quiet"));
    else if (s === false) missing.push("Stop");
  }
  btns.push(...extraButtons("stop", p, t));
  btns.push(b("Ask the Orchestrator", "ask", "quiet"));
  if (missing.length) notes.push(`${missing.join(", ")}: Needs Ondrel 3.12.6 or newer. The update is in Settings › Ondrel.`);
  return `<div class="tk-actions">${stop}${notes.map((n) => `<p class="tk-note">${esc(n)}</p>`).join("")}<div class="tk-btns">${btns.join("")}</div></div>`;
}

// ------------------------------------------------------------------ actions

const DONE: Record<string, string> = { accept: "Proposal accepted", decline: "Proposal declined", stop: "Task stopped" };

export interface ActOutcome {
  ok: boolean;
  answer: Obj;
  text: string;
}

let onRetryText: (p: Obj) => string = () => "";
export function setRetryText(fn: (p: Obj) => string): void {
  onRetryText = fn;
}
// Whether an open task's session had its claim refused; task pickup knows.
let claimRefusalOf: (p: Project, n: number) => ClaimRefusal | null = () => null;
export function setClaimRefusalHook(fn: (p: Project, n: number) => ClaimRefusal | null): void {
  claimRefusalOf = fn;
}
let onWorkerRefusal: () => void = () => undefined;
export function setWorkerRefusalHook(fn: () => void): void {
  onWorkerRefusal = fn;
}

// Sends accept, decline or stop; the pending mark holds until the list
// confirms it.
export async function sendAction(
  p: Project,
  t: MergedTask,
  what: "accept" | "decline" | "stop",
  reason: string | null,
): Promise<ActOutcome> {
  const key = taskKey(p.root, t.number);
  const say = (text: string, error = false) => {
    toast(text, { error });
    return text;
  };
  // The runner's own refusals answer as a refused action does, with its
  // sentence as the error.
  const refuse = (text: string): ActOutcome => ({ ok: false, answer: { ok: false, error: text }, text: say(text, true) });
  // A linked project's local task is settled only once it is in the vault:
  // its number here is not the shared task's of the same number.
  if (t.kind === "local" && t.number < 0) return refuse(`Local task #${t.no}: bring it into the vault first.`);
  if (store.pending.has(key)) return refuse("An action on this task is still pending.");
  if (what === "stop" && !reason) return refuse("Stopping a task needs a short reason.");
  store.pending.set(key, {
    label: what === "accept" ? "Accepting" : what === "decline" ? "Declining" : "Stopping",
    state: t.state,
    at: Date.now(),
  });
  // Only this task's reason form closes; one open on another card keeps
  // what was typed in it.
  if (form.key === key) {
    form.key = null;
    form.verb = "";
    form.reason = "";
  }
  bump();
  const verb = what === "stop" ? "stop" : "decide";
  const accept = what === "stop" ? null : what === "accept";
  const a = await cmd.taskAct(taskPlace(p), t.no, verb, accept, reason);
  let text: string;
  if (a.ok === true) {
    text = say(str(a.state) && a.state !== t.state ? `#${t.no}: ${DONE[what]}.` : `#${t.no}: sent. Waiting for the computer to confirm.`);
  } else {
    store.pending.delete(key);
    if (a.code === "unsupported") {
      loadCaps(true);
      text = say("Update to Ondrel 3.12.6 or newer to do this here. The update is in Settings › Ondrel.", true);
    } else text = say(`#${t.no}: ${str(a.error) || "Ondrel refused the action."}${str(a.fix) ? ` ${str(a.fix)}` : ""}`, true);
    if (str(a.code).startsWith("worker_")) onWorkerRefusal();
  }
  if (a.earlier && typeof a.earlier === "object") say(onRetryText(a.earlier as Obj));
  void loadBoth(p, true);
  bump();
  return { ok: a.ok === true, answer: a, text };
}

// Changes priority and labels; refusals carry a code.
export async function changePriority(
  p: Project,
  t: MergedTask,
  priority: string,
  labels: string[] | null,
  quiet = false,
): Promise<{ ok: boolean; code?: string; text: string; answer?: Obj }> {
  const key = taskKey(p.root, t.number);
  const fail = (code: string, text: string) => {
    if (!quiet) toast(text, { error: true });
    return { ok: false, code, text };
  };
  if (store.prioPending.has(key)) return fail("pending", "A priority change on this task is still pending.");
  if (store.notConfirmed.has(key))
    return fail("unknown", "The last priority change was not confirmed. Look at the task before setting it again.");
  if (priorityWay(p) !== "cli") return fail("unsupported", priorityMissingText(false));
  const lock = localOnly(p) ? null : changeLock();
  if (lock) return fail("locked", lock);
  store.prioPending.set(key, { priority, labels, at: Date.now() });
  bump();
  const a = await cmd.taskPriority(taskPlace(p), localOnly(p), t.no, priority, labels);
  let out: { ok: boolean; code?: string; text: string; answer?: Obj };
  if (a.ok === true) {
    const text = a.confirmed === true ? `#${t.no}: priority ${priority}.` : `#${t.no}: sent. Waiting for the computer to confirm.`;
    if (!quiet) toast(text);
    out = { ok: true, text, answer: a };
  } else {
    store.prioPending.delete(key);
    const code = str(a.code);
    if (code === "unknown" || code === "unconfirmed") store.notConfirmed.set(key, Date.now());
    let text: string;
    if (code === "unsupported") {
      loadCaps(true);
      text = str(a.error) || priorityMissingText(false);
    } else text = `#${t.no}: ${str(a.error) || "Ondrel refused the priority."}`;
    if (!quiet) toast(text, { error: true });
    out = { ok: false, code, text, answer: a };
  }
  void reloadAfterChange(p);
  bump();
  return out;
}

// Labels typed in a card's field: errors keep the typed text; the task's own
// labels clear the draft without a call.
export function commitLabels(p: Project, t: MergedTask, typed: string): void {
  const key = taskKey(p.root, t.number);
  const r = readLabels(typed);
  if (r.error) {
    form.draftLabels.set(key, { text: typed, error: r.error });
    bump();
    return;
  }
  form.draftLabels.delete(key);
  const own = Array.isArray(t.labels) ? (t.labels as string[]).map((l) => l.toLowerCase()) : [];
  if (own.join(",") === r.labels.join(",")) return bump();
  void changePriority(p, t, str(t.priority) || "normal", r.labels);
}

// ------------------------------------------------------------------ starting a session on a task

const DOUBT = new Set(["rate_limited", "unavailable", "timeout", "offline", "internal", "failed"]);

// A failure's words go into the refusal only when they read as a sentence
// for people.
function sentence(e: string): string {
  const s = e.trim().replace(/[.!]+$/, "");
  return isPlainSentence(s) ? s : "";
}

export interface StartOptions {
  // The new session's id, when the caller chose it.
  id?: string;
  role?: string;
  background?: boolean;
  takeOver?: string | null;
  note?: string;
  // The paths of the files the note mentions, given to an agent over ACP
  // as its first message's files.
  files?: string[];
  // The agent the person chose for it ("claude", "claude-chat", "acp:<id>",
  // "tui:<id>"); Claude Code in a terminal otherwise.
  agent?: string;
  // Fields the new session's record carries besides its own (whose ward or
  // helper it is, when an agent starts it).
  record?: Obj;
  // Answer only once the session's program runs: a refused start is then
  // the error, with its reason in `why` (and the session leaves the list
  // again).
  untilRunning?: boolean;
  // The role and agent once the task's state is known (a submitted task is
  // verified); throws why the start is refused.
  choose?: (submitted: boolean) => { role: string; agent: string; acp: boolean };
}

export interface TaskStarted {
  id?: string;
  error?: string;
  // Why the session itself did not start, once the task let it (a view
  // shows it after "The session did not start").
  why?: string;
  code?: string; // the refusal's code beside `error`
  name?: string;
  role?: string;
  verify?: boolean;
}

// Starts an agent session on the task; answers the session's id or the
// refusal's sentence.
// The role a session on a task takes when none was chosen: a reviewer for a
// submitted task, a developer otherwise, when this computer has that role.
async function usualRole(submitted: boolean): Promise<string | undefined> {
  const id = submitted ? "code_reviewer" : "developer";
  const reg = await rolesLoad().catch(() => null);
  return reg && findRole(reg.roles, id) ? id : undefined;
}

// Why a session cannot start on a task that is neither in the project's
// list nor read: not there, or not readable now.
export function taskNotFound(p: Project, n: number, read: Awaited<ReturnType<typeof readTask>> | null): { error: string; code?: string } {
  const folder = tildeFolder(p.root);
  const list = store.cloud.get(p.root)?.list ?? null;
  const listDoubt = !list || !!list.stale || (!list.ok && (!list.code || DOUBT.has(str(list.code))));
  const readDoubt = !read || !!read.stale || (read.ok !== true && (!read.code || DOUBT.has(str(read.code))));
  if ((read && read.ok !== true && read.code === "not_found") || (!listDoubt && !readDoubt))
    return { error: `No shared task #${n} in ${folder}.` };
  const err = sentence(str(read && read.ok !== true ? read.error : "") || str(list && list.ok !== true ? list.error : ""));
  if (isRateLimited(read) || isRateLimited(list))
    return {
      error: `Shared task #${n} in ${folder} cannot be read now: your team's Ondrel is rate-limiting this computer${err ? ` (${err})` : ""}. Nothing was started; try again in a minute.`,
    };
  return {
    error: `Shared task #${n} in ${folder} cannot be read now${err ? `: ${err}` : ""}. Nothing was started; try again.`,
    code: str(read && read.ok !== true ? read.code : "") || str(list?.code),
  };
}

export async function startOnTask(p: Project, n: number, o: StartOptions = {}): Promise<TaskStarted> {
  const folder = tildeFolder(p.root);
  if (n <= 0) return { error: `Local task #${Math.abs(n)} of ${folder}: bring it into the vault to start a session on it.` };
  const epoch = accountEpoch();
  if (!store.cloud.get(p.root)?.list) await loadCloud(p, !localOnly(p));
  const answered = await readTask(p, n);
  if (epoch !== accountEpoch()) return { error: ACCOUNT_CHANGED };
  // A rejected call is no answer, whatever its text.
  const read = readOf(p, n)?.rejected ? null : answered;
  const inList = merged(p)?.tasks.find((t) => t.number === n) ?? null;
  const readTaskObj = read && read.ok === true && read.task && typeof read.task === "object" ? (read.task as Obj) : null;
  if (!inList && !readTaskObj) return taskNotFound(p, n, read);
  const task: Obj = inList ? (readTaskObj ? overlayRead(inList, readTaskObj) : inList) : { ...readTaskObj!, kind: "cloud", no: n };
  const state = str(task.state);
  // Only a task known to be open, proposed or submitted can be taken; one
  // whose state the tool did not give reads as unknown.
  if (!["open", "proposed", "submitted"].includes(state)) {
    const holder = str(task.claimed_by);
    return {
      error: `Task #${n} is ${stateLabel(state || "unknown").toLowerCase()}${holder ? ` (${holder})` : ""}; a new session cannot take it.`,
    };
  }
  const existing = sessionOfTask(p, n, { running: true });
  if (existing && !o.background) {
    sessionLifecycle.open(existing.id);
    return { id: existing.id };
  }
  let chosen: { role: string; agent: string; acp: boolean } | null = null;
  try {
    chosen = o.choose ? o.choose(state === "submitted") : null;
  } catch (e) {
    return { error: e instanceof Error ? e.message : String(e) };
  }
  const role = chosen?.role ?? o.role ?? (await usualRole(state === "submitted"));
  const kind = task.kind === "local" ? "local" : "cloud";
  // A stale detail is no better than none: the list decides then.
  const maybeStale = (!readTaskObj || !!read?.stale) && listStale(p);
  let prompt =
    state === "submitted"
      ? reviewPrompt({ no: n, task, maybeStale })
      : firstPrompt({ kind, no: n, task, maybeStale, ...(o.takeOver !== undefined ? { takeOver: o.takeOver } : {}) });
  if (o.note?.trim()) prompt += `\n\nFrom the person: ${o.note.trim()}`;
  const id = o.id ?? crypto.randomUUID();
  const a = o.agent ?? "";
  const picked = a.startsWith("acp:")
    ? { agent: a.slice(4), acp: true, stream: false, tui: false }
    : a.startsWith("tui:")
      ? { agent: a.slice(4), acp: false, stream: false, tui: true }
      : { agent: "claude", acp: false, stream: a === "claude-chat", tui: false };
  const rec: Obj = {
    ...o.record,
    id,
    name: taskSessionName(n, str(task.title)),
    kind: "agent",
    agent: chosen?.agent ?? picked.agent,
    cwd: p.root,
    // A project on a host has its task's session there.
    ...(p.host ? { host: p.host, rcwd: taskPlace(p).cwd } : {}),
    task: n,
  };
  // An agent over ACP starts in the app's chat, Claude Code in a terminal
  // or in its own chat; a host's terminal agent is its own.
  if (chosen?.acp || (!chosen && picked.acp)) rec.acp = true;
  else if (chosen || !picked.tui) rec.claudeSessionId = crypto.randomUUID();
  if (!chosen && picked.stream) rec.stream = true;
  if (role) rec.role = role;
  const extras: SpawnExtras = role ? { role } : {};
  const opts = o.files?.length ? { files: o.files } : {};
  // The session a person asked for is shown at once, while it starts.
  const started = o.untilRunning
    ? await new Promise<boolean | { why: string; code: string }>((done) => {
        const told = (why: string | null, code = "") => done(why === null ? true : { why, code });
        if (!sessionLifecycle.startInBackground(rec, prompt, extras, told, opts)) done(false);
        else if (!o.background) sessionLifecycle.open(id);
      })
    : sessionLifecycle.startInBackground(rec, prompt, extras, undefined, opts);
  if (typeof started === "object") {
    const why = started.why.trim().replace(/\s*The session was not started\./g, "");
    return { error: `${str(rec.name)} was not started: ${why}`, why, code: started.code };
  }
  if (!started) return { error: "The session did not start: its record was refused.", why: "its record was refused" };
  if (!o.background && !o.untilRunning) sessionLifecycle.open(id);
  return { id, name: str(rec.name), ...(role ? { role } : {}), verify: state === "submitted" };
}

// What a person sees when a start on a task they asked for fails: the
// task's own refusal, or why the session did not start.
export function startFailureText(r: TaskStarted): string {
  return r.why !== undefined ? `The session did not start: ${r.why}` : (r.error ?? "");
}

// ------------------------------------------------------------------ the task's pull request

export function openTaskRequest(p: Project, t: MergedTask): Promise<void> {
  return openRequestSheet({
    cwd: p.root,
    task: requestTaskOf(t),
    toast,
    changed: () => void reloadAfterChange(p),
  });
}

// ------------------------------------------------------------------ bringing into the vault

export async function bringFlow(p: Project, t: MergedTask): Promise<void> {
  const vault = projectStatus(p)?.project?.vault;
  if (typeof vault !== "string" || !vault) {
    toast("This project is not linked to a vault.", { error: true });
    return;
  }
  const q = bringQuestion(t.no, p.name, vault);
  const yes = await ask({ title: q.title, lines: [q.text], actions: [{ id: "bring", label: "Bring into vault", primary: true }] });
  if (yes !== "bring") return;
  // A rejected call is told as a refusal in its own words.
  const answer: BringAnswer = await cmd
    .taskBring(taskPlace(p), vault)
    .catch((err: unknown) => ({ ok: false as const, error: rawErrorText(err) }));
  const o = bringOutcome(answer, vault);
  toast(o.text, { error: o.error });
  await reloadAfterChange(p);
  bump();
}

// ------------------------------------------------------------------ redraw hook

let redraw: () => void = () => undefined;
export function onCardsChange(fn: () => void): void {
  redraw = fn;
}
export function bump(): void {
  store.version++;
  redraw();
}
