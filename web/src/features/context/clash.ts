// The clash tracker: which session edited which file (by its repository
// key) during the last 3 hours, whether an agent's edit clashes with one of
// them, and the answers to the core's "overlap-check" questions. Kept in
// local storage under "cloud.overlap.v1".
export const OVERLAP_KEY = "cloud.overlap.v1";
const WINDOW_MS = 10_800_000; // 3 hours
const SEEN_CAP = 2000;

export interface Mark {
  key: string;
  file: string;
  at: number;
}

export interface Clash {
  id: string;
  key: string;
  other: string;
  file: string;
  path: string;
  otherAt: number;
  at: number;
  reply: number | null;
  done: boolean;
}

export interface OverlapQuestion {
  id: number;
  ws_session?: string;
  agent_session_id?: unknown;
  tool?: string;
  files?: unknown;
}

export interface Me {
  id: string;
  agentId: string | null;
}

export interface TrackedSession {
  id: string;
  agentId: string | null;
  live: boolean;
  queen: boolean;
}

export type ClashAction = "go" | "hand" | "pause";

export interface OverlapResult {
  decision: "none" | "deny";
  reason?: string;
}

export interface Storage {
  read(): string | null;
  write(text: string): void;
}

export interface TrackerDeps {
  send: (id: number, result: OverlapResult) => void;
  storage: Storage;
  newId: () => string;
  now: () => number;
}

// A set in insertion order that forgets its oldest entries past the cap.
class CappedSet {
  private items = new Set<number>();
  has(v: number): boolean {
    return this.items.has(v);
  }
  add(v: number): void {
    this.items.add(v);
    while (this.items.size > SEEN_CAP) this.items.delete(this.items.values().next().value as number);
  }
}

// Scratch space and plan files are the agent's own, never shared work.
export function trackedPath(path: string): boolean {
  return !path.includes("/scratchpad/") && !/(^|\/)\.claude\/plans\//.test(path);
}

interface FileRef {
  file: string;
  path: string;
}

function filesOf(v: unknown): FileRef[] | null {
  if (!Array.isArray(v)) return null;
  const out: FileRef[] = [];
  for (const f of v) {
    if (!f || typeof f !== "object") continue;
    const o = f as { file?: unknown; path?: unknown };
    if (typeof o.file !== "string") continue;
    out.push({ file: o.file, path: typeof o.path === "string" ? o.path : o.file });
  }
  return out;
}

export class ClashTracker {
  marks: Mark[] = [];
  clashes: Clash[] = [];
  private handled = new CappedSet();
  private answered = new CappedSet();

  constructor(private deps: TrackerDeps) {
    this.load();
  }

  // The clashes an edit raises; none when it may go on (then answered at once).
  check(q: OverlapQuestion, me: Me | null, sessions: TrackedSession[], now: number): Clash[] {
    if (this.handled.has(q.id)) return [];
    this.handled.add(q.id);
    const files = filesOf(q.files);
    if (!me || !files || files.length === 0) {
      this.reply(q.id, { decision: "none" });
      return [];
    }
    const tracked = files.filter((f) => trackedPath(f.path));
    const others = sessions.filter((s) => s.id !== me.id && s.live && !s.queen && !(me.agentId && s.agentId === me.agentId));
    const raised: Clash[] = [];
    for (const f of tracked) {
      for (const o of others) {
        const mark = this.latestMark(o.id, f.file, now);
        if (!mark) continue;
        if (this.recentClash(me.id, o.id, f.file, now)) continue;
        if (raised.some((c) => c.other === o.id && c.file === f.file)) continue;
        raised.push({ id: "", key: me.id, other: o.id, file: f.file, path: f.path, otherAt: mark.at, at: now, reply: q.id, done: false });
      }
    }
    if (raised.length === 0) {
      this.recordMarks(me.id, tracked, now);
      this.save();
      this.reply(q.id, { decision: "none" });
      return [];
    }
    for (const c of raised) c.id = this.deps.newId();
    this.clashes.push(...raised);
    this.save();
    return raised;
  }

  answer(clash: Clash, action: ClashAction, otherName: string, now: number): void {
    const group = clash.reply != null ? this.clashes.filter((c) => c.reply === clash.reply) : [clash];
    if (!group.includes(clash)) group.push(clash);
    const reply = clash.reply;
    for (const c of group) {
      c.done = true;
      c.reply = null;
    }
    let sent = false;
    if (reply != null) sent = this.reply(reply, resultFor(action, otherName));
    if (sent && action === "go")
      this.recordMarks(
        clash.key,
        group.map((c) => ({ file: c.file, path: c.path })),
        now,
      );
    this.save();
  }

  prune(now: number): void {
    const before = this.clashes.length;
    this.clashes = this.clashes.filter((c) => now - c.at < WINDOW_MS);
    if (this.clashes.length !== before) this.save();
  }

  // Sends an answer at most once per question.
  reply(id: number, result: OverlapResult): boolean {
    if (this.answered.has(id)) return false;
    this.answered.add(id);
    this.deps.send(id, result);
    return true;
  }

  load(): void {
    const now = this.deps.now();
    let doc: { marks?: unknown; seen?: unknown } = {};
    try {
      doc = JSON.parse(this.deps.storage.read() ?? "{}") ?? {};
    } catch {
      doc = {};
    }
    const fresh = (at: unknown): at is number => typeof at === "number" && now - at <= WINDOW_MS;
    this.marks = [];
    for (const m of Array.isArray(doc.marks) ? doc.marks : []) {
      const o = (m ?? {}) as Partial<Mark>;
      if (typeof o.key === "string" && typeof o.file === "string" && fresh(o.at)) this.marks.push({ key: o.key, file: o.file, at: o.at });
    }
    this.clashes = [];
    for (const s of Array.isArray(doc.seen) ? doc.seen : []) {
      const o = (s ?? {}) as { key?: unknown; other?: unknown; file?: unknown; path?: unknown; at?: unknown };
      if (typeof o.key !== "string" || typeof o.other !== "string" || typeof o.file !== "string" || !fresh(o.at)) continue;
      this.clashes.push({
        id: this.deps.newId(),
        key: o.key,
        other: o.other,
        file: o.file,
        path: typeof o.path === "string" ? o.path : o.file,
        otherAt: o.at,
        at: o.at,
        reply: null,
        done: true,
      });
    }
  }

  save(): void {
    const seen = this.clashes.map((c) => ({ key: c.key, other: c.other, file: c.file, path: c.path, at: c.at }));
    try {
      this.deps.storage.write(JSON.stringify({ marks: this.marks, seen }));
    } catch {
      // A full or refused storage only forgets; the answers still go out.
    }
  }

  private latestMark(session: string, file: string, now: number): Mark | null {
    let best: Mark | null = null;
    for (const m of this.marks) if (m.key === session && m.file === file && now - m.at <= WINDOW_MS && (!best || m.at > best.at)) best = m;
    return best;
  }

  private recentClash(a: string, b: string, file: string, now: number): boolean {
    return this.clashes.some(
      (c) => c.file === file && now - c.at < WINDOW_MS && ((c.key === a && c.other === b) || (c.key === b && c.other === a)),
    );
  }

  private recordMarks(session: string, files: FileRef[], now: number): void {
    const keys = new Set(files.filter((f) => trackedPath(f.path)).map((f) => f.file));
    this.marks = this.marks.filter((m) => now - m.at <= WINDOW_MS && !(m.key === session && keys.has(m.file)));
    for (const file of keys) this.marks.push({ key: session, file, at: now });
  }
}

export function resultFor(action: ClashAction, otherName: string): OverlapResult {
  if (action === "go") return { decision: "none" };
  if (action === "hand")
    return {
      decision: "deny",
      reason: `The person handed this work over: ${otherName} is changing this file too. Stop here; do not change it.`,
    };
  return {
    decision: "deny",
    reason: `The person paused this session: ${otherName} is changing this file too. Stop and wait for the person before you change it.`,
  };
}

// "12s", "5m", "3h", "2d".
export function sinceText(ms: number): string {
  const s = Math.max(0, ms) / 1000;
  if (s < 60) return `${Math.round(s)}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 48 * 3600) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

// Open while not answered, both sessions are there, and its question still
// waits or it is younger than 30 minutes.
export function clashOpen(c: Clash, exists: (id: string) => boolean, now: number): boolean {
  return !c.done && exists(c.key) && exists(c.other) && (c.reply != null || now - c.at < 1_800_000);
}

// The title of a session's "Clash" badge: one line per open clash that
// involves it; null when there is none.
export function clashBadgeTitle(clashes: readonly Clash[], id: string, exists: (id: string) => boolean, now: number): string | null {
  const lines = clashes
    .filter((c) => (c.key === id || c.other === id) && clashOpen(c, exists, now))
    .map((c) => {
      const file = c.path.slice(c.path.lastIndexOf("/") + 1) || c.path;
      return `${file}: ${c.key === id ? "starting to edit what another session changed" : "another session is starting to edit it"}`;
    });
  return lines.length ? lines.join("\n") : null;
}
