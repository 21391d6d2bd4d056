// What a session's terminal output tells: a host session's dropped link
// and its coming back, and which agent program runs in a shell session.
import { requestRender } from "../../app/frame";
import { restartTerminal, tapOutput, terminalState } from "../terminals/view";
import * as commands from "./commands";
import { DROPPED_MARK, reachDelay } from "./logic";
import { findRecord } from "./records";
import { peekView, viewOf, type SessionView } from "./session_state";

// The host of the session could not be reached: the terminal attaches
// again by itself after a growing pause. The pause in seconds.
export function awayAgain(id: string): number {
  const v = viewOf(id);
  const n = v.reachTries ?? 0;
  v.reachTries = n + 1;
  v.offline = true;
  const delay = reachDelay(n);
  v.later(() => {
    if (findRecord(id) && terminalState(id) === "ended" && v.reachTries !== undefined) void restartTerminal(id);
  }, delay * 1000);
  requestRender();
  return delay;
}

// A host session's terminal tells of a dropped link (the core attaches
// again by itself); output after that means it is back.
export function watchLink(id: string): void {
  const v = viewOf(id);
  if (v.linkTap) return;
  const decoder = new TextDecoder();
  v.lastOutput = Date.now();
  v.linkTap = tapOutput(id, (bytes) => {
    v.lastOutput = Date.now();
    // A session moved back to this computer has no link to lose.
    if (!findRecord(id)?.host) {
      if (v.offline) {
        v.offline = false;
        requestRender();
      }
      return;
    }
    const text = decoder.decode(bytes, { stream: true });
    const down = text.includes(DROPPED_MARK);
    if (down === v.offline) return;
    v.offline = down;
    requestRender();
  });
}

const ASK_EVERY_MS = 3000;

// Which agent program runs in a shell session, asked as its output flows,
// at most once every 3 s.
export function watchShell(id: string): void {
  const v = viewOf(id);
  v.own(
    tapOutput(id, () => {
      if (v.disposed) return;
      const w = (v.asking ??= { last: 0, inFlight: false, timer: null, outputSince: false });
      w.outputSince = true;
      if (w.inFlight || w.last + ASK_EVERY_MS > Date.now()) askLater(v);
      else askAgent(v);
    }),
  );
}

// One ask at the end of the 3 s window, made only when output came since the
// last; a window that ends while an ask still runs waits for its answer.
function askLater(v: SessionView): void {
  const w = v.asking;
  if (!w || w.timer) return;
  const wait = Math.max(w.last + ASK_EVERY_MS - Date.now(), 0);
  w.timer = setTimeout(() => {
    w.timer = null;
    // An ask still running schedules the next when it is answered.
    if (!w.outputSince || v.disposed || w.inFlight) return;
    askAgent(v);
  }, wait + 10);
}

function askAgent(v: SessionView): void {
  const id = v.id;
  const w = v.asking;
  if (!w || w.inFlight || terminalState(id) !== "running") return;
  w.inFlight = true;
  w.outputSince = false;
  w.last = Date.now();
  commands
    .termAgent(id)
    .then(
      (agent) => void (v.seenAgent = agent || undefined),
      () => void (v.seenAgent = undefined),
    )
    .finally(() => {
      w.inFlight = false;
      if (w.outputSince && v.asking === w) askLater(v);
      requestRender();
    });
}

// A terminal closed: a shell session's asking stops with it.
export function stopAsking(id: string): void {
  const v = peekView(id);
  if (!v) return;
  if (v.asking?.timer) clearTimeout(v.asking.timer);
  v.asking = undefined;
}
