// What the task views know, per project: the capability document, the
// cloud status with the shared list, the local list, single reads, pending
// marks, and this computer's own status. What was read for one account is
// forgotten when the page's account epoch moves. Loads keep to their times
// and limits and never run twice at once.
import { noteAccountStatus } from "../account_scope/earlier";
import { ACCOUNT_CHANGED, accountEpoch, observeStatus, onAccountChange } from "../account_scope/scope";
import type { CloudStatus, Merged, Obj, TaskList } from "./logic";
import {
  isLocalOnly,
  matchQueued,
  mergeLists,
  normaliseWorkspace,
  readHere,
  readQueued,
  readsToFollow,
  accountTag,
  type HereEntry,
  type QueuedEntry,
} from "./logic";
import * as cmd from "./commands";

export interface Project {
  root: string; // its folder here, under which all it has is kept
  name: string;
  host: string | null; // the computer it is reached on, null for this one
  folder?: string; // its folder on that computer, when not the root
}

// Where a project's commands run: its folder on the computer it is reached on.
export function taskPlace(p: Project): { cwd: string; host: string | null } {
  return { cwd: p.folder ?? p.root, host: p.host };
}

// A stored project record as the task views know it, reached where it runs:
// a project moved to a host in its folder there, else on the host it lies
// on, else here. A record without a root is none.
export function projectOfRecord(p: Record<string, unknown>): Project | null {
  if (typeof p.root !== "string" || !p.root) return null;
  const text = (v: unknown) => (typeof v === "string" && v && v !== "local" ? v : null);
  const root = p.root;
  const name = (typeof p.name === "string" && p.name) || root.split("/").filter(Boolean).pop() || root;
  const runsOn = text(p.runsOn);
  const there = text(p.remoteRoot);
  if (runsOn && there) return { root, name, host: runsOn, folder: there };
  return { root, name, host: text(p.host) };
}

interface CloudEntry {
  at: number;
  busy: Promise<void> | null;
  status: CloudStatus | null;
  list: TaskList | null;
}
interface LocalEntry {
  at: number;
  busy: Promise<void> | null;
  list: TaskList | null;
}
export interface Pending {
  label: string;
  state: string;
  at: number;
}

const MIN = 60_000;

export const store = {
  caps: { doc: null as Obj | null, at: 0, busy: null as Promise<void> | null, again: false, badSince: 0 },
  computer: { status: null as CloudStatus | null, at: 0, busy: null as Promise<CloudStatus> | null, again: false, failures: 0 },
  cloud: new Map<string, CloudEntry>(),
  local: new Map<string, LocalEntry>(),
  reads: new Map<string, { busy: boolean; read: Obj | null; rejected?: boolean; pairs: Set<string>; running?: Promise<Obj | null> }>(),
  pending: new Map<string, Pending>(),
  prioPending: new Map<string, { priority: string; labels: string[] | null; at: number }>(),
  notConfirmed: new Map<string, number>(),
  queuedResults: new Map<string, Obj[]>(),
  backgroundReads: new Map<string, number>(),
  version: 0,
};

// Every view that follows the store hears each change (the Tasks page and
// the team stop's watch of the computer's status).
const listeners: Array<() => void> = [];
export function onStoreChange(fn: () => void): void {
  listeners.push(fn);
}
// Told when a read gives this computer's status anew.
export function onComputerStatusChange(fn: () => void): void {
  let seen = store.computer.status;
  onStoreChange(() => {
    if (store.computer.status === seen) return;
    seen = store.computer.status;
    fn();
  });
}
function changed(): void {
  store.version++;
  for (const fn of listeners) fn();
}

export const taskKey = (folder: string, n: number) => `${folder}#${n}`;

// ------------------------------------------------------------------ this computer's status and the account

export { sameAccount } from "../account_scope/scope";

// A status of this computer read under `epoch`: the page's account scope
// observes it (a change resets what the store keeps), and the signed-in
// account is remembered for the Sessions page. Answers whether the account
// changed.
function learnAccount(s: CloudStatus, epoch: number): boolean {
  const moved = observeStatus(s, epoch);
  if (s.ok === true && s.connected === true) noteAccountStatus(s);
  return moved;
}

// Forgets everything read for the account before: the per-project status
// and shared lists, the task details with those still to fetch, and the
// marks of changes made under it.
function resetCloudState(): void {
  store.cloud.clear();
  store.reads.clear();
  store.backgroundReads.clear();
  backgroundWaiting.length = 0;
  store.pending.clear();
  store.prioPending.clear();
  store.notConfirmed.clear();
  changed();
}
onAccountChange(resetCloudState);

// Told of every read of the computer's status, with its force (the vault
// sync banner reads beside it).
const statusReads: Array<(force: boolean) => void> = [];
export function onComputerStatusRead(fn: (force: boolean) => void): void {
  statusReads.push(fn);
}

// Whether the vault sync banner holds its reads after a login or reconnect
// answer; background loads of the project lists wait with it.
let cloudPause: () => boolean = () => false;
export function setCloudPause(fn: () => boolean): void {
  cloudPause = fn;
}
export const cloudPaused = (): boolean => cloudPause();

async function readComputerOnce(force: boolean): Promise<CloudStatus> {
  for (const fn of statusReads) fn(force);
  for (let attempt = 0; ; attempt++) {
    const epoch = accountEpoch();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<CloudStatus>((resolve) => {
      timer = setTimeout(() => resolve({ ok: false, error: "Error: Ondrel did not answer in time." }), 15_000);
    });
    const answer = await Promise.race([cmd.cloudStatus(null, null, force), late]);
    clearTimeout(timer);
    if (accountEpoch() !== epoch) {
      if (attempt === 0) continue;
      return { ok: false, available: false, code: "account_changed", error: ACCOUNT_CHANGED };
    }
    learnAccount(answer, epoch);
    if (answer.code === "account_changed" && !answer.error) answer.error = ACCOUNT_CHANGED;
    return normaliseWorkspace(answer);
  }
}

// Single flight; a forced call while one runs adds one forced read after it.
export function readComputerStatus(force = false): Promise<CloudStatus> {
  const c = store.computer;
  if (c.busy) {
    // The running read ends with the forced one it now owes.
    if (force) c.again = true;
    return c.busy;
  }
  // Every read's answer is the current status and counts, the owed forced
  // read's as well.
  const take = (s: CloudStatus): void => {
    c.status = s;
    c.at = Date.now();
    if (s.ok === true) c.failures = 0;
    else if (s.code !== "account_changed") c.failures = Math.min(4, c.failures + 1);
  };
  c.busy = (async () => {
    let s = await readComputerOnce(force);
    while (c.again) {
      c.again = false;
      take(s);
      changed();
      s = await readComputerOnce(true);
    }
    take(s);
    c.busy = null;
    changed();
    return s;
  })();
  return c.busy;
}

// Every 5 minutes, doubled after each failed read up to an hour; every half
// hour while the window is hidden, whatever the failures.
export function computerTimerMs(hidden = false): number {
  if (hidden) return 30 * MIN;
  return Math.min(60 * MIN, 5 * MIN * 2 ** store.computer.failures);
}

export function connected(): boolean {
  return store.computer.status?.ok === true && store.computer.status.connected === true;
}

// This computer's status was read and says it is not connected to the team
// (a status not read yet, or a read that failed, says nothing).
export function knownDisconnected(): boolean {
  return store.computer.status?.ok === true && store.computer.status.connected === false;
}

// ------------------------------------------------------------------ capabilities

// Other features' capabilities asked at the moments the task capabilities
// are (cloud runs): on request, after a failed read and as they grow old.
const capsReads: Array<() => void> = [];
export function onCapsRead(read: () => void): void {
  capsReads.push(read);
}

// Single flight; a forced call while one runs adds one forced read after it
// (the running one may have been asked before what the caller knows of),
// and the other features' capabilities are asked again with it.
export function loadCaps(force = false): Promise<void> {
  const c = store.caps;
  if (c.busy) {
    if (force) c.again = true;
    return c.busy;
  }
  c.busy = (async () => {
    let forced = force;
    do {
      c.again = false;
      for (const read of capsReads) read();
      const doc = await cmd.taskCaps(forced);
      forced = true;
      c.doc = doc;
      c.at = Date.now();
      if (doc.ok === true) c.badSince = 0;
      else if (!c.badSince) c.badSince = c.at;
    } while (c.again);
    c.busy = null;
    changed();
  })();
  return c.busy;
}

// Asks for the document when it is missing or old; answers once one is there.
export function capsFresh(now = Date.now()): Promise<void> {
  const c = store.caps;
  if (!c.doc) return loadCaps();
  const why = c.doc.priority_why;
  const limit = why === "service" || why === "checking" ? 15_000 : 10 * MIN;
  // A document not ok for a minute is asked again with force, once a minute.
  if (c.doc.ok !== true && c.badSince && now - c.badSince >= MIN && now - c.at >= MIN) void loadCaps(true);
  else if (now - c.at > limit) void loadCaps();
  return Promise.resolve();
}

// ------------------------------------------------------------------ per project

// The agent ids that registered on the agent bus from a session; the bus
// gives them once it is installed.
let agentsOfSession: (session: string) => string[] = () => [];
export function setSessionAgents(read: (session: string) => string[]): void {
  agentsOfSession = read;
}
export function sessionAgents(session: string): string[] {
  return agentsOfSession(session);
}

// This computer's instance id as the project's (else the computer's) cloud
// status names it; "" when not known.
export function instanceOf(p: Project): string {
  const id = projectStatus(p)?.instance_id ?? store.computer.status?.instance_id;
  return typeof id === "string" ? id : "";
}

export function projectStatus(p: Project): CloudStatus | null {
  return store.cloud.get(p.root)?.status ?? null;
}

export function localOnly(p: Project): boolean {
  return isLocalOnly(store.computer.status, projectStatus(p));
}

// Counts as shared: this computer is connected and the project's own status
// says so (a failed status says nothing).
export function sharedProject(p: Project): boolean {
  return connected() && !localOnly(p) && projectStatus(p)?.ok === true && projectStatus(p)?.project?.shared === true;
}

// A verb is offered: true or false, or null while not known.
export function offers(p: Project, verb: string): boolean | null {
  const doc = store.caps.doc;
  if (!doc) return null;
  if (doc.ok !== true) return false;
  const list = localOnly(p) ? doc.local : doc.cloud;
  return Array.isArray(list) && list.includes(verb);
}

export function priorityWay(p: Project): string | null {
  const pr = store.caps.doc?.priority as Obj | undefined;
  const v = pr ? (localOnly(p) ? pr.local : pr.cloud) : null;
  return typeof v === "string" ? v : null;
}

export function loadLocal(p: Project, force = false): Promise<void> {
  const doc = store.caps.doc;
  // Without the capabilities nothing is known to list: they are asked for.
  if (!doc) return loadCaps();
  if (!Array.isArray(doc.local) || !doc.local.includes("list")) return Promise.resolve();
  const e = store.local.get(p.root) ?? { at: 0, busy: null, list: null };
  store.local.set(p.root, e);
  if (e.busy) return e.busy;
  if (!force && e.list && Date.now() - e.at < MIN) return Promise.resolve();
  const shared = projectStatus(p)?.project?.shared === true;
  e.busy = cmd.localTasks(taskPlace(p), shared).then((list) => {
    e.busy = null;
    if (list.code === "unsupported") {
      if (store.caps.doc) store.caps.doc = { ...store.caps.doc, local: null };
      if (store.local.get(p.root) === e) store.local.delete(p.root);
    } else {
      e.list = list;
      e.at = Date.now();
      // The new local list is all there is of the project's tasks: a mark
      // whose task it lacks, read or failed, has settled.
      // Shared or not as known now: the project may have been shared while
      // the list was read.
      if (list.in_linked !== true && projectStatus(p)?.project?.shared !== true) settlePending(p, Date.now(), true);
    }
    changed();
  });
  return e.busy;
}

export const HERE_KEY = "cloud.tasks.proposedHere.v2";
export const QUEUED_KEY = "cloud.tasks.proposedQueued.v2";
export const SALT_KEY = "ondrel.account.salt.v1";

function readStorage(key: string, old: string): unknown {
  try {
    localStorage.removeItem(old);
    return JSON.parse(localStorage.getItem(key) ?? "null");
  } catch {
    return null;
  }
}
function writeStorage(key: string, v: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(v));
  } catch {
    // Failed writes are ignored.
  }
}

export function proposedHere(): HereEntry[] {
  return readHere(readStorage(HERE_KEY, "cloud.tasks.proposedHere"));
}
export function proposedQueued(): QueuedEntry[] {
  return readQueued(readStorage(QUEUED_KEY, "cloud.tasks.proposedQueued"));
}
export function saveHere(v: HereEntry[]): void {
  writeStorage(HERE_KEY, v);
}
export function saveQueued(v: QueuedEntry[]): void {
  writeStorage(QUEUED_KEY, v);
}

export function salt(): string | null {
  try {
    let s = localStorage.getItem(SALT_KEY);
    if (!s || !/^[0-9a-f]{32}$/.test(s)) {
      const b = new Uint8Array(16);
      crypto.getRandomValues(b);
      s = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
      localStorage.setItem(SALT_KEY, s);
    }
    return s;
  } catch {
    return null;
  }
}

export function tagOf(p: Project): string | null {
  const acc = projectStatus(p)?.account ?? store.computer.status?.account;
  return accountTag(typeof acc === "string" ? acc : null, salt());
}

export function loadCloud(p: Project, force = false): Promise<void> {
  const e = store.cloud.get(p.root) ?? { at: 0, busy: null, status: null, list: null };
  store.cloud.set(p.root, e);
  // One load per project at a time: a trigger during one is dropped.
  if (e.busy) return e.busy;
  if (!force && e.status && Date.now() - e.at < MIN) return Promise.resolve();
  e.busy = (async () => {
    const epoch = accountEpoch();
    const place = taskPlace(p);
    let status: CloudStatus;
    let list: TaskList;
    try {
      [status, list] = await Promise.all([cmd.cloudStatus(place.cwd, place.host, force), cmd.cloudTasks(place, force)]);
    } finally {
      e.busy = null;
    }
    settleCloud(p, e, normaliseWorkspace(status), list, epoch);
  })();
  return e.busy;
}

// Each opening of a project's view reads its cloud state (within the load's
// minute), whether or not this computer is connected, and the details of a
// task open there (`taskOpen`); `p` is the project the view shows, or null
// while it shows none.
let opened: string | null = null;
export function projectViewShown(p: Project | null, taskOpen: (p: Project) => void): void {
  const root = p?.root ?? null;
  if (root === opened) return;
  opened = root;
  if (!p) return;
  void loadCloud(p, false);
  taskOpen(p);
}

// What was read of a project's cloud state is forgotten and read afresh
// (after a share, an unlink or a sign-in ended).
export function reloadCloud(p: Project): Promise<void> {
  forgetCloud(p.root);
  return loadCloud(p, true);
}

export function forgetCloud(root: string): void {
  if (store.cloud.delete(root)) changed();
}

function settleCloud(p: Project, e: CloudEntry, status: CloudStatus, list: TaskList, epoch: number): void {
  // A folder here reads the account this computer is signed in to; an
  // answer read before the account last changed tells nothing new and is
  // not kept, nor one that shows the change itself.
  if (!p.host) learnAccount(status, epoch);
  if (epoch !== accountEpoch()) return;
  e.status = status;
  e.list = list;
  e.at = Date.now();
  store.backgroundReads.delete(p.root);
  const vault = status.project?.vault;
  const tag = tagOf(p);
  if (list.ok && typeof vault === "string" && vault && tag) {
    const m = matchQueued({ queued: proposedQueued(), here: proposedHere(), vault, tag, tasks: list.tasks, now: Date.now() });
    saveQueued(m.queued);
    saveHere(m.here);
  }
  if (status.project?.shared === true) settlePending(p);
  // A list read again lets the project's proposed tasks be read in the
  // background once more.
  store.backgroundReads.delete(p.root);
  followReads(p);
  changed();
}

// A shared list that arrives has reads that fell behind it made again, and
// the tasks a person proposed read in the background: at most 20 of those
// per project until its list is read again, 3 at a time.
const BACKGROUND_PER_PROJECT = 20;
const BACKGROUND_AT_ONCE = 3;
const backgroundWaiting: Array<{ p: Project; n: number }> = [];
let backgroundRunning = 0;

function followReads(p: Project): void {
  const list = store.cloud.get(p.root)?.list;
  if (!list?.ok || localOnly(p)) return;
  const follow = readsToFollow(list.tasks as Obj[], (n) => store.reads.get(taskKey(p.root, n)) ?? null);
  for (const n of follow.again) void readTask(p, n);
  for (const n of follow.fresh) {
    const counted = store.backgroundReads.get(p.root) ?? 0;
    if (counted >= BACKGROUND_PER_PROJECT) break;
    if (backgroundWaiting.some((w) => w.p.root === p.root && w.n === n)) continue;
    store.backgroundReads.set(p.root, counted + 1);
    backgroundWaiting.push({ p, n });
  }
  pumpBackground();
}

function pumpBackground(): void {
  while (backgroundRunning < BACKGROUND_AT_ONCE && backgroundWaiting.length) {
    const { p, n } = backgroundWaiting.shift()!;
    if (store.reads.has(taskKey(p.root, n))) continue;
    backgroundRunning++;
    void readTask(p, n, true).finally(() => {
      backgroundRunning--;
      pumpBackground();
    });
  }
}

// A local-only project's shared list is never forced: nothing of it changes
// under another computer's hand.
export function loadBoth(p: Project, force: boolean): Promise<void> {
  return Promise.all([loadCloud(p, force && !localOnly(p)), capsFresh().then(() => loadLocal(p, force))]).then(() => undefined);
}

// After a task was proposed, prioritised, brought into the vault or its
// request changed: the local list is read again (forced), and the shared
// state too for a project that is shared.
export function reloadAfterChange(p: Project): Promise<void> {
  return Promise.all([sharedProject(p) ? loadCloud(p, true) : undefined, capsFresh().then(() => loadLocal(p, true))]).then(() => undefined);
}

// The Orchestrator's tools wait for a project's cloud load at most 30 s; a
// load still running then goes on without them.
const TOOL_WAIT_MS = 30_000;
export function loadCloudForTool(p: Project, force = false): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((r) => (timer = setTimeout(r, TOOL_WAIT_MS)));
  const done = loadCloud(p, force).catch(() => undefined);
  return Promise.race([done, limit]).finally(() => clearTimeout(timer));
}

export function merged(p: Project): Merged | null {
  const c = store.cloud.get(p.root);
  return mergeLists({
    // The shared list counts only while this computer is connected.
    localOnly: localOnly(p) || !connected(),
    status: c?.status ?? null,
    cloud: c?.list ?? null,
    local: store.local.get(p.root)?.list ?? null,
  });
}

// The status that stands for a project's: its own once read, else, while
// this computer's own status failed (no Ondrel to ask, say), that one, as
// the project's is then not asked for.
function statusFor(p: Project): CloudStatus | null {
  const own = projectStatus(p);
  if (own) return own;
  const computer = store.computer.status;
  return computer && computer.ok !== true ? computer : null;
}

// The view's state of a project before its list: ready, checking or unknown.
export function projectState(p: Project): "ready" | "checking" | "unknown" {
  const status = statusFor(p);
  const localOffered = Array.isArray(store.caps.doc?.local) && (store.caps.doc!.local as unknown[]).includes("list");
  const local = store.local.get(p.root)?.list;
  if (localOnly(p) || local?.ok || status?.ok) return "ready";
  if (!status || (localOffered && !local)) return "checking";
  return "unknown";
}

// The error text of a project whose state is unknown.
export function projectError(p: Project): string {
  return statusFor(p)?.error ?? "";
}

export function loading(p: Project): boolean {
  return !!store.cloud.get(p.root)?.busy || !!store.local.get(p.root)?.busy;
}

export function listStale(p: Project): boolean {
  const l = store.cloud.get(p.root)?.list;
  return !l || !l.ok || !!l.stale;
}

// ------------------------------------------------------------------ single reads

// Background reads that end close together share one redraw.
const BACKGROUND_REDRAW_MS = 150;
let backgroundRedraw: ReturnType<typeof setTimeout> | null = null;
function redrawSoon(): void {
  if (backgroundRedraw) return;
  backgroundRedraw = setTimeout(() => {
    backgroundRedraw = null;
    changed();
  }, BACKGROUND_REDRAW_MS);
}

// One read per task at a time: a caller while one runs gets its answer. A
// rejected call is kept as a failed answer, with `rejected` set, as a start
// on the task counts it as no answer at all.
export function readTask(p: Project, n: number, background = false): Promise<Obj | null> {
  const key = taskKey(p.root, n);
  const r = store.reads.get(key) ?? { busy: false, read: null, pairs: new Set<string>() };
  store.reads.set(key, r);
  if (r.busy && r.running) return r.running;
  r.busy = true;
  const epoch = accountEpoch();
  if (!background) changed();
  r.running = cmd.cloudTaskShow(taskPlace(p), n).then((a) => {
    if (epoch !== accountEpoch()) return null;
    r.busy = false;
    r.running = undefined;
    r.read = a.answer;
    r.rejected = a.rejected;
    if (background) redrawSoon();
    else changed();
    readAgainIfBehind(p, n);
    return a.answer;
  });
  return r.running;
}

// A read that fell behind the listed record is made again as soon as it is
// seen, once for each pair of the list's state and `updated`.
function readAgainIfBehind(p: Project, n: number): void {
  const list = store.cloud.get(p.root)?.list;
  if (!list?.ok || localOnly(p)) return;
  const item = (list.tasks as Obj[]).find((t) => t.number === n);
  if (!item) return;
  const follow = readsToFollow([item], (m) => store.reads.get(taskKey(p.root, m)) ?? null);
  if (follow.again.includes(n)) void readTask(p, n);
}

export function readOf(p: Project, n: number): { busy: boolean; read: Obj | null; rejected?: boolean } | null {
  return store.reads.get(taskKey(p.root, n)) ?? null;
}

// ------------------------------------------------------------------ pending marks

// One reload timer per project: marks left in one project must not wait on
// another project's timer.
const settleTimers = new Map<string, ReturnType<typeof setTimeout>>();

export function settlePending(p: Project, now = Date.now(), localListed = false): void {
  const m = merged(p);
  const byNumber = new Map((m?.tasks ?? []).map((t) => [t.number, t]));
  // A task is gone only from a list that was read: a shared task from the
  // shared list, a local one from the local list. A failed shared read tells
  // nothing of the task, and its mark waits for a list or its 3 minutes.
  // The local loader's new list of a project that is not shared is all of
  // its tasks, whatever that list answered.
  const c = store.cloud.get(p.root);
  const sharedRead = !localOnly(p) && c?.status?.ok === true && c.status.project?.shared === true && c.list?.ok === true;
  const localRead = store.local.get(p.root)?.list?.ok === true;
  const gone = (n: number) => !byNumber.has(n) && (localListed || (n > 0 && !localOnly(p) ? sharedRead : localRead));
  let left = false;
  for (const [key, pend] of store.pending) {
    if (!key.startsWith(`${p.root}#`)) continue;
    const n = Number(key.slice(p.root.length + 1));
    const t = byNumber.get(n);
    if (gone(n) || (t && t.state !== pend.state) || now - pend.at > 3 * MIN) store.pending.delete(key);
    else left = true;
  }
  for (const [key, pend] of store.prioPending) {
    if (!key.startsWith(`${p.root}#`)) continue;
    const n = Number(key.slice(p.root.length + 1));
    const t = byNumber.get(n);
    const labels = Array.isArray(t?.labels) ? (t!.labels as string[]).map((l) => l.toLowerCase()) : [];
    const same =
      t &&
      String(t.priority ?? "normal").toLowerCase() === pend.priority.toLowerCase() &&
      (pend.labels === null || pend.labels.join(",").toLowerCase() === labels.join(","));
    if (gone(n) || same || now - pend.at > 3 * MIN) store.prioPending.delete(key);
    else left = true;
  }
  for (const [key, at] of store.notConfirmed) if (key.startsWith(`${p.root}#`) && now - at > MIN) store.notConfirmed.delete(key);
  if (left && !settleTimers.has(p.root))
    settleTimers.set(
      p.root,
      setTimeout(() => {
        settleTimers.delete(p.root);
        void capsFresh().then(() => loadLocal(p, true));
        if (!localOnly(p)) void loadCloud(p, true);
      }, 15_000),
    );
}
