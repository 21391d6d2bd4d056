// The interface's side of the logbook: its stored state (loaded once at
// boot, saved only after that), today's count, the sessions waiting now
// and the events the interface itself writes (session states, folders and
// moves between folders).
import { nav, requestRender } from "../../app/frame";
import { scheduler, ws } from "../../app/state";
import { agentView, onAgentChange } from "../agent_view/view";
import { taskOfRecord } from "../sessions/layout";
import { onResumedInPlace, onSessionClosing, wasResumed } from "../sessions/view";
import { appendToLogbook, onAppended } from "./append";
import { logbookQuery, logbookStateLoad, logbookStateSave } from "./commands";
import {
  BookState,
  closedEvent,
  folderEvents,
  isWaiting,
  stateEvent,
  waitingStatements,
  type FolderSnapshot,
  type LiveSession,
} from "./live";
import type { WaitingQuestion } from "./auto_take";
import { checkRounds, digestTick, joinRound, scanBus, type BusMessage, type JobsState, type NewEvent } from "./jobs";
import { dayKey, dayStart, type Statement } from "./logic";

type Obj = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export const book = {
  store: new BookState(logbookStateLoad, logbookStateSave),
  today: { day: "", n: -1 },
  started: false,
};

export async function countToday(): Promise<void> {
  const day = dayKey(new Date());
  try {
    const r = await logbookQuery({ since: dayStart(day), limit: 1 });
    book.today = { day, n: r.total };
  } catch {
    book.today = { day, n: -1 };
  }
}

// ---- sessions

const sessions = (): Obj[] => ws.state.sessions.filter((s) => typeof s.id === "string");
const isOrchestrator = (s: Obj): boolean => s.queen === true;
// A session the Orchestrator started.
const isWard = (s: Obj): boolean => s.ward === true || s.byQueen === true || s.spawnedBy === "queen";

export function sessionOpen(key: string): boolean {
  return sessions().some((s) => s.id === key);
}

// When each session entered the state it is in.
const since = new Map<string, { state: string; at: number }>();

export function waitingNow(now: number = Date.now()): Statement[] {
  const live: LiveSession[] = [];
  for (const s of sessions()) {
    const key = str(s.id);
    const state = agentView(key)?.state ?? "";
    if (!isWaiting(state)) continue;
    const mark = since.get(key);
    const task = taskOfRecord(s)?.number;
    live.push({
      key,
      name: str(s.name) || str(s.title) || "A session",
      state,
      since: mark?.state === state ? mark.at : now,
      ...(task ? { task } : {}),
    });
  }
  return waitingStatements(live, now);
}

function stateChanged(key: string): void {
  const s = sessions().find((x) => x.id === key);
  const state = agentView(key)?.state ?? "";
  const before = since.get(key)?.state ?? "";
  if (before === state) return;
  since.set(key, { state, at: Date.now() });
  if (!s || isOrchestrator(s)) return;
  const ev = stateEvent(before, state, {
    key,
    name: str(s.name) || str(s.title) || key,
    project: str(s.cwd) || undefined,
    byOrchestrator: isWard(s),
  });
  if (ev) void appendAndCount(ev);
  if (ev && isWard(s)) setTimeout(roundsTick, 1000);
}

async function appendAndCount(ev: NewEvent): Promise<void> {
  await appendToLogbook(ev);
}

// Every event a feature stores counts for today when it falls on today,
// and the Orchestrator's own session is drawn again when it is the one shown.
function counted(t: number): void {
  if (book.today.n >= 0 && book.today.day === dayKey(new Date(t))) {
    book.today.n += 1;
    onCounted();
  }
  if (nav.view === "session" && sessions().some((s) => s.id === nav.selected && isOrchestrator(s))) requestRender();
}

// ---- folders and assignments

// Sessions by their id: an assignment may be kept under the session's id
// or its conversation's, and moves from one to the other.
export function folderSnapshot(): FolderSnapshot {
  const folders = new Map<string, string>();
  for (const f of ws.state.folders) if (typeof f.id === "string") folders.set(f.id, str(f.name));
  const names = new Map<string, string>();
  const assign = new Map<string, string>();
  for (const s of sessions()) {
    const id = str(s.id);
    const conv = str(s.claudeSessionId);
    const name = str(s.name) || str(s.title) || (conv && ws.state.names?.[conv]) || ws.state.names?.[id] || "";
    if (name) names.set(id, name);
    const fid = (conv && ws.state.assign[conv]) || ws.state.assign[id];
    if (fid) assign.set(id, fid);
  }
  return { folders, assign, names };
}

let snapshot: FolderSnapshot | null = null;
let compareTimer: ReturnType<typeof setTimeout> | null = null;

// Folders this app renamed after their umbrella task since the last
// comparison: folder id → the name it gave.
const appNamed = new Map<string, string>();

export function noteUmbrellaName(folderId: string, name: string): void {
  appNamed.set(folderId, name);
}

export function compareFolders(): void {
  const next = folderSnapshot();
  const prev = snapshot;
  snapshot = next;
  const byApp = new Map(appNamed);
  appNamed.clear();
  if (!prev) return;
  for (const ev of folderEvents(prev, next, byApp)) void appendAndCount(ev);
}

// Every save of the session list compares 5 s later; a newer save restarts the wait.
// Sessions listed since the start: a new id is a started session
// (restored ones are listed before the start and tell nothing).
const listed = new Set<string>();

function newSessions(): void {
  for (const s of sessions()) {
    const id = str(s.id);
    if (listed.has(id)) continue;
    listed.add(id);
    if (isOrchestrator(s)) continue;
    void appendAndCount(startedEvent(s, wasResumed(id)));
  }
}

function startedEvent(s: Obj, resumed: boolean): NewEvent {
  const id = str(s.id);
  return {
    kind: "session.started",
    session: str(s.name) || str(s.title) || id,
    key: id,
    ...(str(s.cwd) ? { project: str(s.cwd) } : {}),
    ...(resumed ? { state: "Resumed" } : {}),
    ...(isWard(s) ? { by: "Orchestrator" } : {}),
  };
}

// A session resumed on its own record keeps its id: it is listed now, so
// the list's next save does not take it for a new one.
function resumedHere(id: string): void {
  listed.add(id);
  const s = sessions().find((x) => str(x.id) === id);
  if (!book.started || !s || isOrchestrator(s)) return;
  void appendAndCount(startedEvent(s, true));
}

export function folderSaved(): void {
  if (!snapshot) return;
  newSessions();
  if (compareTimer) clearTimeout(compareTimer);
  compareTimer = setTimeout(() => {
    compareTimer = null;
    compareFolders();
  }, 5000);
}

// ---- the periodic jobs: worker rounds, the bus scan and the daily digest

const jobs = (): JobsState => book.store.value as JobsState;
const save = (): void => void book.store.save();

// What the Orchestrator lends the logbook: her reminders, and the question
// cards of sessions (read and answered as she answers them, and an
// application message into a session). Unset, nothing is reminded or taken.
export interface CardQuestion {
  question: string;
  header?: string;
  multiSelect?: boolean;
  options: Array<{ label: string; description?: string }>;
}
export interface OrchestratorPort {
  remind: (text: string) => void;
  card: (id: string) => { kind: string; questions?: CardQuestion[] } | undefined;
  answer: (id: string, questions: CardQuestion[], picks: number[]) => Promise<void>;
  tell: (id: string, app: string, text: string) => Promise<void>;
  // Whether the person has begun to answer the session's card.
  begun: (id: string) => boolean;
}
export const port: OrchestratorPort = {
  remind: () => undefined,
  card: () => undefined,
  answer: () => Promise.reject(new Error("The Orchestrator is not available in this build.")),
  tell: () => Promise.reject(new Error("The Orchestrator is not available in this build.")),
  begun: () => false,
};
export function setOrchestratorPort(p: OrchestratorPort): void {
  Object.assign(port, p);
}
// Each reminder reaches her as a list item, sent at once or folded.
const remind = (text: string): void => port.remind(text.startsWith("- ") ? text : `- ${text}`);

// Questions of sessions waiting on the person, as auto-take reads them.
export function waitingQuestions(): WaitingQuestion[] {
  const out: WaitingQuestion[] = [];
  for (const s of sessions()) {
    const key = str(s.id);
    if (isOrchestrator(s) || (agentView(key)?.state ?? "") !== "input") continue;
    const card = port.card(key);
    if (card?.kind !== "ask" || !card.questions?.length || port.begun(key)) continue;
    const origin = isWard(s) ? "ward" : s.spawnedBy ? "helper" : s.automation ? "automation" : "person";
    out.push({
      key,
      name: str(s.name) || str(s.title) || "The session",
      origin,
      since: waitingSince(key),
      questions: card.questions,
    });
  }
  return out;
}

// When the question began to wait: the session view's time in its state,
// which a restart keeps, else when this book saw the state begin.
function waitingSince(key: string): number {
  const at = agentView(key)?.since ?? 0;
  return at > 0 ? at : (since.get(key)?.at ?? Date.now());
}

// Answers a waiting question with one option label per question.
export async function answerWaiting(key: string, labels: string[]): Promise<void> {
  const s = sessions().find((x) => x.id === key);
  const card = port.card(key);
  const qs = card?.kind === "ask" ? (card.questions ?? []) : [];
  const picks = labels.map((l, i) => qs[i]?.options.findIndex((o) => o.label === l) ?? -1);
  if (!s || (agentView(key)?.state ?? "") !== "input" || port.begun(key) || qs.length !== labels.length || picks.includes(-1))
    throw new Error(`${(s && (str(s.name) || str(s.title))) || "The session"} is no longer waiting on that question.`);
  await port.answer(key, qs, picks);
}

function orchestratorRunning(): boolean {
  return sessions().some(
    (s) => isOrchestrator(s) && (str(s.conv) || "cloud") === "cloud" && !["exited", "error"].includes(agentView(str(s.id))?.state ?? ""),
  );
}

// A session a Rovur conversation started joins the round of the folder its
// start named (the empty text: the round outside a folder). A start made
// before the logbook's state has loaded (a queued start the boot pump
// starts) joins once it has, at the time it was made.
const earlyJoins: Array<() => void> = [];
export function joinWorkerRound(folder: string, member: { key: string; name: string }): void {
  const at = Date.now();
  const join = () => {
    const ev = joinRound(jobs(), folder, member, at);
    if (ev) void appendAndCount(ev);
    save();
  };
  if (book.store.loaded) join();
  else earlyJoins.push(join);
}

function roundsTick(): void {
  if (!book.store.loaded) return;
  const r = checkRounds(jobs(), (key) => (sessionOpen(key) ? (agentView(key)?.state ?? "") : null), Date.now());
  for (const ev of r.events) void appendAndCount(ev);
  for (const text of r.reminders) remind(text);
  if (r.changed) save();
}

// The messages board's feed, lent by the board when it installs; none until then.
let messageFeed: () => readonly BusMessage[] = () => [];
export function setMessageFeed(feed: () => readonly BusMessage[]): void {
  messageFeed = feed;
}

function busTick(): void {
  if (!book.store.loaded) return;
  const r = scanBus(jobs(), messageFeed(), Date.now());
  for (const ev of r.events) void appendAndCount(ev);
  if (r.changed) save();
}

function digestJob(): Promise<void> {
  return digestTick(jobs(), Date.now(), {
    running: orchestratorRunning,
    query: async (since, until) => (await logbookQuery({ since, until, limit: 1000 })).events,
    remind: (text) => remind(text),
    log: (ev) => void appendAndCount(ev),
    save,
  });
}

let started = false;
// Told when today's count moved.
let onCounted: () => void = () => undefined;
export function setCountHook(fn: () => void): void {
  onCounted = fn;
}

export async function startBook(): Promise<void> {
  if (started) return;
  started = true;
  // A session that closes while the book loads is written once it has.
  let loaded = (): void => undefined;
  const whenLoaded = new Promise<void>((done) => (loaded = done));
  onResumedInPlace(resumedHere);
  onSessionClosing((rec) => {
    const ev = closedEvent(rec);
    if (ev) void whenLoaded.then(() => appendAndCount(ev));
  });
  onAppended(counted);
  await book.store.load();
  for (const join of earlyJoins.splice(0)) join();
  for (const s of sessions()) {
    const key = str(s.id);
    listed.add(key);
    since.set(key, { state: agentView(key)?.state ?? "", at: Date.now() });
  }
  compareFolders();
  await countToday();
  book.started = true;
  onCounted();
  scheduler.every("logbook", 60_000, digestJob, { first: 90_000, hidden: "run" });
  scheduler.every("logbook-rounds", 20_000, roundsTick, { hidden: "run" });
  scheduler.every("logbook-bus", 10_000, busTick, { hidden: "run" });
  onAgentChange(stateChanged);
  loaded();
}
