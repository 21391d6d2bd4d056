// What the interface itself tells the logbook, as pure rules: the
// sentences of sessions that wait now, the event of a session's state
// change, and the folder events between two snapshots of the folders and
// session assignments. Nothing here touches the page.
import { waitingTime, type LogbookEvent, type Statement } from "./logic";

export interface LiveSession {
  key: string;
  name: string;
  state: string;
  // When the session entered its present state (ms).
  since: number;
  // The shared task the session works on.
  task?: number;
}

const WAITING_TEXT: Record<string, (name: string) => string> = {
  permission: (n) => `${n} asks for approval`,
  input: (n) => `${n} asks`,
  error: (n) => `${n} failed`,
  limited: (n) => `${n} is at its limit`,
};

export function isWaiting(state: string): boolean {
  return state in WAITING_TEXT;
}

// The "Needs you" sentences of the sessions waiting now, longest waiting first.
export function waitingStatements(sessions: readonly LiveSession[], now: number): Statement[] {
  return sessions
    .filter((s) => isWaiting(s.state))
    .sort((a, b) => a.since - b.since)
    .map((s) => ({
      section: "you" as const,
      text: WAITING_TEXT[s.state]!(s.name || "A session"),
      time: waitingTime(Math.max(0, now - s.since)),
      lead: s.state === "error" ? ("fail" as const) : ("needs" as const),
      open: s.key,
      live: true,
      who: s.key,
      ...(s.task ? { links: [{ task: s.task, label: `Task #${s.task}` }] } : {}),
    }));
}

const STATE_EVENTS: Record<string, { kind: string; label: string }> = {
  done: { kind: "session.finished", label: "Done" },
  permission: { kind: "session.asked", label: "Needs approval" },
  input: { kind: "session.asked", label: "Needs your answer" },
  error: { kind: "session.failed", label: "Error" },
  limited: { kind: "session.limited", label: "Limited" },
  exited: { kind: "session.ended", label: "Ended" },
};

// The logbook event of a state change, or none (same state, a state that
// is not told, or a question following a question).
export function stateEvent(
  before: string,
  after: string,
  s: { key: string; name: string; project?: string; byOrchestrator?: boolean },
): (Partial<LogbookEvent> & { kind: string }) | null {
  if (before === after) return null;
  const told = STATE_EVENTS[after];
  if (!told) return null;
  if (told.kind === "session.asked" && (before === "permission" || before === "input")) return null;
  return {
    kind: told.kind,
    session: s.name,
    key: s.key,
    ...(s.project ? { project: s.project } : {}),
    state: told.label,
    ...(s.byOrchestrator ? { by: "Orchestrator" } : {}),
  };
}

// The event of a closed session; none for the Orchestrator's own.
export function closedEvent(rec: Record<string, unknown>): (Partial<LogbookEvent> & { kind: string }) | null {
  if (rec.queen === true || typeof rec.id !== "string") return null;
  const name = (typeof rec.name === "string" && rec.name) || (typeof rec.title === "string" && rec.title) || rec.id;
  return {
    kind: "session.closed",
    session: name,
    key: rec.id,
    ...(typeof rec.cwd === "string" && rec.cwd ? { project: rec.cwd } : {}),
  };
}

// ---- folders and assignments

export interface FolderSnapshot {
  // folder id → name
  folders: Map<string, string>;
  // session id → folder id
  assign: Map<string, string>;
  // session id → its name, for every listed session whose name is known
  names: Map<string, string>;
}

// `byApp` holds the folders this app renamed after their umbrella task
// (folder id → the name it gave), told apart from the person's renames.
export function folderEvents(
  prev: FolderSnapshot,
  next: FolderSnapshot,
  byApp: ReadonlyMap<string, string> = new Map(),
): (Partial<LogbookEvent> & { kind: string })[] {
  const out: (Partial<LogbookEvent> & { kind: string })[] = [];
  for (const [id, name] of next.folders) {
    const old = prev.folders.get(id);
    if (old === undefined) out.push({ kind: "folder.created", folder: name });
    else if (old !== name && byApp.get(id) === name)
      out.push({ kind: "folder.renamed", folder: name, summary: `Named after its umbrella task; was \u201c${old}\u201d`, by: "This app" });
    else if (old !== name) out.push({ kind: "folder.renamed", folder: name, summary: `Was \u201c${old}\u201d` });
  }
  for (const [id, name] of prev.folders) if (!next.folders.has(id)) out.push({ kind: "folder.deleted", folder: name });
  const sessions = new Set([...prev.assign.keys(), ...next.assign.keys()]);
  for (const s of sessions) {
    const was = prev.assign.get(s);
    const now = next.assign.get(s);
    if (was === now) continue;
    // A session that is gone was closed, not moved.
    const name = next.names.get(s);
    if (!name) continue;
    if (now !== undefined) {
      // Also a session first seen already in a folder: it was started into it.
      out.push({ kind: "session.moved", session: name, folder: next.folders.get(now) ?? "" });
    } else {
      // Losing its folder because the folder was deleted is no move.
      if (was !== undefined && !next.folders.has(was)) continue;
      const old = was !== undefined ? prev.folders.get(was) : undefined;
      out.push({ kind: "session.moved", session: name, summary: `Out of \u201c${old ?? "a folder"}\u201d` });
    }
  }
  return out;
}

// ---- the stored state

// The logbook's state in "state.json": loaded once, and never saved before
// that, since a save then would replace the stored state with an empty one.
export class BookState {
  value: Record<string, unknown> = {};
  loaded = false;
  constructor(
    private readonly read: () => Promise<Record<string, unknown>>,
    private readonly write: (v: Record<string, unknown>) => Promise<unknown>,
  ) {}

  async load(): Promise<void> {
    try {
      const v = await this.read();
      this.value = v && typeof v === "object" && !Array.isArray(v) ? v : {};
    } catch (err) {
      console.warn("logbook state", err);
      this.value = {};
    }
    this.loaded = true;
  }

  async save(): Promise<boolean> {
    if (!this.loaded) return false;
    try {
      await this.write(this.value);
      return true;
    } catch (err) {
      console.warn("logbook state", err);
      return false;
    }
  }
}
