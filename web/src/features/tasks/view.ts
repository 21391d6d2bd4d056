// The Tasks page's state and what its cards do, shared with each project's
// Tasks tab and the session panel: the projects, the listed tasks, the
// events of cards and forms, opening a task. The page's own drawing is in
// page_view.ts, loaded when the page first opens.
import { nav, navigate } from "../../app/frame";
import { ws } from "../../app/state";
import { toast } from "../../ui/toast";
import { addProject } from "../project/view";
import { sessionLifecycle } from "../sessions/view";
import {
  askTaskDraft,
  bringFlow,
  bump,
  changePriority,
  commitLabels,
  form,
  openTaskRequest,
  sendAction,
  sessionOfTask,
  shownTask,
  startFailureText,
  startOnTask,
} from "./cards";
import { isHighPriority, stageOf, type MergedTask, type Stage } from "./logic";
import { pickupButton } from "./pickup";
import { askOrchestrator, projectDraft } from "./ask";
import { fitChars } from "../../core/text";
import { checkDraft, openProposal, proposal, sendProposal, showFieldError, TITLE_MAX } from "./propose";
import {
  capsFresh,
  connected,
  loadBoth,
  loadCloud,
  loadLocal,
  localOnly,
  merged,
  offers,
  projectOfRecord,
  projectState,
  readTask,
  store,
  taskKey,
  type Project,
} from "./store";

export const page = { stage: "open" as Stage, opened: null as string | null, drawn: "" };

export function projects(): Project[] {
  return (ws.state.projects as Array<Record<string, unknown>>).flatMap((p) => projectOfRecord(p) ?? []);
}

// The project with the longest root that is the folder or holds it, else
// the folder itself as a project of its own.
export function projectHolding(folder: string): Project {
  const inside = (p: Project) => folder === p.root || folder.startsWith(p.root.endsWith("/") ? p.root : `${p.root}/`);
  const holder = projects()
    .filter(inside)
    .sort((a, b) => b.root.length - a.root.length)[0];
  return holder ?? { root: folder, name: folder.split("/").filter(Boolean).pop() || folder, host: null };
}

// A project named by its folder, its name, or a session working in it.
export function resolveProject(arg: string): Project | null {
  const ps = projects();
  const a = arg.trim();
  if (!a) return null;
  if (a.startsWith("/")) return ps.find((p) => p.root === a.replace(/\/+$/, "")) ?? null;
  const byName = ps.find((p) => p.name === a);
  if (byName) return byName;
  const s = sessionLifecycle.live().find((x) => x.name === a || x.id === a);
  return s ? (ps.find((p) => s.cwd === p.root || s.cwd.startsWith(`${p.root}/`)) ?? null) : null;
}

interface Listed {
  p: Project;
  t: MergedTask;
}

export function listedTasks(ps: Project[]): Listed[] {
  const out: Listed[] = [];
  for (const p of ps) {
    const m = merged(p);
    if (m?.ok) for (const t of m.tasks) out.push({ p, t: shownTask(p, t) });
  }
  return out;
}

export function stageCounts(items: Listed[]): Record<Stage, number> {
  const c: Record<Stage, number> = { open: 0, work: 0, review: 0, accepted: 0, done: 0 };
  for (const { t } of items) {
    const s = stageOf(t);
    if (s) c[s]++;
  }
  return c;
}

// Entering the page reads the local lists it needs, within their own limits;
// the cloud state follows the project list's own loads.
export function refreshPage(): void {
  const fresh = capsFresh();
  for (const p of projects()) void fresh.then(() => loadLocal(p, false));
}

// The view the last event came from: the Tasks page or a project's tab.
let host: HTMLElement | null = null;

// ------------------------------------------------------------------ finding a card's task

export function findTask(key: string): Listed | null {
  for (const p of projects()) {
    if (!key.startsWith(`${p.root}#`)) continue;
    const n = Number(key.slice(p.root.length + 1));
    const t = merged(p)?.tasks.find((x) => x.number === n);
    if (t) return { p, t: shownTask(p, t) };
  }
  return null;
}

export function openCard(p: Project, t: MergedTask): void {
  const key = taskKey(p.root, t.number);
  page.opened = page.opened === key ? null : key;
  if (page.opened && t.kind === "cloud" && t.number > 0 && merged(p)) void readTask(p, t.number);
  bump();
}

// A project view that opens with one of its shared tasks open reads that
// task's details again.
export function readOpenedTaskOf(p: Project): void {
  const key = page.opened;
  if (!key?.startsWith(`${p.root}#`)) return;
  const n = Number(key.slice(p.root.length + 1));
  const t = merged(p)?.tasks.find((x) => x.number === n);
  if (t?.kind === "cloud" && t.number > 0) void readTask(p, t.number);
}

// ------------------------------------------------------------------ events

async function act(what: string, key: string, el: HTMLElement): Promise<void> {
  const f = findTask(key);
  if (!f) return;
  const { p, t } = f;
  // While an action on the task is pending its buttons do nothing; a click
  // is told why.
  if (store.pending.has(key) && what !== "back") {
    toast("An action on this task is still pending.", { error: true });
    return;
  }
  if (what === "ask") {
    askOrchestrator(askTaskDraft(p, t), true);
    return;
  }
  if (t.kind === "local" && t.number < 0 && what !== "bring") {
    toast(`Local task #${t.no}: bring it into the vault first.`, { error: true });
    return;
  }
  switch (what) {
    case "bring":
      await bringFlow(p, t);
      return;
    case "accept":
      await sendAction(p, t, "accept", null);
      return;
    case "decline":
    case "stop":
      form.key = key;
      form.verb = what;
      form.reason = "";
      // The field takes the focus once the redraw has put it in place.
      form.focusReason = true;
      bump();
      return;
    case "decline-send":
    case "stop-send": {
      const reason = (host?.querySelector<HTMLInputElement>(`[data-tk-reason]`)?.value ?? "").trim();
      await sendAction(p, t, what === "stop-send" ? "stop" : "decline", reason || null);
      return;
    }
    case "back":
      form.key = null;
      form.verb = "";
      form.reason = "";
      bump();
      return;
    case "pull-request":
      await openTaskRequest(p, t);
      return;
    case "open-session": {
      const s = sessionOfTask(p, t.number);
      if (s) sessionLifecycle.open(s.id);
      return;
    }
    case "start":
    case "take-over": {
      (el as HTMLButtonElement).disabled = true;
      const v = t.verification as Record<string, unknown> | undefined;
      const r = await startOnTask(p, t.number, {
        untilRunning: true,
        ...(what === "take-over" ? { takeOver: typeof v?.reason === "string" ? v.reason : null } : {}),
      });
      if (r.error) toast(startFailureText(r), { error: true });
      bump();
      return;
    }
  }
}

function onClick(ev: MouseEvent): void {
  host = ev.currentTarget as HTMLElement;
  const target = ev.target as HTMLElement;
  const stage = target.closest<HTMLElement>("#tk-stages [data-id]");
  if (stage) {
    const chosen = stage.dataset.id as Stage;
    if (chosen === page.stage) return;
    page.stage = chosen;
    // A new choice asks again every project that has a list to show; an
    // entry loading now or loaded within 15 s is left.
    if (connected())
      for (const p of projects()) {
        const c = store.cloud.get(p.root);
        if (c && !c.busy && !localOnly(p) && merged(p)?.ok === true && Date.now() - c.at >= 15_000) void loadCloud(p, true);
      }
    bump();
    return;
  }
  const open = target.closest<HTMLElement>("[data-tk-open]");
  if (open) {
    const f = findTask(open.dataset.tkOpen!);
    if (f) openCard(f.p, f.t);
    return;
  }
  const a = target.closest<HTMLElement>("[data-tk-act]");
  if (a) {
    void act(a.dataset.tkAct!, a.dataset.tkKey!, a);
    return;
  }
  const retry = target.closest<HTMLElement>("[data-tk-retry]");
  if (retry) {
    const p = projects().find((x) => x.root === retry.dataset.tkRetry);
    if (!p) return;
    if (projectState(p) === "unknown") void loadBoth(p, true);
    else if (localOnly(p)) void loadLocal(p, true);
    else void loadCloud(p, true);
    return;
  }
  if (target.closest("[data-tk-add-project]")) {
    void addProject({ open: true });
    return;
  }
  const pick = target.closest<HTMLButtonElement>("[data-tk-pick]");
  if (pick) {
    const p = projects().find((x) => x.root === pick.dataset.tkProj) ?? null;
    void pickupButton(pick.dataset.tkPick!, p, pick);
    return;
  }
  const propose = target.closest<HTMLElement>("[data-tk-propose]");
  if (propose) {
    const wanted = propose.dataset.tkPropose;
    const first = projects().find((p) => offers(p, "propose") === true && (wanted === "1" || p.root === wanted));
    if (!first) return;
    openProposal(first.root);
    bump();
    return;
  }
  const ask = target.closest<HTMLElement>("[data-tk-ask]");
  if (ask) {
    const p = projects().find((x) => x.root === ask.dataset.tkAsk);
    askOrchestrator(p ? projectDraft(p) : "", true);
    return;
  }
  const openProject = target.closest<HTMLElement>("[data-tk-project]");
  if (openProject) {
    const root = openProject.dataset.tkProject!;
    // A draft being edited stays as it is.
    if (openProject.dataset.tkThen === "propose" && !proposal.draft) openProposal(root);
    const goto = openProject.dataset.tkGoto;
    if (goto) {
      page.opened = goto;
      const f = findTask(goto);
      if (f && f.t.kind === "cloud" && f.t.number > 0) void readTask(f.p, f.t.number);
    }
    nav.project = root;
    nav.projectTab = "tasks";
    navigate("project");
    return;
  }
  const fa = target.closest<HTMLElement>("[data-tk-form-act]");
  if (fa && proposal.draft) {
    if (fa.dataset.tkFormAct === "cancel") {
      proposal.draft = null;
      bump();
      return;
    }
    const p = projects().find((x) => x.root === proposal.draft!.project);
    if (p) void sendProposal(p, bump, (field) => host?.querySelector<HTMLInputElement>(`[data-tk-form="${field}"]`)?.focus());
  }
}

function onInput(ev: Event): void {
  host = ev.currentTarget as HTMLElement;
  const el = ev.target as HTMLInputElement;
  // What is typed in a reason or labels field outlives the redraws.
  if (el.dataset.tkReason) form.reason = el.value;
  const labelsKey = el.dataset.tkLabels;
  if (labelsKey) form.draftLabels.set(labelsKey, { text: el.value, error: form.draftLabels.get(labelsKey)?.error ?? "" });
  const field = el.dataset.tkForm;
  if (!field || !proposal.draft) return;
  if (field === "title" && [...el.value].length > TITLE_MAX) {
    const fit = fitChars(el.value, el.selectionStart ?? el.value.length, TITLE_MAX);
    el.value = fit.value;
    el.setSelectionRange(fit.caret, fit.caret);
  }
  const d = proposal.draft as unknown as Record<string, unknown>;
  d[field] = el.value;
  // A field in error is checked again with every change typed in it.
  const e = proposal.draft.errors;
  if ((field === "title" || field === "acceptance") && e[field]) {
    const now = checkDraft(proposal.draft)[field];
    if (now) e[field] = now;
    else delete e[field];
    showFieldError(el, field, now);
  }
  if (field === "project") bump();
}

function onChange(ev: Event): void {
  host = ev.currentTarget as HTMLElement;
  const el = ev.target as HTMLSelectElement;
  const key = el.dataset.tkPrio;
  if (key) {
    const f = findTask(key);
    if (!f) return;
    const own = isHighPriority(f.t) ? "high" : "normal";
    // A refused change puts the task's own priority back in the choice (a
    // redraw that comes out the same leaves the field as it is).
    void changePriority(f.p, f.t, el.value, null).then((r) => {
      if (!r.ok) el.value = own;
    });
  }
}

function onKey(ev: KeyboardEvent): void {
  host = ev.currentTarget as HTMLElement;
  const el = ev.target as HTMLInputElement;
  if (el.dataset.tkReason) {
    if (ev.key === "Enter") void act(form.verb === "stop" ? "stop-send" : "decline-send", el.dataset.tkReason, el);
    else if (ev.key === "Escape") void act("back", el.dataset.tkReason, el);
    return;
  }
  const key = el.dataset.tkLabels;
  if (key) {
    const f = findTask(key);
    if (!f) return;
    if (ev.key === "Enter") commitLabels(f.p, f.t, el.value);
    else if (ev.key === "Escape") {
      form.draftLabels.delete(key);
      // A view whose markup comes out the same is not drawn again: the
      // field itself gets the task's labels back.
      el.value = Array.isArray(f.t.labels) ? (f.t.labels as string[]).join(", ") : "";
      bump();
    }
  }
}

function onBlur(ev: FocusEvent): void {
  host = ev.currentTarget as HTMLElement;
  const el = ev.target as HTMLInputElement;
  const key = el.dataset?.tkLabels;
  if (!key) return;
  const f = findTask(key);
  if (!f) return;
  const own = Array.isArray(f.t.labels) ? (f.t.labels as string[]).join(", ") : "";
  if (el.value === own) {
    form.draftLabels.delete(key);
    return;
  }
  const value = el.value;
  // Committing redraws the card: while a press that took the focus away is
  // still down, wait for its release (at most 500 ms) so that its click lands.
  if (!pointerDown) {
    commitLabels(f.p, f.t, value);
    return;
  }
  let done = false;
  const commit = () => {
    if (done) return;
    done = true;
    document.removeEventListener("pointerup", later, true);
    document.removeEventListener("pointercancel", later, true);
    commitLabels(f.p, f.t, value);
  };
  // The click comes after the release, in the same turn: commit after it.
  const later = () => setTimeout(commit, 0);
  document.addEventListener("pointerup", later, { capture: true, once: true });
  document.addEventListener("pointercancel", later, { capture: true, once: true });
  setTimeout(commit, 500);
}

// Whether a pointer press is under way (the labels field waits for its end).
let pointerDown = false;
let pointerWatched = false;
function watchPointer(): void {
  if (pointerWatched) return;
  pointerWatched = true;
  document.addEventListener("pointerdown", () => (pointerDown = true), true);
  const up = () => (pointerDown = false);
  document.addEventListener("pointerup", up, true);
  document.addEventListener("pointercancel", up, true);
}

// Redrawing a view's markup keeps the field being typed in: the proposal
// form's, a reason's or a task's labels, with the caret where it was. A
// reason form just opened takes the focus.
export function redrawKeepingFocus(section: HTMLElement, markup: string): void {
  const el = document.activeElement as HTMLInputElement | null;
  const inside = !!el && section.contains(el);
  const d = inside ? el!.dataset : null;
  const selector = d?.tkForm
    ? `[data-tk-form="${d.tkForm}"]`
    : d?.tkReason
      ? `[data-tk-reason="${CSS.escape(d.tkReason)}"]`
      : d?.tkLabels
        ? `[data-tk-labels="${CSS.escape(d.tkLabels)}"]`
        : null;
  const caret = selector && typeof el!.selectionStart === "number" ? [el!.selectionStart, el!.selectionEnd ?? el!.selectionStart] : null;
  section.innerHTML = markup;
  const again = selector ? section.querySelector<HTMLInputElement>(selector) : null;
  if (again) {
    again.focus();
    if (caret) again.setSelectionRange(caret[0]!, caret[1]!);
  }
  if (form.focusReason) {
    const reason = section.querySelector<HTMLInputElement>("[data-tk-reason]");
    if (reason) {
      form.focusReason = false;
      reason.focus();
    }
  }
}

// The Tasks page and each project's Tasks tab take the same events.
export function wireTasks(s: HTMLElement): void {
  s.addEventListener("click", onClick);
  s.addEventListener("input", onInput);
  s.addEventListener("change", onChange);
  s.addEventListener("keydown", onKey);
  s.addEventListener("focusout", onBlur);
  watchPointer();
}

// ------------------------------------------------------------------ opening a task from a message

let go: () => void = () => undefined;
export function setNavigate(fn: () => void): void {
  go = fn;
}

// Opens the Tasks page at one task of a project (the Tasks page alone when
// the list does not hold it).
export function openTaskAt(root: string, n: number): void {
  const f = listedTasks(projects()).find((x) => x.p.root === root && (x.t.number === n || x.t.no === n));
  if (f) {
    page.stage = stageOf(f.t) ?? "open";
    page.opened = taskKey(f.p.root, f.t.number);
    if (f.t.kind === "cloud" && f.t.number > 0) void readTask(f.p, f.t.number);
  }
  go();
  bump();
}

// A message's task is found by its project (when the message names one),
// its kind and its number.
export async function openTaskFromMessage(
  n: number,
  action: string,
  where: { kind: "cloud" | "local"; project: string | null } = { kind: "cloud", project: null },
): Promise<void> {
  const find = () => {
    const trim = (r: string) => r.replace(/\/+$/, "");
    const inProject = (p: Project) => !where.project || trim(p.root) === trim(where.project);
    const all = listedTasks(projects().filter(inProject));
    return (
      all.find((x) => (where.kind === "cloud" ? x.t.kind === "cloud" && x.t.number === n : x.t.kind === "local" && x.t.no === n)) ?? null
    );
  };
  const f = find();
  if (!f) {
    for (const p of projects()) void loadBoth(p, true);
    toast(`Task #${n} is not in the task list yet. Look for it on the Tasks page.`, { error: true });
    return;
  }
  const { p, t } = f;
  const key = taskKey(p.root, t.number);
  const show = () => {
    page.stage = stageOf(t) ?? "open";
    page.opened = key;
    if (t.kind === "cloud" && t.number > 0) void readTask(p, t.number);
    go();
    bump();
  };
  const decide = offers(p, "decide") === true;
  if (t.kind === "local" && t.number < 0 && (action === "accept" || action === "decline")) {
    toast(`Local task #${t.no}: bring it into the vault first.`, { error: true });
    return;
  }
  if (action === "claim") {
    const r = await startOnTask(p, t.number, { untilRunning: true });
    if (r.error) toast(startFailureText(r), { error: true });
  } else if (action === "verify") {
    const r = await startOnTask(p, t.number, { role: "code_reviewer", untilRunning: true });
    if (r.error) toast(startFailureText(r), { error: true });
  } else if (action === "accept" && decide) await sendAction(p, t, "accept", null);
  else if (action === "decline" && decide) {
    // The form opens empty, whatever was typed for another task.
    form.key = key;
    form.verb = "decline";
    form.reason = "";
    form.focusReason = true;
    show();
  } else show();
}
