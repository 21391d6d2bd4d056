// What the page keeps of one session while its view lives: one object per
// session, made when the session is first started, shown or restored in
// this page and disposed when it closes, with the output taps and timers it
// set up. What belongs to the session's record (its place, its
// conversation) stays in the workspace; this is only what the page learns
// while it shows the session.
import type { ErrorCode } from "../../core/errors";
import type { TermMark } from "../terminals/view";
import type * as files from "../chat_files/view";
import type { RunTarget, ShellRun } from "./logic";

type Items = ReturnType<typeof files.items>;

export class SessionView {
  // The first message not yet handed to a start that succeeded, and who is
  // told once it went out; the files it carries (other agents only).
  firstGoal: string | undefined;
  firstSent: (() => void) | undefined;
  firstFiles: string[] | undefined;
  // What the session took from the composer, until its first start: a
  // session that does not start gives it back when the composer is empty.
  composerBack: { text: string; items: Items } | undefined;
  // The conversation has begun: a later start continues it. A Claude Code
  // session restored from the stored workspace continues it when its
  // transcript is found (on a host, as every begun one does), and reads as
  // its conversation stands until it runs here.
  begun = false;
  restored = false;
  // A restored session whose program its keeper still held at start-up,
  // until its first start here attached to it.
  keeperHolds = false;
  // The agent program seen running in a shell session.
  seenAgent: string | undefined;
  // Asking which agent runs in a shell session, at most once every 3 s.
  asking: { last: number; inFlight: boolean; timer: ReturnType<typeof setTimeout> | null; outputSince: boolean } | undefined;
  // Reading its screen for the question its agent program asks: the
  // reading due, the latest one started, the question it raised and the
  // one last answered (gone from the screen), with when.
  reading:
    | {
        timer: ReturnType<typeof setTimeout> | null;
        seq: number;
        raised: string | null;
        answered: { text: string; at: number } | null;
      }
    | undefined;
  // A host session: its terminal attached in this page (a later attach
  // needs no replay of the host's screen), the tries to reach a host that
  // was away (undefined while none), whether its host is away now, and
  // the tap that watches its link, and when its terminal last printed.
  attachedHere = false;
  reachTries: number | undefined;
  offline = false;
  linkTap: (() => void) | null = null;
  lastOutput = 0;
  // A driven session's start in flight, and why its last start failed
  // while it has not run since.
  starting = false;
  // The start in flight continues the session's conversation.
  resuming = false;
  // Parked while its agent started: that start stops the agent again.
  parkedWhileStarting = false;
  startError: string | undefined;
  startErrorCode: ErrorCode | "" = "";
  // The Shell view beside the session (a terminal of its own), the
  // project's targets read for its Run menu, its runs oldest first (the
  // last few finished and one still going), where each run began in the
  // terminal, and the scanner's tap of each Shell view with a run going.
  shellView: string | undefined;
  // An ACP session's terminal view, where its agent's commands show.
  commandView: string | undefined;
  targets: { at: number; targets: RunTarget[] } | undefined;
  runs: ShellRun[] = [];
  readonly runMarks = new Map<string, TermMark | null>();
  readonly runsGoing = new Map<string, () => void>();

  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private readonly disposers: Array<() => void> = [];
  disposed = false;

  constructor(readonly id: string) {}

  // A timer that goes with the session.
  later(fn: () => void, ms: number): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  // Something to undo when the session's view goes (a listener, a tap).
  own(undo: () => void): void {
    if (this.disposed) undo();
    else this.disposers.push(undo);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    if (this.asking?.timer) clearTimeout(this.asking.timer);
    this.asking = undefined;
    if (this.reading?.timer) clearTimeout(this.reading.timer);
    this.reading = undefined;
    for (const untap of this.runsGoing.values()) untap();
    this.runsGoing.clear();
    this.linkTap?.();
    this.linkTap = null;
    for (const undo of this.disposers.splice(0)) undo();
    this.runMarks.clear();
    this.runs = [];
  }
}

const views = new Map<string, SessionView>();

// The session's view state, made when first needed.
export function viewOf(id: string): SessionView {
  let v = views.get(id);
  if (!v) {
    v = new SessionView(id);
    views.set(id, v);
  }
  return v;
}

// The session's view state if it has one; asking makes none.
export function peekView(id: string): SessionView | undefined {
  return views.get(id);
}

// Every session with view state now.
export function allViews(): SessionView[] {
  return [...views.values()];
}

// The session whose Shell view (or agent's terminal view) this terminal
// is, if any.
export function shellViewOwner(terminal: string | null): string | null {
  if (!terminal) return null;
  for (const v of views.values()) if (v.shellView === terminal || v.commandView === terminal) return v.id;
  return null;
}

// The session closed: its state, taps and timers go.
export function disposeView(id: string): void {
  const v = views.get(id);
  if (!v) return;
  views.delete(id);
  v.dispose();
}
