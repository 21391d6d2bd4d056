// Turning agent events into the change review's recording calls: which
// paths a tool call touched, and one queue of calls per session so they
// reach the core one at a time, in event order.
import type { Place, ReviewIndex, ReviewTurn, TurnsPlace } from "./commands";

const EDIT_TOOLS = new Set([
  "Write",
  "Edit",
  "MultiEdit",
  "NotebookEdit",
  "ctx_patch",
  "ctx_edit",
  "ctx_write",
  "create_file",
  "str_replace_based_edit_tool",
]);
const EDIT_KINDS = new Set(["edit", "delete", "move"]);
const PATH_FIELDS = ["file_path", "path", "notebook_path", "abs_path"];

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

function firstPath(o: unknown): string | null {
  if (!isObj(o)) return null;
  for (const k of PATH_FIELDS) {
    const v = o[k];
    if (typeof v === "string" && v !== "") return v;
  }
  return null;
}

export function toolBaseName(name: string): string {
  const at = name.lastIndexOf("__");
  return at < 0 ? name : name.slice(at + 2);
}

// The paths a tool_start names, each once, none under a scratchpad folder.
export function touchedPaths(name: string, input: unknown, raw: unknown): string[] {
  const tool = toolBaseName(name);
  const out: string[] = [];
  if (EDIT_TOOLS.has(tool) && isObj(input)) {
    const p = firstPath(input);
    if (p) out.push(p);
    if (Array.isArray(input.ops))
      for (const op of input.ops) {
        const q = firstPath(op);
        if (q) out.push(q);
      }
  } else if (EDIT_KINDS.has(tool)) {
    const r = isObj(raw) ? raw : {};
    if (Array.isArray(r.locations)) for (const l of r.locations) if (isObj(l) && typeof l.path === "string") out.push(l.path);
    if (Array.isArray(r.content))
      for (const c of r.content) if (isObj(c) && c.type === "diff" && typeof c.path === "string") out.push(c.path);
    const p = firstPath(input);
    if (p) out.push(p);
  }
  return [...new Set(out)].filter((p) => !p.includes("/scratchpad/"));
}

const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);

// Where a session's record says it works: for a session on a host, the
// host and its folder there.
export function sessionPlace(s: Obj): TurnsPlace {
  const host = text(s.host);
  return { cwd: (host ? text(s.rcwd) : null) ?? text(s.cwd), host };
}

export interface ReviewSession {
  id: string;
  cwd: string | null;
  host: string | null;
  claudeSessionId?: string;
  parked?: boolean;
  queen?: boolean;
}

export interface AgentEnvelopeLike {
  event?: { type?: string; replay?: boolean; name?: string; input?: unknown; id?: string };
  ws_session?: string;
  agent_session_id?: string | null;
  driver?: string;
  raw?: unknown;
}

export interface ReviewCalls {
  mark(id: string, place: Place, phase: "start" | "end"): Promise<ReviewTurn | null>;
  touch(id: string, place: Place, paths: string[]): Promise<null>;
  tool(id: string, place: Place, phase: "start" | "end", toolId: string): Promise<null>;
  turns(id: string, place: TurnsPlace): Promise<ReviewIndex>;
  log(label: string, e: unknown): void;
  changed(id: string): void;
  // The session's turn ended, or it erred or exited (the comments waiting
  // for it go soon), told as the event comes in.
  ended(id: string): void;
}

// The session an agent event is about: the one it names; when it names
// none, the one whose agent conversation it comes from.
function envelopeSession<S extends { id: string; claudeSessionId?: unknown }>(all: S[], env: AgentEnvelopeLike): S | undefined {
  if (env.ws_session) return all.find((s) => s.id === env.ws_session);
  return env.agent_session_id ? all.find((s) => s.claudeSessionId === env.agent_session_id) : undefined;
}

// The listener's state: per-session queues and the last turn list.
export class ReviewRecorder {
  private queues = new Map<string, Promise<unknown>>();
  readonly turnLists = new Map<string, ReviewIndex>();

  constructor(
    private sessions: () => ReviewSession[],
    private calls: ReviewCalls,
  ) {}

  private queue(id: string, label: string, call: () => Promise<unknown>): Promise<unknown> {
    const last = this.queues.get(id) ?? Promise.resolve();
    const next = last.then(call, call).catch((e) => this.calls.log(label, e));
    this.queues.set(id, next);
    return next;
  }

  private refresh(s: ReviewSession, place: Place): Promise<void> {
    return this.calls.turns(s.id, place).then(
      (index) => {
        this.turnLists.set(s.id, index);
        this.calls.changed(s.id);
      },
      (e) => this.calls.log("review_turns", e),
    );
  }

  private markThenRefresh(s: ReviewSession, place: Place, phase: "start" | "end"): Promise<unknown> {
    return this.queue(s.id, "review", async () => {
      await this.calls.mark(s.id, place, phase);
      await this.refresh(s, place);
    });
  }

  private end(s: ReviewSession, place: Place): Promise<unknown> {
    const done = this.markThenRefresh(s, place, "end");
    this.calls.ended(s.id);
    return done;
  }

  // The calls queued for one agent event; resolves when they settled.
  handle(env: AgentEnvelopeLike): Promise<unknown> {
    const s = envelopeSession(this.sessions(), env);
    if (!s || s.parked || s.queen || !s.cwd || !env.event) return Promise.resolve();
    const place: Place = { cwd: s.cwd, host: s.host };
    const ev = env.event;
    const execute = env.driver !== "claude-pty" && ev.name === "execute";
    switch (ev.type) {
      case "turn_start":
        // A prompt a resumed agent replays of its saved conversation starts no turn now.
        if (ev.replay === true) return Promise.resolve();
        return this.markThenRefresh(s, place, "start");
      case "turn_end":
        return this.end(s, place);
      case "error":
      case "exit": {
        const turns = this.turnLists.get(s.id)?.turns ?? [];
        const last = turns[turns.length - 1];
        // The turn already ended: nothing to mark, but comments waiting
        // for the session are tried soon all the same.
        if (last && last.end !== null) {
          this.calls.ended(s.id);
          return Promise.resolve();
        }
        return this.end(s, place);
      }
      case "tool_start": {
        const paths = touchedPaths(String(ev.name ?? ""), ev.input, env.raw);
        const done: Promise<unknown>[] = [];
        if (paths.length > 0) done.push(this.queue(s.id, "review", () => this.calls.touch(s.id, place, paths)));
        if (execute) done.push(this.queue(s.id, "review", () => this.calls.tool(s.id, place, "start", ev.id ?? "execute")));
        return Promise.all(done);
      }
      case "tool_end":
        if (execute) return this.queue(s.id, "review", () => this.calls.tool(s.id, place, "end", ev.id ?? "execute"));
        return Promise.resolve();
      default:
        return Promise.resolve();
    }
  }
}
