// The companion tool in the page: its version and local status, the
// "Install Ondrel" / "Update Ondrel" buttons with their dialogs and
// progress, the start screen's installation state and the figures of the
// Settings "Connection" row.
import "./view.css";

import { errorCode, errorText, rawErrorText, withStop } from "../../core/errors";
import { esc, label } from "../../core/escape";
import { listen, type Unlisten } from "../../core/ipc";
import { announce } from "../../ui/announce";
import { button, details, progress, setProgress } from "../../ui/components";
import { callout, notice } from "../../ui/notices";
import { ask, showToast } from "../../ui/toast";
import * as commands from "./commands";
import {
  autoStartVerdict,
  backgroundRefusal,
  refusalToast,
  sameOutcome,
  startOnAnswer,
  startOnEvent,
  startOnRejected,
  startRunning,
  statusCache,
  type SetupEvent,
  type SetupJobResult,
  type StartInstall,
  type VersionOutcome,
} from "./install";
import { confirmDialog, installJobId, olderSentence, progressText, type LocalStatus } from "./tool";

type Action = "install" | "update";

export const companion = {
  cache: statusCache(
    () => commands.ondrelLocalStatus(),
    () => Date.now(),
  ),
  version: null as VersionOutcome,
  installing: false,
  skipStartCheck: false,
  start: { phase: "idle" } as StartInstall,
  startShown: false,
};

// Views that show the tool's state register how they redraw.
const redraws: Array<() => void> = [];

export function onCompanionChange(fn: () => void): void {
  redraws.push(fn);
}

// A panel that draws the button (by the name it gives `installButton`) says
// how it redraws and what it does once a click's installation has ended.
interface Panel {
  redraw: () => void;
  then?: () => void;
}
const panels = new Map<string, Panel[]>();
// The panel whose button runs the installation: it redraws with the others.
let clicked: Panel[] = [];

export function onInstallPanel(caller: string, panel: Panel): () => void {
  panels.set(caller, [...(panels.get(caller) ?? []), panel]);
  return () =>
    panels.set(
      caller,
      (panels.get(caller) ?? []).filter((p) => p !== panel),
    );
}

function each(fns: Array<(() => void) | undefined>): void {
  for (const fn of fns) {
    try {
      fn?.();
    } catch (e) {
      console.error("ondrel redraw", e);
    }
  }
}

function changed(): void {
  each([...redraws, ...clicked.map((p) => p.redraw)]);
}

// ------------------------------------------------------------------ version

let versionCall: Promise<void> | null = null;

export function probeVersion(): Promise<void> {
  versionCall ??= commands
    .instanceVersion()
    .then(
      (line): VersionOutcome => ({ ok: true, line: String(line) }),
      // The core words this one for the person; it is shown as it stands.
      (e: unknown): VersionOutcome => ({ ok: false, error: rawErrorText(e) }),
    )
    .then((next) => {
      versionCall = null;
      if (sameOutcome(next, companion.version)) return;
      companion.version = next;
      changed();
    });
  return versionCall;
}

// An answer that needs an action redraws every panel that draws the button.
export function refreshStatus(force = false): Promise<LocalStatus | null> {
  return companion.cache.get(force).then((s) => {
    changed();
    if (companion.cache.action())
      each(
        [...panels.values()]
          .flat()
          .filter((p) => !clicked.includes(p))
          .map((p) => p.redraw),
      );
    return s;
  });
}

// ------------------------------------------------------------------ buttons

// For a panel whose words depend on whether the tool is there: the status is
// asked when none is known or the last one (not "ok") is old; its answer
// redraws the panels.
export function askStatusWhenStale(): void {
  if (companion.cache.wantsCheck(companion.installing)) void refreshStatus();
}

// The installer's notice of a tool older than this app needs.
export function updateNotice(): string {
  return olderSentence(companion.cache.status?.need);
}

// The button of a panel that wants the action; nothing while none is needed
// (or, for a panel that always offers the update, "Update Ondrel" unless the
// tool is missing). A panel that words its button itself gives `label`; the
// click still installs a missing tool. Drawing it before a status is known
// (or a stale one) asks for the status.
export function installButton(caller: string, o: { update?: boolean; install?: boolean; label?: string } = {}): string {
  askStatusWhenStale();
  const action = companion.cache.action() ?? (o.update ? "update" : o.install ? "install" : null);
  if (!action) return "";
  const text = o.label ?? (action === "install" ? "Install Ondrel" : "Update Ondrel");
  return button({
    label: text,
    variant: "primary",
    size: "sm",
    icon: "download",
    loading: companion.installing,
    disabled: companion.installing,
    data: { "qv-install": action, "qv-caller": caller },
  });
}

// Whether this computer has no companion tool, as its last status said.
export function companionMissing(): boolean {
  return companion.cache.status?.state === "missing";
}

// What a panel shows once, in place of everything that needs the tool:
// that it is not installed, what it would show, and the install button.
export function missingCompanionNotice(caller: string, what: string): string {
  return notice({
    tone: "info",
    title: "Ondrel is not installed on this computer.",
    body: what,
    action: `<div class="ondrel-missing-a">${installButton(caller)}</div>`,
  });
}

function failedTitle(action: Action): string {
  return action === "install" ? "Ondrel is not installed" : "Ondrel is not updated";
}

function stoppedCallout(action: Action, say: string, detail: string): string {
  return (
    callout({ tone: "error", title: "Stopped", reason: action === "install" ? "the install" : "the update", body: say }) +
    (detail.trim() ? details({ summary: "What it printed", text: detail }) : "")
  );
}

// The callout for a call that failed without an answer.
function errorCallout(action: Action, e: unknown): string {
  return stoppedCallout(action, `${action === "install" ? "Ondrel was not installed" : "Ondrel was not updated"}. ${errorText(e)}`, "");
}

// ------------------------------------------------------------------ progress dialog

type Outcome = { kind: "answer"; result: SetupJobResult } | { kind: "stopped" } | { kind: "rejected"; error: unknown };

function listenJob(job: string, fn: (p: SetupEvent) => void): Promise<Unlisten | null> {
  return listen("remote-setup", (p) => {
    if (p.job === job) fn(p);
  }).catch(() => null);
}

async function progressDialog(action: Action): Promise<Outcome> {
  const job = installJobId();
  const ctl = new AbortController();
  let firm = false;
  let stopAsked = false;
  const lines = action === "update" ? ["Ondrel restarts once at the end, for a few seconds."] : [];
  const shown = ask({
    title: action === "install" ? "Installing Ondrel" : "Updating Ondrel",
    lines,
    body:
      `<div class="ondrel-prog"><div class="ondrel-prog-l"><span class="ondrel-prog-t">Starting</span><span class="ondrel-prog-v">0%</span></div>` +
      progress({ value: 0, max: 100, label: "Starting" }) +
      `<p class="ondrel-prog-h muted" hidden>Ondrel is in place; the rest finishes on its own.</p></div>`,
    actions: [],
    cancel: "Stop",
    signal: ctl.signal,
  });
  const dlg = [...document.querySelectorAll<HTMLElement>(".ui-dialog")].pop()!;
  const bar = dlg.querySelector<HTMLElement>(".ui-progress")!;
  const text = dlg.querySelector<HTMLElement>(".ondrel-prog-t")!;
  const value = dlg.querySelector<HTMLElement>(".ondrel-prog-v")!;
  const stop = dlg.querySelector<HTMLButtonElement>('[data-action="cancel"]')!;
  const setLabel = (t: string) => {
    text.textContent = t;
    bar.setAttribute("aria-label", t);
  };
  const off = await listenJob(job, (p) => {
    if (p.kind === "firm") {
      firm = true;
      stop.disabled = true;
      stop.title = "Ondrel is in place; the rest finishes on its own.";
      dlg.querySelector<HTMLElement>(".ondrel-prog-h")!.hidden = false;
    } else if (p.kind === "progress") {
      const pr = progressText(Number(p.done), Number(p.total));
      if (!pr) return;
      setProgress(bar, pr.percent);
      value.textContent = `${pr.percent}%`;
      setLabel(pr.label);
    } else if (p.kind === "step" && typeof p.text === "string") {
      setLabel(p.text);
      announce(p.text);
    }
  });
  // Stop before the job is firm cancels it; the answer then ends the flow.
  void shown.then(() => {
    if (ctl.signal.aborted || firm) return;
    stopAsked = true;
    commands.setupCancel(job).catch(() => undefined);
  });
  try {
    const result = await commands.ondrelLocalInstall(job);
    if (result?.ok) void refreshStatus(true);
    return { kind: "answer", result: result ?? {} };
  } catch (e) {
    if (stopAsked && errorCode(e) === "cancelled") return { kind: "stopped" };
    return { kind: "rejected", error: e };
  } finally {
    ctl.abort();
    off?.();
  }
}

// ------------------------------------------------------------------ the flow

// Confirmation, progress and, after a failure, the same dialog with "Try
// again". Answers true when the flow ends as a success. One started from
// the Settings section reads the version again after each attempt, however
// it ended.
export async function installFlow(
  action: Action,
  o: { startCheck?: boolean; fromSettings?: boolean; then?: () => void } = {},
): Promise<boolean> {
  if (companion.installing) return false;
  const status = companion.cache.status ?? { state: action === "install" ? "missing" : "old" };
  const words = confirmDialog(status, action);
  let failure: string | null = null;
  for (;;) {
    const actions = [
      ...(o.startCheck ? [{ id: "without", label: "Start without Ondrel" }] : []),
      { id: "go", label: failure ? "Try again" : words.primary, primary: true },
    ];
    const choice = await ask({
      title: failure ? failedTitle(action) : words.title,
      lines: failure ? [] : words.lines,
      body: failure ?? "",
      actions,
    });
    if (choice === null) return false;
    if (choice === "without") {
      companion.skipStartCheck = true;
      return true;
    }
    // One started elsewhere while this dialog was open is the one.
    if (companion.installing) return false;
    companion.installing = true;
    changed();
    let out: Outcome;
    try {
      out = await progressDialog(action);
    } finally {
      companion.installing = false;
      changed();
    }
    if (o.fromSettings) void probeVersion();
    if (out.kind === "stopped") return false;
    if (out.kind === "answer" && out.result.ok) {
      o.then?.();
      return true;
    }
    if (out.kind === "answer") failure = stoppedCallout(action, String(out.result.say ?? ""), String(out.result.detail ?? ""));
    else failure = errorCallout(action, out.error);
  }
}

// Before a new agent session on this computer: null when it may start,
// otherwise why it did not (the person has been told already, or, for a
// start nobody at the window asked for, the sentence its caller answers).
export async function checkBeforeStart(o: { background?: boolean } = {}): Promise<string | null> {
  if (companion.skipStartCheck) return null;
  const status = await companion.cache.get();
  const action = companion.cache.action();
  if (!status || !action) return null;
  if (o.background) return backgroundRefusal(action);
  if (await installFlow(action, { startCheck: true })) return null;
  const refusal = refusalToast(status, action);
  showToast(
    refusal,
    { label: action === "install" ? "Install Ondrel" : "Update Ondrel", run: () => void installFlow(action) },
    { error: true },
  );
  return refusal;
}

// Clicks on any drawn button; the panel that drew it redraws and runs its
// follow-up afterwards, whatever the outcome.
function wireButtons(): void {
  document.addEventListener("click", (ev) => {
    const b = (ev.target as Element | null)?.closest?.<HTMLElement>("[data-qv-install]");
    if (!b || (b as HTMLButtonElement).disabled || companion.installing) return;
    const action = b.dataset.qvInstall === "update" ? "update" : "install";
    const caller = b.dataset.qvCaller ?? "";
    const panel = panels.get(caller) ?? [];
    clicked = panel;
    installFlow(action, { fromSettings: caller === "settings" })
      .catch((e: unknown) => ask({ title: failedTitle(action), body: errorCallout(action, e), cancel: "Close" }))
      .finally(() => {
        changed();
        if (clicked === panel) clicked = [];
        each(panel.map((p) => p.then));
      });
  });
}

// ------------------------------------------------------------------ start screen

let startJob: string | null = null;
let startStopped = false;

// How the sign-in state is read again once the start screen has installed
// the tool; the sign-in's owner sets it.
let signInCheck: () => Promise<unknown> = () => Promise.resolve();
export function setSignInCheck(fn: () => Promise<unknown>): void {
  signInCheck = fn;
}

// The done state stays until the sign-in state has been read again.
function settleDone(): void {
  const done = companion.start;
  if (done.phase !== "done") return;
  void signInCheck()
    .catch(() => undefined)
    .then(() => {
      if (companion.start === done) setStart({ phase: "idle" });
    });
}

function setStart(s: StartInstall): void {
  companion.start = s;
  changed();
}

const installRuns = (): boolean => companion.installing || companion.start.phase === "running";

export async function startScreenInstall(check: boolean): Promise<void> {
  if (installRuns()) return;
  if (check) {
    const verdict = autoStartVerdict(await companion.cache.get(true));
    // An installation started while the status was being read is the one.
    if (installRuns()) return;
    if (verdict === "skip") return changed();
    if (verdict !== "install") return setStart(verdict.failed);
  }
  const job = installJobId();
  startJob = job;
  startStopped = false;
  companion.installing = true;
  setStart(startRunning());
  const off = await listenJob(job, (p) => setStart(startOnEvent(companion.start, p)));
  try {
    const r = await commands.ondrelLocalInstall(job);
    if (r?.ok) await companion.cache.get(true);
    companion.installing = false;
    setStart(startOnAnswer(r));
    settleDone();
  } catch (e) {
    companion.installing = false;
    setStart(startOnRejected(startStopped, errorCode(e), rawErrorText(e), errorText(e)));
  } finally {
    off?.();
    startJob = null;
  }
}

// The first time the start screen shows its installation part in this run,
// the installation starts by itself, once, after a fresh status check.
export function startScreenShown(): void {
  if (companion.startShown) return;
  companion.startShown = true;
  void startScreenInstall(true);
}

function stopStartInstall(): void {
  if (!startJob || startStopped) return;
  startStopped = true;
  commands.setupCancel(startJob).catch(() => undefined);
  changed();
}

// The installation part of the start screen, shown while the tool is missing
// (or while an installation of the screen runs or has just ended).
export function startScreenMarkup(): string {
  const s = companion.start;
  if (s.phase === "idle" && companion.cache.status?.state !== "missing") return "";
  let inner: string;
  if (s.phase === "running") {
    const bar = progress({ value: s.percent ?? 0, indeterminate: s.percent === null, label: s.step });
    inner =
      `<h2 class="ondrel-start-t">Installing Ondrel</h2>` +
      `<p class="ondrel-start-s">Ondrel Code is installing Ondrel for your user. No terminal and no administrator rights; it takes about a minute.</p>` +
      `<div class="ondrel-prog"><div class="ondrel-prog-l"><span class="ondrel-prog-t">${label(s.step)}</span>${s.percent === null ? "" : `<span class="ondrel-prog-v">${s.percent}%</span>`}</div>${bar}</div>` +
      (s.firm
        ? ""
        : `<div class="ondrel-start-a">${button({ label: "Stop", variant: "quiet", size: "sm", id: "ondrel-start-stop", disabled: startStopped })}</div>`);
  } else if (s.phase === "done") {
    inner =
      `<h2 class="ondrel-start-t">Ondrel is installed</h2>` +
      `<p class="ondrel-start-s">${esc(s.note ? withStop(s.note) + " " : "")}Checking your Ondrel sign-in…</p>` +
      `<div class="ondrel-start-a">${button({ label: "Try again", size: "sm", id: "ondrel-start-again" })}</div>`;
  } else if (s.phase === "failed") {
    inner =
      `<h2 class="ondrel-start-t">${s.placed ? "Ondrel is in place, but not ready" : "Ondrel was not installed"}</h2>` +
      `<p class="ondrel-start-s">${esc(s.say)}</p>` +
      `<div class="ondrel-start-a">${button({ label: "Install Ondrel", variant: "primary", size: "sm", id: "ondrel-start-install" })}${button({ label: "Try again", size: "sm", id: "ondrel-start-again" })}</div>` +
      (s.detail.trim() ? details({ summary: "What it printed", text: s.detail }) : "");
  } else {
    inner = `<div class="ondrel-start-a">${button({ label: "Install Ondrel", variant: "primary", size: "sm", icon: "download", id: "ondrel-start-install" })}</div>`;
  }
  return `<section class="ondrel-start ui-card" aria-live="polite">${inner}</section>`;
}

function wireStartScreen(): void {
  document.addEventListener("click", (ev) => {
    const t = ev.target as Element | null;
    if (!t?.closest) return;
    if (t.closest("#ondrel-start-install")) void startScreenInstall(false);
    else if (t.closest("#ondrel-start-stop")) stopStartInstall();
    else if (t.closest("#ondrel-start-again")) {
      companion.start = { phase: "idle" };
      void refreshStatus(true);
    }
  });
}

// ------------------------------------------------------------------ connection figures

export const channel = { answer: null as unknown, busy: false, endedAt: 0 };

// Asked when the Settings section is drawn, at most every 10 s.
export function refreshChannel(redraw: () => void): void {
  if (channel.busy || Date.now() - channel.endedAt <= 10_000) return;
  channel.busy = true;
  commands
    .ondrelChannel()
    .then(
      (a) => {
        channel.answer = a;
      },
      () => undefined,
    )
    .finally(() => {
      channel.busy = false;
      channel.endedAt = Date.now();
      redraw();
    });
}

export function installCompanionUi(): void {
  wireButtons();
  wireStartScreen();
}
