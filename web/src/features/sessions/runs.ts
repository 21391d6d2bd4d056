// Running the project's targets in a session's Shell view: the Run menu,
// the runs of each session with their outcome, and the jump to a run's
// output in the Shell view.
import { navigate, requestRender } from "../../app/frame";
import { type SpawnArgs, spawnSession } from "../../core/commands";
import { errorSentence } from "../../core/errors";
import { attrs, esc } from "../../core/escape";
import { button } from "../../ui/components";
import { icon } from "../../ui/icons";
import { actionMenuOpenAt, closeMenu, openActionMenu, type ActionItem } from "../../ui/menu";
import { toast } from "../../ui/toast";
import {
  markTerminal,
  openTerminal,
  restartTerminal,
  scrollTerminalTo,
  showTerminal,
  tapOutput,
  terminalState,
  typeInto,
} from "../terminals/view";
import * as commands from "./commands";
import { hostLabelOf } from "./hosts";
import {
  againTarget,
  failingNames,
  newRunId,
  runChoices,
  runDetail,
  runLine,
  runRefusal,
  RunScanner,
  runsOfTurn,
  RUNS_KEPT,
  runSummary,
  type RunTarget,
  type SessionRecord,
  type ShellRun,
} from "./logic";
import { findRecord } from "./records";
import { allViews, peekView, viewOf, type SessionView } from "./session_state";

const TARGETS_FOR_MS = 30_000;
const runListeners = new Set<() => void>();

function runsChanged(): void {
  for (const fn of runListeners) fn();
  requestRender();
}

function keepRun(v: SessionView, run: ShellRun): void {
  const list = v.runs.filter((r) => r.id !== run.id);
  list.push(run);
  const done = list.filter((r) => r.ended !== null);
  for (const r of done.slice(0, Math.max(0, done.length - RUNS_KEPT))) {
    list.splice(list.indexOf(r), 1);
    v.runMarks.delete(r.id);
  }
  v.runs = list;
}

// The waiting run of a Shell view is dropped when its terminal ends or
// closes, or its session closes.
export function dropWaitingRun(shell: string): void {
  const v = allViews().find((x) => x.runsGoing.has(shell));
  if (!v) return;
  v.runsGoing.get(shell)!();
  v.runsGoing.delete(shell);
  v.runs = v.runs.filter((r) => r.ended !== null);
  runsChanged();
}

// The runs whose Shell view has ended are dropped.
export function dropEndedRuns(): void {
  for (const v of allViews()) for (const shell of [...v.runsGoing.keys()]) if (terminalState(shell) === "ended") dropWaitingRun(shell);
}

// A Shell view's terminal closed: its session has none any more.
export function forgetShellView(shell: string): void {
  for (const v of allViews()) if (v.shellView === shell) v.shellView = undefined;
  dropWaitingRun(shell);
}

async function loadTargets(r: SessionRecord): Promise<RunTarget[] | null> {
  const v = viewOf(r.id);
  const cached = v.targets;
  if (cached && Date.now() - cached.at < TARGETS_FOR_MS) return cached.targets;
  try {
    const targets = r.host ? await commands.runTargets(r.rcwd ?? r.cwd, r.host) : await commands.runTargets(r.cwd);
    v.targets = { at: Date.now(), targets };
    return targets;
  } catch (e) {
    toast(errorSentence("Could not read what this project can run", e), { error: true });
    return null;
  }
}

const sleep = (ms: number) => new Promise((res) => setTimeout(res, ms));

// The session's Shell view, opened (or started again) when needed; its
// terminal id once it runs.
export async function shellViewOf(r: SessionRecord): Promise<string | null> {
  const v = viewOf(r.id);
  let id = v.shellView;
  if (!id || !terminalState(id)) {
    const shellId = crypto.randomUUID();
    id = shellId;
    v.shellView = shellId;
    // Beside a host session the Shell view opens on that host, in its folder.
    const where: Pick<SpawnArgs, "cwd" | "host"> = r.host ? { cwd: r.rcwd ?? r.cwd, host: r.host } : { cwd: r.cwd };
    openTerminal({
      id: shellId,
      name: `Shell · ${r.name}`,
      folder: where.cwd,
      where: r.host ? hostLabelOf(r.host) : undefined,
      alias: r.host ?? undefined,
      starter: (size) => spawnSession({ id: shellId, kind: "shell", ...where, resume: false, ...size }),
    });
  } else {
    showTerminal(id);
    if (terminalState(id) === "ended") void restartTerminal(id);
  }
  // A look now and after each of up to 60 waits.
  for (let waits = 0; ; waits++) {
    if (terminalState(id) === "running") return id;
    if (waits === 60) return null;
    await sleep(150);
  }
}

export const SHELL_NOT_STARTED = "The Shell view did not start.";

const STILL_GOING = "A run is still going in the Shell view. Wait for it, or stop it there with Ctrl-C.";

async function runTarget(r: SessionRecord, t: RunTarget): Promise<void> {
  // Closed since its menu opened.
  if (!findRecord(r.id)) return toast("This session has no Shell view.", { error: true });
  const refused = runRefusal(t.command);
  if (refused) return toast(refused, { error: true });
  const v = viewOf(r.id);
  const known = v.shellView;
  if (known && v.runsGoing.has(known)) return toast(STILL_GOING, { error: true });
  const shell = await shellViewOf(r);
  if (!shell) return toast(SHELL_NOT_STARTED, { error: true });
  if (v.runsGoing.has(shell)) return toast(STILL_GOING, { error: true });
  const runId = newRunId();
  const run: ShellRun = { id: runId, session: r.id, command: t.command, started: Date.now(), ended: null, code: null, failing: [] };
  const decoder = new TextDecoder();
  const scanner = new RunScanner(runId, (m) => {
    if (m.kind === "s") {
      run.started = Date.now();
      v.runMarks.set(runId, markTerminal(shell));
      keepRun(v, run);
      runsChanged();
      return;
    }
    v.runsGoing.get(shell)?.();
    v.runsGoing.delete(shell);
    run.ended = Date.now();
    run.code = m.code;
    run.failing = m.code !== 0 ? failingNames(scanner.captured) : [];
    keepRun(v, run);
    runsChanged();
    toast(`${t.command}: ${runSummary(m.code, run.ended - run.started, run.failing)}`, { error: m.code !== 0 });
  });
  const untap = tapOutput(shell, (bytes) => scanner.feed(decoder.decode(bytes, { stream: true })));
  if (v.disposed) return untap();
  v.runsGoing.set(shell, untap);
  try {
    await typeInto(shell, runLine(runId, t.command));
  } catch (e) {
    dropWaitingRun(shell);
    toast(errorSentence("Could not type the run into the Shell view", e), { error: true });
  }
}

// Shows the run's Shell view: at the run's start when it has ended and its
// place is still in the terminal.
function showRunOutput(run: ShellRun): void {
  const v = peekView(run.session);
  const shell = v?.shellView;
  if (!shell || !terminalState(shell)) return;
  navigate("session");
  const mark = v.runMarks.get(run.id);
  if (run.ended !== null && mark && scrollTerminalTo(shell, mark)) return;
  showTerminal(shell);
}

function runRowMarkup(run: ShellRun): string {
  const going = run.ended === null;
  const passed = run.code === 0;
  const state = going ? "Running" : passed ? "Passed" : "Failed";
  const tip = run.failing.length ? ["Failing:", ...run.failing].join("\n") : undefined;
  return (
    `<li${attrs({ class: `sess-run ${going ? "is-going" : passed ? "is-passed" : "is-failed"}`, title: tip })}>` +
    `<span class="sess-run-s">${state}</span><code class="sess-run-c">${esc(run.command)}</code>` +
    `<span class="sess-run-d muted">${esc(going ? "in the Shell view" : runDetail(run))}</span>` +
    button({
      label: "Output",
      size: "sm",
      variant: "quiet",
      data: { "run-output": run.id },
      title: going ? "Show the Shell view" : "Jump to this run's output in the Shell view",
    }) +
    (going ? "" : button({ label: "Run again", size: "sm", variant: "quiet", data: { "run-again": run.id } })) +
    `</li>`
  );
}

function runMenuButton(id: string): string {
  return `<button${attrs({ type: "button", id, class: "ui-select is-sm", "data-run-menu": "1", "aria-haspopup": "menu", "aria-expanded": "false", "aria-label": "Run", title: "Run a test or script of this project in the Shell view (through the local service)" })}>${icon("play", 14)}<span class="ui-select-v">Run</span></button>`;
}

// The Run menu and the runs' buttons inside `el`, for the session that
// `sessionOf` names; `leaving` is called before the Shell view is shown.
function wireRuns(el: HTMLElement, sessionOf: () => string | null, leaving: () => void = () => undefined): void {
  // Ahead of the select menus: the Run button opens a menu of actions, made
  // from the project's targets as it opens; a second press closes it.
  el.addEventListener(
    "click",
    (ev) => {
      const run = (ev.target as Element).closest<HTMLElement>("[data-run-menu]");
      if (!run) return;
      ev.stopPropagation();
      if (actionMenuOpenAt(run)) return closeMenu(true);
      const r = findRecord(sessionOf());
      if (r) openRunMenu(r, run);
    },
    true,
  );
  el.addEventListener("click", (ev) => {
    const b = (ev.target as Element).closest<HTMLElement>("[data-run-output], [data-run-again]");
    const r = findRecord(sessionOf());
    if (!b || !r) return;
    const run = (peekView(r.id)?.runs ?? []).find((x) => x.id === (b.dataset.runOutput ?? b.dataset.runAgain));
    if (!run) return;
    if (b.dataset.runOutput) {
      leaving();
      showRunOutput(run);
    } else void runTarget(r, againTarget(run.command, peekView(r.id)?.targets?.targets));
  });
}

// The Run menu under `at`: the Run button's and the palette's.
export function openRunMenu(r: SessionRecord, at: HTMLElement): void {
  void loadTargets(r).then((targets) => {
    if (!targets) return;
    const items: ActionItem[] = runChoices(targets).map((c) => ({
      label: c.label,
      ...(c.icon ? { icon: c.icon } : {}),
      ...(c.heading ? { heading: c.heading } : {}),
      ...(c.disabled ? { disabled: true } : { run: () => void runTarget(r, targets[Number(c.value)]!) }),
    }));
    // After the event that asked for it has gone by: its click would close it.
    setTimeout(() => {
      if (at.isConnected) openActionMenu("Run", items, at);
    }, 0);
  });
}

// What the review of a session's changes needs of its Shell view: the Run
// menu, the runs filed under a turn by time, and a word when runs change.
export const shellRuns = {
  button: runMenuButton,
  // The runs row under a turn; empty when no run belongs to it.
  row(id: string, turn: { started: number; ended: number | null }): string {
    const runs = runsOfTurn(peekView(id)?.runs ?? [], turn);
    return runs.length ? `<ul class="sess-runs">${runs.map(runRowMarkup).join("")}</ul>` : "";
  },
  wire: wireRuns,
  onChange(fn: () => void): void {
    runListeners.add(fn);
  },
};
