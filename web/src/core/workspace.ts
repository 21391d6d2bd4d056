// The workspace document: what the interface must find again after a
// restart. Saved whole, 250 ms after the last change; restored key by key,
// each key checked on its own so that a bad value falls back to its default
// without touching the others. Keys that belong to features this build does
// not have yet are carried through as they were stored.
import { readQuiet } from "./notify";
import type { Clock } from "./schedule";

type Obj = Record<string, unknown>;

// Top-level keys in the order in which they are written.
export const WORKSPACE_KEYS = [
  "version",
  "sessions",
  "focused",
  "recentCwds",
  "inspOpen",
  "sideOpen",
  "names",
  "hidden",
  "closedRemote",
  "lastRead",
  "ident",
  "paneMode",
  "termViews",
  "folders",
  "assign",
  "collapsed",
  "askAgents",
  "queenMay",
  "queenAgent",
  "queenModel",
  "defaultAgent",
  "queenBatchMin",
  "queenCompactAt",
  "pacemaker",
  "queenPending",
  "startQueue",
  "orchestrator",
  "queenDigest",
  "queenPace",
  "queenCompacts",
  "queenEpisodic",
  "queenEpisodes",
  "cardFold",
  "notify",
  "notifyAsk",
  "termFont",
  "termFamily",
  "textSize",
  "termColors",
  "copyOnSelect",
  "optionMeta",
  "optionMetaFrom",
  "onboarded",
  "welcomeCwd",
  "welcomeHost",
  "prio",
  "quiet",
  "split",
  "queenConvs",
  "convFolders",
  "lastConv",
  "queenBusSeen",
  "queenBusSince",
  "heldFirst",
  "pipelineDelivery",
  "projects",
  "projDismissed",
  "foldersPlaced",
  "taskFoldersFiled",
  "rootMemo",
] as const;

// Kept as stored until the features that own them check them.
export const CARRIED_KEYS = [
  "pacemaker",
  "queenPending",
  "startQueue",
  "orchestrator",
  "queenDigest",
  "queenPace",
  "queenCompacts",
  "queenEpisodes",
  "heldFirst",
  "pipelineDelivery",
] as const;

export type QueenMay = "observe" | "organise" | "execute";
export type AskState = "unasked" | "accepted" | "declined";

export interface Split {
  a: string;
  b: string;
  focus: 0 | 1;
  ratio: number;
  modes?: unknown;
}

export interface WorkspaceState {
  sessions: Obj[];
  focused: string | null;
  recentCwds: string[];
  inspOpen: boolean;
  sideOpen: boolean;
  names: Record<string, string>;
  hidden: string[];
  closedRemote: Obj[];
  lastRead: number;
  ident: Record<string, [number, number]>;
  paneMode: "chat" | "terminal";
  termViews: boolean;
  folders: Obj[];
  assign: Record<string, string>;
  collapsed: Record<string, boolean>;
  askAgents: boolean;
  queenMay: QueenMay;
  queenAgent: string;
  queenModel: string;
  defaultAgent: string | null;
  queenBatchMin: number;
  queenCompactAt: number;
  queenEpisodic: boolean;
  cardFold: Record<string, true>;
  notify: boolean;
  notifyAsk: AskState;
  termFont: number;
  termFamily: string;
  textSize: number;
  termColors: Obj | null;
  copyOnSelect: boolean;
  optionMeta: boolean;
  optionMetaFrom: "you" | "default" | "iterm";
  onboarded: boolean;
  welcomeCwd: string;
  welcomeHost: string;
  prio: Record<string, 1 | 2 | 3>;
  quiet: { on: boolean; from: string; to: string };
  split: Split | null;
  queenConvs: Obj[];
  convFolders: Array<{ id: string; name: string }>;
  lastConv: string;
  queenBusSeen: Record<string, number>;
  queenBusSince: number;
  projects: Obj[];
  projDismissed: Record<string, string[]>;
  foldersPlaced: boolean;
  taskFoldersFiled: boolean;
  rootMemo: Record<string, string>;
  carried: Obj;
  // The state came from a stored workspace (not written).
  stored: boolean;
}

export interface RestoreContext {
  now: number;
  shellDir?: string;
  os: "linux" | "macos" | "windows";
  installed?: (family: string) => boolean;
}

// ------------------------------------------------------------------ small checks

const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const bool = (v: unknown, d: boolean): boolean => (typeof v === "boolean" ? v : d);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

function clampRound(v: unknown, lo: number, hi: number, d: number, step = 1): number {
  const n = num(v);
  if (n === null) return d;
  return Math.min(hi, Math.max(lo, Math.round(n / step) * step));
}

function stringMap(v: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (isObj(v)) for (const [k, x] of Object.entries(v)) if (typeof x === "string") out[k] = x;
  return out;
}

function stringList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

export const textSizeOf = (v: unknown): number => clampRound(v, 85, 130, 100, 5);
export const termFontOf = (v: unknown): number => clampRound(v, 11, 18, 13);

export const DEFAULT_FAMILY = { macos: "SF Mono", windows: "Cascadia Mono", linux: "DejaVu Sans Mono" } as const;

export function termFamilyOf(v: unknown, os: RestoreContext["os"], installed: (f: string) => boolean = () => true): string {
  const t = typeof v === "string" ? v.trim() : "";
  if (!t) return DEFAULT_FAMILY[os];
  if (t === "SF Mono" && os !== "macos" && !installed(t)) return DEFAULT_FAMILY[os];
  return t;
}

export function quietOf(v: unknown): WorkspaceState["quiet"] {
  return readQuiet(v);
}

const COMPACT_AT = [0, 100000, 150000, 200000, 300000, 400000];
const CARD_FOLD: Record<string, string> = {
  "What it does": "does",
  "Files & artifacts": "files",
  Tasks: "tasks",
  Knowledge: "knowledge",
  Ondrel: "ondrel",
  Results: "results",
};
const LEVELS = ["observe", "organise", "execute"];
const isAbsolute = (p: string) => p.startsWith("/") || /^[A-Za-z]:[\\/]/.test(p);
const BUS_SEEN_MAX = 2000;
const DAY2 = 48 * 3600_000;

function closedRemoteOf(v: unknown): Obj[] {
  if (!Array.isArray(v)) return [];
  const out: Obj[] = [];
  const seen = new Set<string>();
  for (const e of v) {
    if (!isObj(e) || typeof e.session_id !== "string" || typeof e.host !== "string" || seen.has(e.session_id)) continue;
    seen.add(e.session_id);
    const title = typeof e.title === "string" && e.title.trim() ? e.title : e.session_id.slice(0, 8);
    const r: Obj = { session_id: e.session_id, cwd: str(e.cwd) ?? "", title, updated: num(e.updated) ?? 0, host: e.host };
    if (typeof e.rcwd === "string") r.rcwd = e.rcwd;
    // The closed session's own id: the logbook and the companion's activity
    // record name the session by it.
    if (typeof e.key === "string" && e.key) r.key = e.key;
    out.push(r);
    if (out.length === 40) break;
  }
  return out;
}

function projectsOf(v: unknown): Obj[] {
  if (!Array.isArray(v)) return [];
  const out: Obj[] = [];
  const roots = new Set<string>();
  for (const e of v) {
    if (!isObj(e) || typeof e.root !== "string" || !isAbsolute(e.root) || roots.has(e.root)) continue;
    roots.add(e.root);
    const p: Obj = { ...e };
    if (p.level !== undefined && !LEVELS.includes(p.level as string)) delete p.level;
    if (p.prio !== undefined && ![1, 2, 3].includes(p.prio as number)) delete p.prio;
    out.push(p);
  }
  return out;
}

function identOf(v: unknown): WorkspaceState["ident"] {
  const out: WorkspaceState["ident"] = {};
  if (!isObj(v)) return out;
  for (const [k, x] of Object.entries(v)) {
    if (!Array.isArray(x) || x.length !== 2) continue;
    const [m, c] = x;
    if (Number.isInteger(m) && Number.isInteger(c) && (m as number) >= 0 && (m as number) < 16 && (c as number) >= 0 && (c as number) < 12)
      out[k] = [m as number, c as number];
  }
  return out;
}

function busSeenOf(v: unknown, now: number): Record<string, number> {
  if (!isObj(v)) return {};
  const kept = Object.entries(v).filter((e): e is [string, number] => typeof e[1] === "number" && now - e[1] <= DAY2);
  kept.sort((a, b) => b[1] - a[1]);
  return Object.fromEntries(kept.slice(0, BUS_SEEN_MAX));
}

function optionMetaOf(v: Obj): { optionMeta: boolean; optionMetaFrom: WorkspaceState["optionMetaFrom"] } {
  const from = v.optionMetaFrom;
  if (typeof v.optionMeta === "boolean" && (from === "you" || (from === undefined && v.optionMeta === false)))
    return { optionMeta: v.optionMeta, optionMetaFrom: "you" };
  return { optionMeta: false, optionMetaFrom: "default" };
}

export function splitOf(v: unknown, sessionIds: string[]): Split | null {
  if (!isObj(v) || typeof v.a !== "string" || typeof v.b !== "string" || v.a === v.b) return null;
  if (!sessionIds.includes(v.a) || !sessionIds.includes(v.b)) return null;
  const r = num(v.ratio);
  const s: Split = { a: v.a, b: v.b, focus: v.focus === 1 ? 1 : 0, ratio: r === null ? 0.5 : Math.min(0.8, Math.max(0.2, r)) };
  if (v.modes !== undefined) s.modes = v.modes;
  return s;
}

function convsOf(v: unknown, sessions: Obj[]): Obj[] {
  const convs = Array.isArray(v)
    ? v.filter((c): c is Obj => isObj(c) && typeof c.id === "string" && (c.id === "cloud" || c.id.startsWith("c-")))
    : [];
  const needsCloud = !convs.some((c) => c.id === "cloud") && sessions.some((s) => s.queen === true && s.conv === undefined);
  return needsCloud ? [{ id: "cloud", title: "General" }, ...convs] : convs;
}

// ------------------------------------------------------------------ priorities

// A session's priority is kept under its session key: its agent conversation
// id when it has one, else its session id (under which older documents may
// still hold it).
type Keyed = { id?: unknown; claudeSessionId?: unknown };
const keyOf = (s: Keyed): string => (typeof s.claudeSessionId === "string" && s.claudeSessionId) || String(s.id);

export function priorityOf(prio: WorkspaceState["prio"], s: Keyed): 1 | 2 | 3 {
  return prio[keyOf(s)] ?? prio[String(s.id)] ?? 2;
}

export function withPriority(prio: WorkspaceState["prio"], s: Keyed, n: 1 | 2 | 3): WorkspaceState["prio"] {
  const out = { ...prio };
  delete out[String(s.id)];
  out[keyOf(s)] = n;
  return out;
}

// ------------------------------------------------------------------ restore

export function defaultState(os: RestoreContext["os"] = "linux", now = Date.now()): WorkspaceState {
  return restoreWorkspace(null, { now, os });
}

// A stored session record as the page keeps it. The agent program's own
// conversation id has one key, `claudeSessionId`, for every agent; records
// of sessions over ACP saved before kept it under `agentSessionId`, which is
// read into it (when it holds none) and not written again.
function restoredSession(r: Obj): Obj {
  const { agentSessionId: older, ...kept } = r;
  const own = typeof kept.claudeSessionId === "string" && kept.claudeSessionId !== "";
  if (!own && typeof older === "string" && older) kept.claudeSessionId = older;
  if (kept.claudeSessionId === null) delete kept.claudeSessionId;
  return kept;
}

export function restoreWorkspace(doc: Obj | null, ctx: RestoreContext): WorkspaceState {
  const d = doc ?? {};
  const sessions = Array.isArray(d.sessions) ? d.sessions.filter(isObj).map(restoredSession) : [];
  const ids = sessions.map((s) => s.id).filter((x): x is string => typeof x === "string");
  const recentCwds = stringList(d.recentCwds)
    .filter((c) => c && c !== ctx.shellDir)
    .slice(0, 12);
  const termViews = d.termViews === true;
  const queenConvs = convsOf(d.queenConvs, sessions);
  const lastConv =
    typeof d.lastConv === "string" && (d.lastConv === "cloud" || queenConvs.some((c) => c.id === d.lastConv && c.archived !== true))
      ? d.lastConv
      : "cloud";
  const queenAgent = typeof d.queenAgent === "string" && d.queenAgent.trim() ? d.queenAgent : "claude";
  const defaultAgent = typeof d.defaultAgent === "string" ? d.defaultAgent.trim().toLowerCase() : "";
  const batch = num(d.queenBatchMin);
  const cardFold: Record<string, true> = {};
  if (isObj(d.cardFold))
    for (const [k, x] of Object.entries(d.cardFold)) {
      const key = Object.values(CARD_FOLD).includes(k) ? k : CARD_FOLD[k];
      if (key && x === true) cardFold[key] = true;
    }
  const prio: WorkspaceState["prio"] = {};
  if (isObj(d.prio)) for (const [k, x] of Object.entries(d.prio)) if (x === 1 || x === 2 || x === 3) prio[k] = x;
  const collapsed: Record<string, boolean> = {};
  if (isObj(d.collapsed)) for (const [k, x] of Object.entries(d.collapsed)) if (typeof x === "boolean") collapsed[k] = x;
  const projDismissed: Record<string, string[]> = {};
  if (isObj(d.projDismissed)) for (const [k, x] of Object.entries(d.projDismissed)) if (Array.isArray(x)) projDismissed[k] = stringList(x);
  const welcomeCwd = str(d.welcomeCwd) ?? "";
  const carried: Obj = {};
  for (const k of CARRIED_KEYS) if (d[k] !== undefined) carried[k] = d[k];
  const onboardedDefault = sessions.some((s) => s.queen !== true) || recentCwds.length > 0;
  return {
    sessions,
    focused: typeof d.focused === "string" && ids.includes(d.focused) ? d.focused : null,
    recentCwds,
    inspOpen: bool(d.inspOpen, false),
    sideOpen: bool(d.sideOpen, true),
    names: stringMap(d.names),
    hidden: stringList(d.hidden).slice(-500),
    closedRemote: closedRemoteOf(d.closedRemote),
    lastRead: num(d.lastRead) ?? 0,
    ident: identOf(d.ident),
    termViews,
    paneMode: termViews && d.paneMode === "terminal" ? "terminal" : "chat",
    folders: Array.isArray(d.folders) ? (d.folders.filter((f) => isObj(f) && typeof f.id === "string") as Obj[]) : [],
    assign: stringMap(d.assign),
    collapsed,
    askAgents: bool(d.askAgents, false),
    queenMay: LEVELS.includes(d.queenMay as string) ? (d.queenMay as QueenMay) : "organise",
    queenAgent,
    queenModel: str(d.queenModel) ?? "",
    defaultAgent: defaultAgent || null,
    queenBatchMin: batch !== null && batch > 0 ? Math.min(30, Math.max(1, Math.round(batch))) : 5,
    queenCompactAt: COMPACT_AT.includes(d.queenCompactAt as number) ? (d.queenCompactAt as number) : 200000,
    queenEpisodic: d.queenEpisodic !== false,
    cardFold,
    notify: bool(d.notify, true),
    notifyAsk: d.notifyAsk === "accepted" || d.notifyAsk === "declined" ? d.notifyAsk : "unasked",
    termFont: termFontOf(d.termFont),
    termFamily: termFamilyOf(d.termFamily, ctx.os, ctx.installed),
    textSize: textSizeOf(d.textSize),
    termColors: isObj(d.termColors) && d.termColors.ansi !== undefined ? d.termColors : null,
    copyOnSelect: bool(d.copyOnSelect, false),
    ...optionMetaOf(d),
    onboarded: bool(d.onboarded, onboardedDefault),
    welcomeCwd,
    welcomeHost: welcomeCwd ? (str(d.welcomeHost) ?? "") : "",
    prio,
    quiet: quietOf(d.quiet),
    split: splitOf(d.split, ids),
    queenConvs,
    convFolders: Array.isArray(d.convFolders)
      ? d.convFolders.filter((f): f is { id: string; name: string } => isObj(f) && typeof f.id === "string" && typeof f.name === "string")
      : [],
    lastConv,
    queenBusSeen: busSeenOf(d.queenBusSeen, ctx.now),
    queenBusSince: num(d.queenBusSince) ?? ctx.now - 30 * 60_000,
    projects: projectsOf(d.projects),
    projDismissed,
    foldersPlaced: d.foldersPlaced === true,
    taskFoldersFiled: d.taskFoldersFiled === true,
    rootMemo: stringMap(d.rootMemo),
    carried,
    stored: doc !== null,
  };
}

// ------------------------------------------------------------------ snapshot

// What a carried key holds before its feature first keeps anything there:
// these keys are always written.
function carriedEmpty(k: string): unknown {
  switch (k) {
    case "startQueue":
      return [];
    case "queenPace":
      return { scoped: [], asked: {}, held: {} };
    case "pipelineDelivery":
      return { marks: {}, newest: {}, counters: {}, wakes: {}, merged: {} };
    case "queenPending":
    case "queenDigest":
    case "queenCompacts":
    case "queenEpisodes":
    case "heldFirst":
      return {};
    default:
      return undefined;
  }
}

// A record's conversation id is written even while it has none.
const sessionDoc = (r: Obj): Obj => (typeof r.claudeSessionId === "string" ? r : { ...r, claudeSessionId: null });

export function snapshotWorkspace(s: WorkspaceState): Obj {
  const own: Obj = {
    version: 1,
    sessions: s.sessions.map(sessionDoc),
    focused: s.focused ?? undefined,
    recentCwds: s.recentCwds.slice(0, 12),
    inspOpen: s.inspOpen,
    sideOpen: s.sideOpen,
    names: s.names,
    hidden: s.hidden.slice(-500),
    closedRemote: s.closedRemote.length ? s.closedRemote.slice(0, 40) : undefined,
    lastRead: s.lastRead,
    ident: s.ident,
    paneMode: s.paneMode,
    termViews: s.termViews ? true : undefined,
    folders: s.folders,
    assign: s.assign,
    collapsed: s.collapsed,
    askAgents: s.askAgents,
    queenMay: s.queenMay === "organise" ? undefined : s.queenMay,
    queenAgent: s.queenAgent === "claude" ? undefined : s.queenAgent,
    queenModel: s.queenModel || undefined,
    defaultAgent: s.defaultAgent ?? undefined,
    queenBatchMin: s.queenBatchMin,
    queenCompactAt: s.queenCompactAt,
    queenEpisodic: s.queenEpisodic,
    cardFold: s.cardFold,
    notify: s.notify,
    notifyAsk: s.notifyAsk,
    termFont: s.termFont,
    termFamily: s.termFamily,
    textSize: s.textSize,
    termColors: s.termColors ?? undefined,
    copyOnSelect: s.copyOnSelect,
    optionMeta: s.optionMeta,
    optionMetaFrom: s.optionMetaFrom,
    onboarded: s.onboarded,
    welcomeCwd: s.welcomeCwd || undefined,
    welcomeHost: s.welcomeCwd && s.welcomeHost ? s.welcomeHost : undefined,
    prio: s.prio,
    quiet: s.quiet,
    split: s.split ?? undefined,
    queenConvs: s.queenConvs,
    convFolders: s.convFolders,
    lastConv: s.lastConv,
    queenBusSeen: s.queenBusSeen,
    queenBusSince: s.queenBusSince,
    projects: s.projects,
    projDismissed: s.projDismissed,
    foldersPlaced: s.foldersPlaced,
    taskFoldersFiled: s.taskFoldersFiled,
    rootMemo: s.rootMemo,
  };
  const doc: Obj = {};
  for (const k of WORKSPACE_KEYS) {
    const v = Object.hasOwn(s.carried, k) ? s.carried[k] : (own[k] ?? carriedEmpty(k));
    if (v !== undefined) doc[k] = v;
  }
  return doc;
}

// ------------------------------------------------------------------ migration

const fold = (t: unknown) => (typeof t === "string" ? t.replace(/\s+/g, " ").trim() : "");

// Adjusts a loaded document; answers whether it must be saved again at the
// end of boot (a conversation was retitled).
export function migrateWorkspace(doc: Obj, home: string): boolean {
  if (Array.isArray(doc.sessions)) {
    doc.sessions = doc.sessions
      .filter((s) => !(isObj(s) && s.kind === "shell" && s.name === "Connect to your team" && !s.host && s.cwd === home))
      .map((s) => {
        if (!isObj(s)) return s;
        if (s.kind === "claude") return { ...s, kind: "agent", agent: "claude" };
        if (s.kind === "agent" && s.agent === undefined) return { ...s, agent: "claude" };
        return s;
      });
  }
  let retitled = false;
  if (Array.isArray(doc.queenConvs)) {
    const ids = new Set<string>();
    for (const c of doc.queenConvs) {
      if (!isObj(c) || c.named === "person" || fold(c.title) !== "New conversation") continue;
      c.title = "New session";
      if (typeof c.id === "string") ids.add(c.id);
      retitled = true;
    }
    if (Array.isArray(doc.sessions))
      for (const s of doc.sessions)
        if (isObj(s) && s.queen === true && typeof s.conv === "string" && ids.has(s.conv) && s.name === "Orchestrator · New conversation")
          s.name = "Orchestrator · New session";
  }
  return retitled;
}

// ------------------------------------------------------------------ saving

export interface WorkspaceBackend {
  save(json: string): Promise<unknown>;
  load(): Promise<unknown>;
}

export const SAVE_DELAY_MS = 250;
// Changes that keep coming (a conversation streaming) still reach the disk:
// a change waits at most this long for the burst it is in to end.
export const SAVE_MAX_WAIT_MS = 1000;

// A burst of changes writes once, with the state after the last change, and
// no later than SAVE_MAX_WAIT_MS after the first change it holds.
// `onFailure` hears every failed save with the number of failures in a row.
export function workspaceSaver(o: {
  backend: WorkspaceBackend;
  clock: Clock;
  snapshot: () => Obj;
  migrate: (doc: Obj) => boolean;
  delay?: number;
  onFailure?: (e: unknown, inARow: number) => void;
}) {
  let generation = 0;
  let failures = 0;
  // When the oldest change not yet written was made; null when all are.
  let firstUnsaved: number | null = null;
  const delay = o.delay ?? SAVE_DELAY_MS;
  const maxWait = Math.max(delay, SAVE_MAX_WAIT_MS);
  const save = (): void => {
    firstUnsaved = null;
    let text: string;
    try {
      text = JSON.stringify(o.snapshot());
    } catch (e) {
      failures++;
      o.onFailure?.(e, failures);
      return;
    }
    o.backend.save(text).then(
      () => (failures = 0),
      (e: unknown) => {
        failures++;
        o.onFailure?.(e, failures);
      },
    );
  };
  return {
    persist(): void {
      const mine = ++generation;
      const now = o.clock.now();
      firstUnsaved ??= now;
      const wait = Math.max(0, Math.min(delay, firstUnsaved + maxWait - now));
      o.clock.setTimer(() => {
        if (mine === generation) save();
      }, wait);
    },
    // Writes at once what is waiting (a change that must outlive a crash a
    // moment later).
    saveNow(): void {
      ++generation;
      save();
    },
    // The stored document after migration, or null (a first run).
    async load(): Promise<{ doc: Obj; migrated: boolean } | null> {
      const text = await o.backend.load();
      if (typeof text !== "string" || !text.trim()) return null;
      let doc: unknown;
      try {
        doc = JSON.parse(text);
      } catch {
        return null;
      }
      if (!isObj(doc)) return null;
      const migrated = o.migrate(doc);
      return { doc, migrated };
    },
  };
}
