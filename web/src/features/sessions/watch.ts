// What a session's terminal output tells: a host session's dropped link
// and its coming back, which agent program runs in a shell session and
// what that program asks on its screen.
import { requestRender } from "../../app/frame";
import { agentView, setScreenQuestion } from "../agent_view/view";
import { screenQuestion } from "../terminals/dialogs";
import { readScreen, restartTerminal, tapOutput, terminalState } from "../terminals/view";
import * as commands from "./commands";
import { DROPPED_MARK, reachDelay } from "./logic";
import { agentDisplayName, findRecord } from "./records";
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
// The screen is read this long after the first output since its last
// reading; a question the person answered is not raised again this soon.
const READ_AFTER_MS = 150;
const ANSWERED_MS = 1500;

// Which agent program runs in a shell session, asked as its output flows,
// at most once every 3 s, and the question that program shows on the
// screen.
export function watchShell(id: string): void {
  const v = viewOf(id);
  v.own(
    tapOutput(id, () => {
      if (v.disposed) return;
      const w = (v.asking ??= { last: 0, inFlight: false, timer: null, outputSince: false });
      w.outputSince = true;
      if (w.inFlight || w.last + ASK_EVERY_MS > Date.now()) askLater(v);
      else askAgent(v);
      const r = reading(v);
      r.timer ??= setTimeout(() => {
        r.timer = null;
        void readQuestion(v);
      }, READ_AFTER_MS);
    }),
  );
}

function reading(v: SessionView): NonNullable<SessionView["reading"]> {
  return (v.reading ??= { timer: null, seq: 0, raised: null, answered: null });
}

// Reads the screen with the reader for the agent program seen running; the
// question found (with the program's name before it) makes the session wait
// for permission, unless it shows one already that its events told of.
async function readQuestion(v: SessionView): Promise<void> {
  const r = reading(v);
  const seq = ++r.seq;
  const agent = terminalState(v.id) === "running" ? v.seenAgent : undefined;
  const rows = agent ? await readScreen(v.id) : [];
  // Unreadable now (nothing printed since the last reading), or a later
  // reading started meanwhile.
  if (rows === null || seq !== r.seq || v.disposed || v.reading !== r) return;
  const asked = agent ? screenQuestion(agent, rows) : null;
  const text = asked && agent ? `${agentDisplayName(agent)}: ${asked}` : null;
  const now = Date.now();
  if (text === r.raised) return;
  if (r.raised !== null) {
    r.answered = { text: r.raised, at: now };
    r.raised = null;
    setScreenQuestion(v.id, null);
  }
  if (text === null) return;
  if (r.answered?.text === text && now - r.answered.at < ANSWERED_MS) return;
  const shown = agentView(v.id);
  if (shown && (shown.state === "permission" || shown.state === "input")) return;
  r.raised = text;
  setScreenQuestion(v.id, text);
}

// One ask at the end of the 3 s window, made only when output came since the
// last; a window that ends while an ask still runs waits for its answer.
function askLater(v: SessionView): void {
  const w = v.asking;
  if (!w || w.timer) return;
  const wait = Math.max(w.last + ASK_EVERY_MS - Date.now(), 0);
  w.timer = setTimeout(() => {
    w.timer = null;
    // An ask still running schedules the next when it is answered; a
    // question of the watcher's own showing is followed without output.
    if ((!w.outputSince && !v.reading?.raised) || v.disposed || w.inFlight) return;
    askAgent(v);
  }, wait);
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
      if (v.asking !== w) return;
      void readQuestion(v);
      if (w.outputSince || v.reading?.raised) askLater(v);
      requestRender();
    });
}

// A terminal closed: a shell session's asking stops with it.
export function stopAsking(id: string): void {
  const v = peekView(id);
  if (!v) return;
  if (v.asking?.timer) clearTimeout(v.asking.timer);
  v.asking = undefined;
  if (v.reading?.timer) clearTimeout(v.reading.timer);
  if (v.reading?.raised) setScreenQuestion(id, null);
  v.reading = undefined;
}
