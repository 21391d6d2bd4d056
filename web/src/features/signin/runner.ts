// The one sign-in runner of this computer's cloud connect, shared by the
// dialog "Connect this computer" and the sign-in screen of Settings ›
// Account: one run of the companion tool at a time, its device code and
// validity, the sign-in page opened once when it is the service's own, and
// what the run's end means. Each view draws the runner's state in its own
// words.
import { toast } from "../../ui/toast";
import { readComputerStatus, store } from "../tasks/store";
import * as cmd from "./commands";
import {
  errorSentence,
  failureTitle,
  nextRun,
  opensByItself,
  outcomeView,
  readLine,
  type Outcome,
  type RunnerView,
  type Where,
} from "./logic";

type Phase = RunnerView["phase"];

export const runner: RunnerView & { run: number; going: boolean; address: string | null } = {
  phase: "idle",
  run: 0,
  // The command has not answered yet.
  going: false,
  // This run reported "connected".
  connected: false,
  code: null,
  failure: null,
  // Another cloud address, for the next sign-in only.
  address: null,
};

const watchers = new Set<() => void>();

export function onSignInChange(fn: () => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

function changed(): void {
  for (const fn of watchers) fn();
}

export function chooseAddress(address: string | null): void {
  runner.address = address;
  changed();
}

function fail(phase: Phase, failure: (where: Where) => { title: string; text: string }): void {
  runner.phase = phase;
  runner.failure = failure;
  changed();
}

function teamName(): string {
  const s = store.computer.status as { workspace?: unknown; org?: unknown } | null;
  const pick = [s?.workspace, s?.org].find((v) => typeof v === "string" && v.trim());
  return typeof pick === "string" ? pick.trim() : "";
}

// Told when a sign-in run ends, connected or not.
const endedListeners: Array<() => void> = [];
export function onSignInEnded(fn: () => void): void {
  endedListeners.push(fn);
}

async function afterConnected(run: number): Promise<void> {
  runner.address = null;
  await readComputerStatus(true).catch(() => undefined);
  const s = store.computer.status as { ok?: unknown; connected?: unknown } | null;
  toast(s?.ok === true && s.connected === true ? `Connected to ${teamName() || "your team"}` : "Not connected to your team");
  if (runner.run === run && runner.phase === "connected") {
    runner.phase = "idle";
    changed();
  }
}

function onLine(run: number, text: string): void {
  if (runner.run !== run) return;
  const line = readLine(text);
  if (!line) return;
  if (line.event === "code") {
    if (runner.code?.url === line.url) return;
    const opened = opensByItself(line.url);
    runner.code = { url: line.url, code: line.code, expiresAt: line.expiresAt, opened };
    runner.phase = "code";
    if (opened) void cmd.openInBrowser(line.url).catch(() => undefined);
    changed();
  } else if (line.event === "connected") {
    runner.connected = true;
    runner.phase = "connected";
    changed();
    void afterConnected(run);
  } else {
    fail("failed", (w) => ({ title: failureTitle(w), text: errorSentence(line.code, line.message, w) }));
  }
}

// Settles once the command of the latest run has answered.
let answered: Promise<unknown> = Promise.resolve();

// Starts a sign-in. A run already going is left as it is, unless it has
// connected and its view has gone back to idle. Resolves with the outcome,
// or null when nothing started.
export async function startSignIn(): Promise<Outcome | null> {
  let before: Promise<unknown> = Promise.resolve();
  if (runner.going) {
    if (!(runner.connected && runner.phase === "idle")) return null;
    void cmd.cloudTrialCancel(runner.run);
    before = answered;
  }
  const run = (runner.run = nextRun(runner.run));
  Object.assign(runner, { phase: "starting", going: true, connected: false, code: null, failure: null });
  changed();
  // A line does not say its run: until the cancelled run's command has
  // answered, its tool may still print, so this run listens only after.
  await before;
  const off = await cmd.onSignInLine((t) => onLine(run, t)).catch(() => null);
  const timer = setInterval(() => {
    const c = runner.code;
    if (runner.run === run && runner.going && runner.phase === "code" && c?.expiresAt && Date.now() > c.expiresAt) {
      fail("failed", (w) => ({ title: failureTitle(w), text: "The sign-in page was not confirmed in time. Sign in again." }));
      void cmd.cloudTrialCancel(run);
    }
  }, 5000);
  const started = cmd.cloudTrialStart(run, runner.address ?? undefined).then(
    (x) => x,
    (e: unknown): Outcome => ({ status: null, events: 0, stderr: "", problem: e instanceof Error ? e.message : String(e) }),
  );
  answered = started;
  const o = await started;
  clearInterval(timer);
  off?.();
  if (runner.run !== run) return o;
  runner.going = false;
  for (const fn of endedListeners) fn();
  if (!runner.connected && runner.phase !== "failed" && runner.phase !== "outdated") {
    const shown = runner.code !== null;
    const v = outcomeView(o, shown);
    if (v.state === "idle") runner.phase = "idle";
    else {
      runner.phase = v.state;
      runner.failure = (w) => outcomeView(o, shown, w);
    }
  }
  changed();
  return o;
}

// Cancels the run that goes; its answer then brings the runner to idle.
export function cancelSignIn(): Promise<void> {
  return runner.going ? cmd.cloudTrialCancel(runner.run) : Promise.resolve();
}

export function reopenPage(): void {
  if (runner.code) void cmd.openInBrowser(runner.code.url).catch(() => undefined);
}
