// Rules of agent sessions that need no page: the start request, names,
// recent folders, the pool check's refusals, run targets and the run
// markers read back from the Shell view.
import type { SpawnArgs } from "../../core/commands";
import type { AnswerOf } from "../../core/ipc";
import { bridgeText, type AgentInfo } from "../access/agents-logic";
import { folderName } from "../terminals/logic";
import { resolveName } from "../lookup/names";

// Claude Code, its chat, a shell, or an agent program driven over the
// Agent Client Protocol ("acp:" + its profile id).
export type AgentChoice = "claude" | "claude-chat" | "shell" | `acp:${string}` | `tui:${string}`;

// The agent programs that run in a terminal on a host, in the order the
// host's probe lists them.
export const HOST_TUI_AGENTS: ReadonlyArray<{ id: string; label: string }> = [
  { id: "codex", label: "Codex" },
  { id: "cursor", label: "Cursor" },
  { id: "aider", label: "Aider" },
];

// A session as the workspace keeps it.
export interface SessionRecord {
  id: string;
  name: string;
  kind: "agent" | "shell";
  agent?: string;
  cwd: string;
  // The agent program's own conversation id (Claude Code's, or that of an
  // agent over ACP once it has named one), which a resume continues.
  claudeSessionId?: string;
  // Claude Code in its stream mode: no terminal, the conversation pane.
  stream?: boolean;
  // Another agent program driven over the Agent Client Protocol: no
  // terminal, the conversation pane.
  acp?: boolean;
  // The SSH host it runs on (moved there), and its folder there.
  host?: string;
  rcwd?: string;
  // The role it starts in, by the role's id.
  role?: string;
  // What a worker's start carries for its agent: the model, effort and
  // permission mode asked for, its task, the branch of its worktree, the
  // session that asked for it, and whether it runs in this computer's pool
  // of the build computer.
  model?: string;
  effort?: string;
  permission?: string;
  task?: number;
  branch?: string;
  spawnedBy?: string;
  onMac?: boolean;
}

export interface Size {
  cols: number;
  rows: number;
}

export function isClaude(r: SessionRecord): boolean {
  return r.kind === "agent" && r.agent === "claude";
}

// Another agent program in a terminal on a host.
export function hostTuiOf(r: SessionRecord): string | null {
  return r.kind === "agent" && r.host && !r.acp && !r.stream && r.agent && HOST_TUI_AGENTS.some((a) => a.id === r.agent) ? r.agent : null;
}

// A session whose conversation pane stands in for a terminal.
export function isDriven(r: { stream?: unknown; acp?: unknown }): boolean {
  return r.stream === true || r.acp === true;
}

// What the interface needs of an agent profile (the agent_profiles answer).
export type ProfileInfo = AnswerOf<"agent_profiles">[number];

// The agents over the Agent Client Protocol that the composer offers: those
// installed on this computer and not waiting for a set-up, in the profile
// table's order.
// An agent that runs its tools without asking carries its warning as a
// badge on its choice.
export function acpChoices(
  profiles: ProfileInfo[],
  agents: AgentInfo[],
): Array<{ id: AgentChoice; label: string; badge?: { label: string; title: string } }> {
  const ready = new Set(agents.filter((a) => a.installed && a.acp_ready !== false).map((a) => a.id));
  return profiles
    .filter((p) => p.driver === "acp" && ready.has(p.id))
    .map((p) => {
      const warn = profileWarning(p);
      return { id: `acp:${p.id}` as AgentChoice, label: p.name, ...(warn ? { badge: warn } : {}) };
    });
}

// The warning badge of an agent that cannot ask before its tools run.
export function profileWarning(p: Pick<ProfileInfo, "caps" | "warning">): { label: string; title: string } | null {
  if (p.caps?.approvals !== false || !p.warning) return null;
  return { label: p.warning, title: `${p.warning}: Ondrel cannot ask you before its tools run.` };
}

// Why an agent cannot start here yet, or null when it can.
export function acpStartRefusal(name: string, info: AgentInfo | undefined, host?: string): string | null {
  // An agent over the Agent Client Protocol runs here; a session record on
  // a host (a task of a project that runs there) does not start it there.
  if (host) return `${name} runs on this computer only.`;
  if (!info || !info.installed) return `${name} is not installed on this computer (Settings › Agents & models).`;
  if (info.acp_ready !== false) return null;
  const missing = info.acp_missing ?? "";
  if (info.acp_setup === "needs_node") return `${name}: ${missing}`;
  return `${name}: ${bridgeText(missing) || "Its bridge is missing"}. Set it up in Settings › Agents & models.`;
}

export interface AgentStartRequest {
  id: string;
  agent: string;
  cwd: string;
  resumeId: string | null;
  prompt: string | null;
  person: boolean;
  queen: boolean;
  queenAsk: boolean;
  role: string | null;
  files: string[];
}

// What a session's first-message brief is asked with: its task when it
// works on one, solo when the person started it without a task (it works
// for them in the chat), and the build computer of a session in this
// computer's pool.
export interface BriefRequest {
  id: string;
  cwd: string;
  onMac?: string;
  task?: number;
  solo?: true;
}

export function briefRequest(r: SessionRecord, role: string, o: { person: boolean; buildHost?: string }): BriefRequest {
  const out: BriefRequest = { id: role, cwd: r.cwd };
  if (o.buildHost) out.onMac = o.buildHost;
  if (r.task !== undefined) out.task = r.task;
  else if (o.person) out.solo = true;
  return out;
}

// The request of one start of an agent session: the remembered
// conversation continues only when resuming and the agent can; a session
// with a role that is not resumed begins with the role's brief (`brief`,
// empty when it could not be had) before the message; files travel only
// with a message. `person` says the person started it, not the
// Orchestrator, an automation or another session.
export function agentStartRequest(
  r: SessionRecord,
  o: {
    resume: boolean;
    canResume: boolean;
    prompt?: string;
    files: string[];
    askAgents: boolean;
    person: boolean;
    brief?: string;
  },
): AgentStartRequest {
  const typed = o.prompt?.trim() ? o.prompt : null;
  const briefed = r.role && !o.resume && o.brief !== undefined ? `${o.brief}\n\n${typed ?? ""}`.trim() : typed;
  const prompt = briefed ? briefed : null;
  const resumeId = o.resume && o.canResume && r.claudeSessionId ? r.claudeSessionId : null;
  return {
    id: r.id,
    agent: r.agent ?? "",
    cwd: r.cwd,
    resumeId,
    prompt,
    person: o.person,
    queen: false,
    queenAsk: o.askAgents,
    role: r.role ?? null,
    files: prompt ? o.files : [],
  };
}

// The request of one start. Claude Code continues its conversation when
// `resume` is set, without a first message; a shell on this computer never
// resumes, one on a host attaches again to the shell still running there.
// A host has no stream mode and no Ondrel balance.
// `buildHost` names the build computer of a session in this computer's
// pool; `effort` is the role's, for a worker whose record names none.
export function spawnRequest(
  r: SessionRecord,
  o: {
    resume: boolean;
    prompt?: string;
    size: Size;
    balance?: boolean;
    replay?: boolean;
    ondrel?: "hybrid" | "replace" | null;
    buildHost?: string;
    effort?: string;
  },
): SpawnArgs {
  const { cols, rows } = o.size;
  const prompt = o.prompt?.trim();
  // On a host the session starts in its folder there.
  const req: SpawnArgs = { id: r.id, kind: "shell", cwd: r.host ? (r.rcwd ?? r.cwd) : r.cwd, resume: false, cols, rows };
  if (r.host) req.host = r.host;
  const again = !!r.host && o.resume && o.replay;
  const tui = hostTuiOf(r);
  if (tui) {
    req.tui = tui;
    req.resume = o.resume;
    if (!o.resume && prompt) req.prompt = o.prompt;
    if (again) req.replay = true;
    return req;
  }
  if (!isClaude(r)) {
    req.resume = !!r.host && o.resume;
    if (again) req.replay = true;
    return req;
  }
  req.kind = "claude";
  if (r.claudeSessionId !== undefined) req.claudeSessionId = r.claudeSessionId;
  req.resume = o.resume;
  if (again) req.replay = true;
  if (!o.resume && prompt) req.prompt = o.prompt;
  if (r.stream && !r.host) req.stream = true;
  if (o.balance && !r.host) req.balance = true;
  if (o.ondrel) req.ondrelMode = o.ondrel;
  if (r.role) req.role = r.role;
  return { ...req, ...workerKeys(r, o) };
}

// The worker's own keys of a Claude Code start, from its record.
function workerKeys(r: SessionRecord, o: { buildHost?: string; effort?: string }): Partial<SpawnArgs> {
  const out: Partial<SpawnArgs> = {};
  if (r.model) out.model = r.model;
  const effort = r.effort ?? o.effort;
  if (effort) out.effort = effort;
  if (r.permission) out.permission = r.permission;
  if (r.task !== undefined) out.task = r.task;
  if (r.branch) out.branch = r.branch;
  if (r.spawnedBy) out.spawnedBy = r.spawnedBy;
  if (r.onMac && !r.host && o.buildHost) out.onMac = o.buildHost;
  return out;
}

const NAME_MAX = 40;

// The goal's first line, shortened at a word; the folder's name without a goal.
export function sessionName(goal: string, folder: string): string {
  const line = goal.trim().split("\n")[0]!.replace(/\s+/g, " ").trim();
  if (!line) return folderName(folder);
  const chars = [...line];
  if (chars.length <= NAME_MAX) return line;
  const cut = chars.slice(0, NAME_MAX).join("");
  const space = cut.lastIndexOf(" ");
  return (space > NAME_MAX / 2 ? cut.slice(0, space) : cut) + "…";
}

const RECENT_MAX = 12;

// The folder goes to the front; at most 12, none twice.
export function withRecent(recent: readonly string[], folder: string): string[] {
  return [folder, ...recent.filter((f) => f !== folder)].slice(0, RECENT_MAX);
}

// The folders the picker offers as used last on this computer: those of the
// open sessions here, then those of the recent conversations, newest first.
export function lastUsedHere(sessions: readonly Record<string, unknown>[], conversationFolders: readonly string[]): string[] {
  const open = sessions.filter((s) => !s.host && typeof s.cwd === "string").map((s) => s.cwd as string);
  return [...open, ...conversationFolders];
}

// The composer's folder: the selected session's, else the newest recent
// folder, else the home folder.
export function defaultFolder(selectedFolder: string | null | undefined, recent: readonly string[], home: string): string {
  return selectedFolder || recent[0] || home;
}

// ------------------------------------------------------------------ pool

export const POOL_SETTING = "Settings › Remote computers › Also use this computer";

export interface PoolFacts {
  defaultHost: string; // "" or "local" for this computer
  remoteLabel: string; // the default computer's label, else its alias; "" when there is none
  on: boolean;
  slots: number;
  folders: readonly string[];
  running: number; // agent sessions running on this computer
}

// Whether a session may start on this computer while a remote computer is
// the default: the refusal sentence, or null. `inside` is the pool
// folder check's answer for the session's folder.
export function poolRefusal(p: PoolFacts, inside: string | null): string | null {
  if (!p.defaultHost || p.defaultHost === "local") return null;
  const remote = p.remoteLabel || "the remote computer";
  if (!p.on) return `This computer takes no agent sessions: ${POOL_SETTING} is off. Turn it on first, or start it on ${remote}.`;
  if (inside === null)
    return `This folder is not in the allowed folders of ${POOL_SETTING} (${p.folders.length ? p.folders.join(", ") : "none"}). Add it there, or start it on ${remote}.`;
  if (p.running >= p.slots)
    return `This computer's slots are full (${p.running}/${p.slots}). Start it on ${remote}, wait for a session on this computer to end, or raise the slots in ${POOL_SETTING}.`;
  return null;
}

// ------------------------------------------------------------------ run targets

export type RunTarget = AnswerOf<"run_targets">[number];

export const NOTHING_TO_RUN = "Nothing to run: no package.json scripts, Cargo.toml, Makefile or justfile here";

const KIND_LABEL: Record<string, string> = { npm: "Scripts", cargo: "Cargo", make: "Make", just: "just" };

export function targetHeading(t: RunTarget): string {
  return `${KIND_LABEL[t.kind] ?? t.kind} · ${t.source}`;
}

// The Run menu's items: each target's command, under a heading that starts
// again whenever the kind or the source file changes.
export function runChoices(
  targets: readonly RunTarget[],
): Array<{ value: string; label: string; icon?: string; heading?: string; disabled?: boolean }> {
  if (!targets.length) return [{ value: "", label: NOTHING_TO_RUN, disabled: true }];
  return targets.map((t, i) => {
    const heading = targetHeading(t);
    return {
      value: String(i),
      label: t.command,
      icon: "play",
      ...(i === 0 || targetHeading(targets[i - 1]!) !== heading ? { heading } : {}),
    };
  });
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

// Refusals before a command is typed into the Shell view.
export function runRefusal(command: string): string | null {
  if (CONTROL.test(command)) return "Not run: the command contains a control character.";
  return null;
}

// The command as the three-digit octal codes of its UTF-8 bytes.
export function octalBytes(command: string): string {
  return [...new TextEncoder().encode(command)].map((b) => b.toString(8).padStart(3, "0")).join("");
}

// The wrapper turns the octal codes back into the command, marks the start
// and the end with the exit code, and runs it through the companion tool.
const WRAPPER = String.raw`cmd=$(printf "$(printf %s "$2" | sed 's/[0-7][0-7][0-7]/\\&/g')"); printf '\033]7770;cloud-run;s;%s\007' "$1"; ondrel -c --raw "$cmd"; code=$?; printf '\033]7770;cloud-run;e;%s;%s\007' "$1" "$code"`;

function singleQuoted(s: string): string {
  return `'${s.replace(/'/g, "'\\''")}'`;
}

// The line typed into the Shell view, ending in a carriage return.
export function runLine(runId: string, command: string): string {
  if (!/^[A-Za-z0-9_-]+$/.test(runId)) throw new Error("The run id must be letters, digits, _ or -.");
  return `sh -c ${singleQuoted(WRAPPER)} cloud-run ${runId} ${octalBytes(command)}\r`;
}

export function newRunId(random: () => number = Math.random): string {
  const abc = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  let id = "";
  for (let i = 0; i < 8; i++) id += abc[Math.floor(random() * abc.length)];
  return id;
}

export type RunMark = { kind: "s"; run: string } | { kind: "e"; run: string; code: number };

const MARK_START = "\x1b]7770;cloud-run;";
const MARK_MAX = 200;
const CAPTURE_KEEP = 256 * 1024;

// Reads the run markers out of a Shell view's output, and captures the
// output of the run it waits for.
export class RunScanner {
  private tail = "";
  private capturing = false;
  captured = "";

  constructor(
    private readonly waitFor: string,
    private readonly onMark: (m: RunMark) => void,
  ) {}

  feed(text: string): void {
    let s = this.tail + text;
    this.tail = "";
    for (;;) {
      const at = s.indexOf(MARK_START);
      if (at < 0) {
        // Keep a tail that could begin a marker.
        let keep = 0;
        for (let n = Math.min(MARK_START.length - 1, s.length); n > 0; n--)
          if (MARK_START.startsWith(s.slice(s.length - n))) {
            keep = n;
            break;
          }
        this.capture(s.slice(0, s.length - keep));
        this.tail = s.slice(s.length - keep);
        return;
      }
      this.capture(s.slice(0, at));
      const bel = s.indexOf("\x07", at + MARK_START.length);
      if (bel < 0) {
        const open = s.slice(at);
        if (open.length <= MARK_MAX) this.tail = open;
        return;
      }
      this.mark(s.slice(at + MARK_START.length, bel));
      s = s.slice(bel + 1);
    }
  }

  private capture(text: string): void {
    if (!this.capturing || !text) return;
    this.captured += text;
    if (this.captured.length > 2 * CAPTURE_KEEP) this.captured = this.captured.slice(-CAPTURE_KEEP);
  }

  private mark(body: string): void {
    const [kind, run, code] = body.split(";");
    if (run !== this.waitFor) return;
    if (kind === "s") {
      this.capturing = true;
      this.captured = "";
      this.onMark({ kind: "s", run });
    } else if (kind === "e") {
      this.capturing = false;
      const n = Number(code);
      this.onMark({ kind: "e", run, code: code !== undefined && code.trim() !== "" && Number.isInteger(n) ? n : -1 });
    }
  }
}

const FAIL_PATTERNS: RegExp[] = [
  /^test (\S+) \.\.\. FAILED$/,
  /^---- (\S+) stdout ----$/,
  /^\s*(?:FAIL|×|✗|✖)\s+(.+?)(?:\s+\[[^\]]*\])?(?:\s+\(?\d+(?:\.\d+)?\s*m?s\)?)?$/,
  /^\s*● (.+)$/,
  /^\s*--- FAIL: (\S+)/,
  /^FAILED (\S+)/,
];

// The names of failing tests in a run's output, at most 20.
export function failingNames(output: string): string[] {
  // eslint-disable-next-line no-control-regex
  const clean = output.replace(/\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b\[[0-?]*[ -/]*[@-~]|\x1b[@-_]/g, "");
  const names: string[] = [];
  // A line's own CR LF ending is no overwrite: of the rest, what follows its
  // last carriage return is what the terminal shows.
  for (const ended of clean.split("\n")) {
    const raw = ended.endsWith("\r") ? ended.slice(0, -1) : ended;
    const line = raw.slice(raw.lastIndexOf("\r") + 1).replace(/\s+$/, "");
    if (/^\s*✖ failing tests:$/.test(line)) continue;
    for (const [i, re] of FAIL_PATTERNS.entries()) {
      const m = re.exec(line);
      if (!m) continue;
      let name = m[1]!.trim();
      if (i === 3) {
        if (name.startsWith("Console")) break;
        name = name.replace(/ › /g, " > ");
      }
      if (name && !names.includes(name)) names.push(name);
      break;
    }
    if (names.length >= 20) break;
  }
  return names;
}

export function durationText(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 10) return `${s.toFixed(1)} s`;
  if (s < 60) return `${Math.floor(s)} s`;
  const min = Math.floor(s / 60);
  const rest = Math.floor(s % 60);
  return rest ? `${min} min ${rest} s` : `${min} min`;
}

export function runSummary(code: number, ms: number, failing: readonly string[]): string {
  const parts = [code === 0 ? "Passed" : code === 126 ? "Not run (exit 126)" : `Failed (exit ${code})`, durationText(ms)];
  if (code !== 0 && failing.length)
    parts.push(`${failing.length} failing: ${failing.slice(0, 3).join(", ")}${failing.length > 3 ? ", …" : ""}`);
  return parts.join(" · ");
}

// A run of the Shell view: going from its start marker until its end
// marker (then `ended` and `code` are set).
export interface ShellRun {
  id: string;
  session: string;
  command: string;
  started: number;
  ended: number | null;
  code: number | null;
  failing: string[];
}

export const RUNS_KEPT = 30;
const RUNS_PER_TURN = 4;

// The runs shown under a turn: those that ended while it ran, and one still
// going that started while it ran; newest first, at most 4.
export function runsOfTurn<R extends ShellRun>(runs: readonly R[], turn: { started: number; ended: number | null }): R[] {
  const until = turn.ended ?? Infinity;
  const within = (t: number) => t >= turn.started && t <= until;
  return runs
    .filter((r) => (r.ended !== null ? within(r.ended) : within(r.started)))
    .sort((a, b) => b.started - a.started)
    .slice(0, RUNS_PER_TURN);
}

// What a finished run's row says after "Passed" or "Failed".
export function runDetail(r: ShellRun): string {
  return runSummary(r.code ?? -1, (r.ended ?? r.started) - r.started, r.failing)
    .split(" · ")
    .slice(1)
    .join(" · ");
}

// The target "Run again" runs: the listed one with the same command, else
// the command alone.
export function againTarget(command: string, listed: readonly RunTarget[] | undefined): RunTarget {
  return listed?.find((t) => t.command === command) ?? { kind: "npm", name: command, command, source: "" };
}

// The kept sessions of an answer to `kept_sessions`: only ids that were
// asked about, in the order asked; anything else reads as none kept.
export function keptIds(asked: string[], answer: unknown): string[] {
  if (!Array.isArray(answer)) return [];
  const kept = new Set(answer.filter((x): x is string => typeof x === "string"));
  return asked.filter((id) => kept.has(id));
}

// The sessions the store lists as busy after a session took `state` (null:
// it closed): a session is busy while it works or waits on the person.
export function busyAfter(busy: readonly string[], id: string, state: string | null): string[] {
  const is = state === "working" || state === "permission" || state === "input";
  if (is === busy.includes(id)) return busy as string[];
  return is ? [...busy, id] : busy.filter((x) => x !== id);
}

// The order sessions start in after a restart, one after another: first
// those that start in any case (the store listed them as busy, or they are
// the Orchestrator's default conversation: kept or not, they continue
// where they were), then every other session whose keeper still runs.
// Each part in the stored order.
export function bootStartOrder(stored: readonly string[], kept: ReadonlySet<string>, first: ReadonlySet<string>): string[] {
  return [...stored.filter((id) => first.has(id)), ...stored.filter((id) => kept.has(id) && !first.has(id))];
}

// Where a restart opens: the stored split when both its sessions are
// there and show in terminals, else the focused session, else the first
// one; null for the start view. `ids` in the stored order.
export type StoredPlace = { split: [string, string]; focus: 0 | 1 } | { session: string } | null;

export function storedPlace(
  split: { a: string; b: string; focus: 0 | 1 } | null,
  focused: string | null,
  ids: readonly string[],
  inTerminal: (id: string) => boolean,
): StoredPlace {
  const there = (id: string) => ids.includes(id);
  if (split && split.a !== split.b && [split.a, split.b].every((id) => there(id) && inTerminal(id)))
    return { split: [split.a, split.b], focus: split.focus };
  const session = focused !== null && there(focused) ? focused : ids[0];
  return session === undefined ? null : { session };
}

// Host sessions whose program ended here without a start failure: which
// still run on their host, asked session by session.
export interface RelinkPorts {
  hostOf: (id: string) => string | undefined;
  // Still ended here, and neither parked nor starting.
  stillEnded: (id: string) => boolean;
  live: (host: string, ids: string[]) => Promise<string[]>;
  start: (id: string) => void;
}

// One round: each host is asked of its ended sessions one at a time; a
// host that does not answer is asked no more this round, and again next.
export async function relinkRound(ended: Set<string>, p: RelinkPorts): Promise<void> {
  const byHost = new Map<string, string[]>();
  for (const id of ended) {
    const host = p.hostOf(id);
    if (!host || !p.stillEnded(id)) {
      ended.delete(id);
      continue;
    }
    byHost.set(host, [...(byHost.get(host) ?? []), id]);
  }
  for (const [host, ids] of byHost)
    for (const id of ids) {
      const live = await p.live(host, [id]).catch(() => null);
      if (!live) break;
      if (live.includes(id) && ended.has(id) && p.stillEnded(id)) p.start(id);
      ended.delete(id);
    }
}

// ------------------------------------------------------------------ closed conversations

// A Claude Code conversation that is not running, as the core lists it.
// A closed conversation; `updated` in ms since the epoch.
export type RecentSession = AnswerOf<"recent_sessions">[number];

// A closed conversation of this computer or, with `host` (and the folder
// there, `rcwd`), one of a session on a host that was closed here.
export type ClosedEntry = RecentSession & { host?: string; rcwd?: string };

export interface ClosedConversation {
  id: string;
  cwd: string;
  name: string;
  updated: number;
  host?: string;
  rcwd?: string;
}

const CLOSED_NAME_MAX = 48;
const CLOSED_REMOTE_MAX = 40;
const HIDDEN_MAX = 500;

// A conversation's name: the person's own, else its title when not blank,
// else the first 8 characters of its id.
export function conversationName(c: RecentSession, names: Record<string, string>): string {
  const own = names[c.session_id];
  if (typeof own === "string" && own.trim()) return own.trim();
  if (typeof c.title === "string" && c.title.trim()) return c.title.trim();
  return c.session_id.slice(0, 8);
}

// The conversations not to list as closed, lower-cased: those of open
// sessions (the Orchestrator's among them) and the Orchestrator's earlier
// ones, which each of her conversations keeps.
export function takenConversations(
  sessions: readonly Record<string, unknown>[],
  queenConvs: readonly Record<string, unknown>[],
): Set<string> {
  const ids = [
    ...sessions.map((s) => s.claudeSessionId),
    ...queenConvs.flatMap((c) => (Array.isArray(c.episodes) ? (c.episodes as unknown[]) : [])),
  ];
  return new Set(ids.filter((id): id is string => typeof id === "string" && !!id).map((id) => id.toLowerCase()));
}

// The lists merged (the newer "updated" wins for one id), newest first,
// without the conversations open here or the Orchestrator's (`taken`) and
// those the person hid.
export function closedConversations(
  lists: ClosedEntry[][],
  taken: ReadonlySet<string>,
  names: Record<string, string>,
  hidden: readonly string[] = [],
): ClosedConversation[] {
  const byId = new Map<string, ClosedEntry>();
  for (const list of lists)
    for (const c of list) {
      if (!c || typeof c.session_id !== "string" || !c.session_id || typeof c.cwd !== "string") continue;
      const held = byId.get(c.session_id);
      if (!held || (c.updated ?? 0) > (held.updated ?? 0)) byId.set(c.session_id, c);
    }
  const hid = new Set(hidden.map((h) => h.toLowerCase()));
  return [...byId.values()]
    .filter((c) => !taken.has(c.session_id.toLowerCase()) && !hid.has(c.session_id.toLowerCase()))
    .sort((a, b) => (b.updated ?? 0) - (a.updated ?? 0))
    .map((c) => {
      const out: ClosedConversation = { id: c.session_id, cwd: c.cwd, name: conversationName(c, names), updated: c.updated ?? 0 };
      if (typeof c.host === "string" && c.host) {
        out.host = c.host;
        if (typeof c.rcwd === "string" && c.rcwd) out.rcwd = c.rcwd;
      }
      return out;
    });
}

// The closed host conversations after a session on a host closed: its
// conversation first (once), newest first, at most 40. `key` is the
// session's own id, by which the logbook names it. Other sessions leave
// the list as it is.
export function withClosedRemote(
  list: readonly Record<string, unknown>[],
  rec: Record<string, unknown>,
  now: number,
): Record<string, unknown>[] {
  const conv = rec.claudeSessionId;
  if (rec.kind !== "agent" || typeof rec.host !== "string" || !rec.host || typeof conv !== "string" || !conv) return [...list];
  const title = typeof rec.name === "string" && rec.name.trim() ? rec.name : conv.slice(0, 8);
  const entry: Record<string, unknown> = {
    session_id: conv,
    cwd: typeof rec.cwd === "string" ? rec.cwd : "",
    title,
    updated: now,
    host: rec.host,
  };
  if (typeof rec.rcwd === "string" && rec.rcwd) entry.rcwd = rec.rcwd;
  if (typeof rec.id === "string" && rec.id) entry.key = rec.id;
  return [entry, ...list.filter((e) => e.session_id !== conv)].slice(0, CLOSED_REMOTE_MAX);
}

// The hidden conversations with one more (at the end, once; the last 500),
// or with one less when a session starts on it again.
export function withHidden(hidden: readonly string[], id: string): string[] {
  return [...hidden.filter((h) => h !== id), id].slice(-HIDDEN_MAX);
}
export function withoutHidden(hidden: readonly string[], id: string): string[] {
  const low = id.toLowerCase();
  return hidden.filter((h) => h.toLowerCase() !== low);
}

// The name of the session that resumes it: its first 48 characters.
export function resumedName(name: string): string {
  return [...name].slice(0, CLOSED_NAME_MAX).join("");
}

// What the Orchestrator's finder asks for a conversation she names that is
// not listed: the id of a conversation the person named so (by the name
// rules of her tools; a name that fits several fails with their list),
// else the text as an id prefix when it looks like one (6 or more hex
// digits and "-"), else nothing.
export function finderRequest(text: string, names: Record<string, string>): { ids: string[]; prefix: string | null } | null {
  const wanted = text.trim();
  if (!wanted) return null;
  const named = Object.entries(names)
    .filter(([, name]) => typeof name === "string" && name.trim())
    .map(([id, name]) => ({ id, name: name.trim(), item: id }));
  const hit = resolveName(named, wanted, true, "closed conversations");
  if (hit) return { ids: [hit.id], prefix: null };
  if (/^[0-9a-fA-F-]{6,}$/.test(wanted)) return { ids: [], prefix: wanted };
  return null;
}

// The found entries whose ids are not listed yet, after the list.
export function withFound(list: RecentSession[], found: RecentSession[]): RecentSession[] {
  const ids = new Set(list.map((c) => c.session_id));
  const extra = found.filter((c) => c && typeof c.session_id === "string" && !ids.has(c.session_id));
  return extra.length ? [...list, ...extra] : list;
}

// ------------------------------------------------------------------ hosts

export interface HostEntry {
  alias: string;
  label?: string;
}

// The hosts of the registry a session may start on, in its order.
export function hostEntries(registry: { hosts?: Array<{ alias?: string; label?: string }> } | undefined): HostEntry[] {
  const out: HostEntry[] = [];
  for (const h of registry?.hosts ?? []) {
    if (!h || typeof h.alias !== "string" || !h.alias || h.alias === "local" || out.some((x) => x.alias === h.alias)) continue;
    out.push(typeof h.label === "string" && h.label ? { alias: h.alias, label: h.label } : { alias: h.alias });
  }
  return out;
}

export const hostName = (hosts: readonly HostEntry[], alias: string): string => hosts.find((h) => h.alias === alias)?.label || alias;

export interface HostProject {
  root: string;
  runsOn?: string;
  remoteRoot?: string;
}

const trimSlash = (p: string) => (p.length > 1 ? p.replace(/\/+$/, "") : p);

// A project's folder on a host it has none recorded on: "~/src/" and the
// project's folder name, or all of its path below a
// ".../Documents/Privat/Projects/" folder.
export function guessFolder(root: string): string {
  const marker = "/Documents/Privat/Projects/";
  const at = root.indexOf(marker);
  if (at >= 0) return "~/src/" + root.slice(at + marker.length);
  const last = root.split("/").filter(Boolean).pop();
  return last ? "~/src/" + last : "~/src/project";
}

// The folder on `host` of a folder here inside a project: below the
// project's recorded folder there, else below its default folder there;
// null outside every project.
export function folderOnHost(folder: string, host: string, projects: readonly HostProject[]): string | null {
  return projectOnHost(folder, host, projects)?.there ?? null;
}

// The project that holds `folder` (a folder here) for a start on `host`:
// its root, its own folder there (recorded there, then `recorded`, else
// its default one) and `there`, the folder on the host for `folder`. A
// project recorded on that host goes first, else the nearest one; null
// outside every project.
export function projectOnHost(
  folder: string,
  host: string,
  projects: readonly HostProject[],
): { root: string; folder: string; recorded: boolean; there: string } | null {
  const c = trimSlash(folder);
  const inside = (root: string) => c === root || c.startsWith(root + "/");
  const recorded = projects.find((p) => p.runsOn === host && p.remoteRoot && inside(trimSlash(p.root)));
  let best: HostProject | null = recorded ?? null;
  if (!best)
    for (const p of projects) {
      const root = trimSlash(p.root);
      if (inside(root) && (!best || root.length > trimSlash(best.root).length)) best = p;
    }
  if (!best) return null;
  const there = recorded ? trimSlash(recorded.remoteRoot!) : guessFolder(best.root);
  return { root: best.root, folder: there, recorded: !!recorded, there: there + c.slice(trimSlash(best.root).length) };
}

// The project a session that starts on `host` in `folder` (a folder there)
// belongs to, and the project's own folder there: its recorded one (then
// `recorded`), else its default one. Where two projects fit, the one
// recorded there goes first, then the one holding `near` (the folder here
// the start was asked for), then the deeper folder.
export function hostStartProject(
  folder: string,
  host: string,
  projects: readonly HostProject[],
  near = "",
): { root: string; folder: string; recorded: boolean } | null {
  const c = trimSlash(folder);
  const n = trimSlash(near);
  const inside = (path: string, root: string) => path === root || path.startsWith(root + "/");
  let best: { root: string; folder: string; recorded: boolean; holds: boolean } | null = null;
  for (const p of projects) {
    const recorded = p.runsOn === host && !!p.remoteRoot;
    const there = recorded ? trimSlash(p.remoteRoot!) : guessFolder(p.root);
    if (!inside(c, there)) continue;
    const holds = !!n && inside(n, trimSlash(p.root));
    const better = !best || (recorded !== best.recorded ? recorded : holds !== best.holds ? holds : there.length > best.folder.length);
    if (better) best = { root: p.root, folder: there, recorded, holds };
  }
  return best && { root: best.root, folder: best.folder, recorded: best.recorded };
}

// Where a new session in `folder` (a folder here) runs unless the person
// chooses: on the computer of the project that holds the folder (a
// registered host, in the project's folder there, recorded or default; or
// this computer when the project says "local"), else on the default
// computer `elsewhere` names when it is a registered host (in the folder
// `hostFolderFor` picks there), else on this computer (host null).
export function composerPlace(
  folder: string,
  projects: readonly HostProject[],
  hosts: readonly HostEntry[],
  elsewhere: { host: string; recent: readonly string[] } | null = null,
): { host: string | null; folder: string } {
  const c = trimSlash(folder);
  let best: HostProject | null = null;
  for (const p of projects) {
    const root = trimSlash(p.root);
    if ((c === root || c.startsWith(root + "/")) && (!best || root.length > trimSlash(best.root).length)) best = p;
  }
  const registered = (alias: string | undefined) => !!alias && alias !== "local" && hosts.some((h) => h.alias === alias);
  if (best && registered(best.runsOn)) {
    const rest = c.slice(trimSlash(best.root).length);
    return { host: best.runsOn!, folder: (best.remoteRoot ? trimSlash(best.remoteRoot) : guessFolder(best.root)) + rest };
  }
  if (best?.runsOn !== "local" && elsewhere && registered(elsewhere.host))
    return { host: elsewhere.host, folder: hostFolderFor(folder, elsewhere.host, projects, elsewhere.recent) };
  return { host: null, folder };
}

// The place a folder here is read in by the commands that take one
// ({cwd, host}): a folder inside the folder a session has on its host (as
// written there, or from that host's home, "~/…") is on that host; a
// folder of a project that runs on a host is that project's folder there;
// a folder whose sessions all run on one host is on that host, in their
// folder there when they share one; any other folder is on this computer.
export function placeOfFolder(
  folder: string,
  sessions: readonly { cwd: string; host?: string; rcwd?: string }[],
  projects: readonly HostProject[],
  hosts: readonly HostEntry[],
  homeOf: (alias: string) => string | undefined,
): { cwd: string; host: string | null } {
  const c = trimSlash(folder);
  const inside = (base: string) => !!base && (c === base || c.startsWith(`${base}/`));
  let best: { host: string; length: number } | null = null;
  for (const s of sessions) {
    if (!s.host) continue;
    const there = trimSlash(s.rcwd || s.cwd);
    const home = trimSlash(homeOf(s.host) ?? "");
    const forms = [there];
    if (home.startsWith("/") && there.startsWith("~/")) forms.push(home + there.slice(1));
    if (home.startsWith("/") && there.startsWith(`${home}/`)) forms.push(`~${there.slice(home.length)}`);
    for (const f of forms) if (inside(f) && (!best || f.length > best.length)) best = { host: s.host, length: f.length };
  }
  if (best) return { cwd: folder, host: best.host };
  const project = composerPlace(folder, projects, hosts);
  if (project.host) return { cwd: project.folder, host: project.host };
  const here = sessions.filter((s) => trimSlash(s.cwd) === c);
  const host = here[0]?.host;
  if (host && here.every((s) => s.host === host)) {
    const theres = new Set(here.map((s) => s.rcwd || ""));
    const there = theres.size === 1 ? [...theres][0]! : "";
    return { cwd: there || folder, host };
  }
  return { cwd: folder, host: null };
}

// Where the folder picker opens for the folder field's text: the folder
// typed (an empty field: the place's folder on a host, else home), listed on
// the chosen place's host only when it is exactly the place's folder, else
// on this computer.
export function pickerStart(
  typed: string,
  place: { host: string | null; folder: string },
  home: string,
): { path: string; host: string | null } {
  const path = typed.trim() || (place.host ? place.folder : "") || home || "/";
  return { path, host: place.host && path === place.folder ? place.host : null };
}

// A folder on `host` for a start asked for in `folder` here: its project's
// folder there, else the folder used last there (`recent`), else ~/src.
export function hostFolderFor(folder: string, host: string, projects: readonly HostProject[], recent: readonly string[]): string {
  return (folder && folderOnHost(folder, host, projects)) || recent[0] || "~/src";
}

// The folder here of `folder` on `host`: below the root of the project
// whose folder there holds it, else null.
export function localFolderFor(folder: string, host: string, projects: readonly HostProject[]): string | null {
  const project = hostStartProject(folder, host, projects);
  return project ? trimSlash(project.root) + trimSlash(folder).slice(project.folder.length) : null;
}

// What the probe of a host says of it (the `remote_probe` answer), or what
// is known of it when the probe failed.
export type ProbeAnswer = Pick<AnswerOf<"remote_probe">, "alias" | "reachable"> & Partial<AnswerOf<"remote_probe">>;

// Why a session cannot start on the host now, or null when it can: a shell
// needs the host and its tmux; Claude Code also needs itself, the companion
// tool and its sign-in there.
export function hostRefusal(
  name: string,
  probe: ProbeAnswer | null | undefined,
  agent: "claude" | "shell" | `tui:${string}`,
): string | null {
  if (!probe) return `${name} was not checked yet.`;
  if (!probe.reachable) return `${name} cannot be reached: ${probe.error ?? ""}`;
  if (agent.startsWith("tui:")) {
    const id = agent.slice(4);
    const label = HOST_TUI_AGENTS.find((a) => a.id === id)?.label ?? id;
    if (!probe.agents?.includes(id))
      return `${label} is not installed on ${name}. Install it there, then check the computer again in Settings › Remote computers.`;
  }
  if (agent === "claude" && !probe.claude) return `Claude Code is not installed on ${name}.`;
  if (agent === "claude" && !probe.ondrel) return `Ondrel is not installed on ${name}.`;
  if (!probe.tmux) return `tmux is not installed on ${name}.`;
  if (agent === "claude" && probe.signed_in !== "signed_in")
    return `Claude Code is not signed in on ${name} (Settings › Remote computers › Sign in).`;
  return null;
}

// Seconds before the next attach to a host that could not be reached:
// 5, 10, 20 and 30, then every 60.
export function reachDelay(attempt: number): number {
  return [5, 10, 20, 30][attempt] ?? 60;
}

export function unreachableLine(host: string, seconds: number): string {
  return `\r\n\x1b[2m[Ondrel] ${host} cannot be reached right now; the agent keeps running there. Attaching again in ${seconds} s…\x1b[0m\r\n`;
}

// The text the core shows in a host session's terminal when its link drops.
export const DROPPED_MARK = "dropped; the agent keeps running there.";

// The host file service's link as `remote_link` answers it.
export type HostLink = AnswerOf<"remote_link">;

// The hosts whose file-service link is asked for: those of the open
// sessions and the host new sessions run on ("" for this computer).
export function polledHosts(sessionHosts: ReadonlyArray<string | undefined>, current: string): Set<string> {
  const wanted = new Set(sessionHosts.filter((h): h is string => !!h));
  if (current) wanted.add(current);
  return wanted;
}

// The SSH badge of a host session's head.
export function linkBadge(name: string, link: HostLink | null | undefined): { text: string; hint: string; down: boolean } {
  if (link && link.reconnecting && !link.up)
    return {
      text: `On ${name} · reconnecting`,
      hint: `Reconnecting… views show the last known state${link.error ? ` (${link.error})` : ""}`,
      down: true,
    };
  if (link && link.up && typeof link.rtt_ms === "number") return { text: `${link.rtt_ms} ms round trip`, hint: "", down: false };
  return { text: `On ${name}`, hint: "", down: false };
}

// The first goal with the attached files' mentions, and the session's name:
// from the goal, else from the first file's own name (the chip's, which a
// stored copy's path does not show), else from the folder.
export function firstMessage(
  goal: string,
  paths: readonly string[],
  folder: string,
  message: (text: string, paths: readonly string[]) => string,
  firstName?: string,
): { prompt: string; name: string } {
  if (!paths.length) return { prompt: goal, name: sessionName(goal, folder) };
  const first = firstName || paths[0]!.split(/[\\/]/).pop() || paths[0]!;
  return { prompt: message(goal, paths), name: goal.trim() ? sessionName(goal, folder) : sessionName(first, folder) };
}

// ------------------------------------------------------------------ after a message went out

// Checks every 500 ms whether a message sent into a session's input was
// taken: 12 checks, 40 for a session's first message.
export const SENT_CHECK_MS = 500;

// The pause between pasting a message into a session and pressing Enter:
// longer while the agent takes in attached images.
export function submitDelayMs(images: number): number {
  return images > 0 ? 700 + 400 * images : 150;
}
export function sentChecks(first: boolean): number {
  return first ? 40 : 12;
}

// Whether Enter is pressed once more at this check (counted from 1): at
// the sixth, and for a first message again at every fourth after it.
export function pressEnterAt(check: number, first: boolean): boolean {
  return check === 6 || (first && check > 6 && (check - 6) % 4 === 0);
}

// How long a message typed while the agent was at work on an earlier turn
// is followed while that turn goes on.
export const EARLIER_TURN_WAIT_MS = 30 * 60_000;

export const NOT_SENT_YET = "The message is in the session's input but was not sent yet — switch to Terminal and press Enter.";

// The user turns of a transcript the conversation reader answered.
export function userTurnCount(view: { items?: ReadonlyArray<{ kind: string }> } | null | undefined): number {
  return view?.items?.filter((i) => i.kind === "user").length ?? 0;
}

// The folders recently used on a host, newest first: those of its
// sessions, then its projects' folders.
export function hostRecentFolders(
  sessions: ReadonlyArray<{ host?: unknown; rcwd?: unknown; cwd?: unknown }>,
  host: string,
  projectFolders: readonly string[],
): string[] {
  const out: string[] = [];
  const add = (f: unknown) => {
    if (typeof f === "string" && f && !out.includes(f)) out.push(f);
  };
  for (let i = sessions.length - 1; i >= 0; i--) {
    const s = sessions[i];
    if (s.host === host) add(s.rcwd ?? s.cwd);
  }
  for (const f of projectFolders) add(f);
  return out.slice(0, RECENT_MAX);
}

// A session that waits for the person: tier 0 asks for an approval or an
// answer, tier 1 stopped (an error, a usage limit); `prio` 1 is the highest;
// `waiters` counts the sessions that wait on it.
export interface Waiting {
  id: string;
  name: string;
  asks: string;
  since: number;
  tier: number;
  prio: number;
  waiters?: number;
}

const HALF_HOUR = 30 * 60_000;

// How urgent a waiting session is within its tier: the time it waited,
// 15 min more for each session that waits on it, at most 1.5 half-hours,
// less its priority (so a long wait lifts it over one step of priority).
function urgency(w: Waiting, now: number): number {
  const waited = Math.max(0, now - w.since) + (w.waiters ?? 0) * 15 * 60_000;
  return Math.min(waited, 1.5 * HALF_HOUR) / HALF_HOUR - w.prio;
}

// The order the person is asked to look at them: by tier, then urgency,
// then the one that waited longest, then id.
export function waitingOrder<W extends Waiting>(list: readonly W[], now = Date.now()): W[] {
  return [...list].sort(
    (a, b) => a.tier - b.tier || urgency(b, now) - urgency(a, now) || a.since - b.since || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  );
}

// ------------------------------------------------------------------ resting sessions

// What parking needs to know of one session.
export interface RestingFacts {
  id: string;
  agent: boolean; // an agent session, not a shell
  running: boolean; // its terminal runs (not parked, not ended)
  shown: boolean; // in one of the session view's panes
  state: string | null; // the agent's state word, if its events told one
  since: number; // when that state began
  background: boolean; // it started work that goes on in the background
  subagents: number;
  companion: string | null; // the shell opened beside it
}

// The sessions that have rested at least `minutes` in "idle" or "done"
// and may be parked: agents whose terminal runs, not on screen, with
// nothing going on in the background. 0 minutes parks nothing.
export function restingSessions(all: readonly RestingFacts[], minutes: number, now: number): RestingFacts[] {
  if (minutes <= 0) return [];
  const rest = minutes * 60_000;
  return all.filter(
    (s) =>
      s.agent &&
      s.running &&
      !s.shown &&
      (s.state === "idle" || s.state === "done") &&
      now - s.since >= rest &&
      !s.background &&
      s.subagents === 0,
  );
}

// A live session's state as the done and snooze rules judge it: the agent's
// own state while its program runs (working, waiting for an answer or an
// approval, idle, done), else the terminal's ("starting", "running",
// "ended"). A driven session's pane knows better: what it asks (an approval
// or a question) comes before its working.
export function lifecycleState(term: string, agent: string | null, pane: { working: boolean; asks: "perm" | "ask" | null } | null): string {
  if (term !== "running") return term;
  if (pane?.asks) return pane.asks === "perm" ? "permission" : "input";
  if (pane) return pane.working ? "working" : "idle";
  return agent && agent !== "starting" ? agent : term;
}

// Whether a finished turn waits to be looked at: the person has not had the
// session on screen since it finished, or, when its finish is not known
// (it finished before this page began), not at all since.
export function waitsToBeSeen(finishedAt: number | undefined, lookedAt: number | undefined): boolean {
  if (lookedAt === undefined) return true;
  return finishedAt !== undefined && lookedAt < finishedAt;
}

// What one "acp-terminal" event writes into the session's terminal view:
// the command's first line, its output with every line end a CR LF, and
// how it ended.
export function agentCommandText(ev: {
  terminal_id: string;
  command?: string | null;
  data: string;
  exited: boolean;
  exit_code?: number | null;
  signal?: string | null;
}): string {
  const dim = (t: string) => `\x1b[2m${t}\x1b[0m`;
  let out = "";
  if (typeof ev.command === "string" && !ev.data && !ev.exited) out += `\r\n${dim(ev.terminal_id)} $ \x1b[1m${ev.command}\x1b[0m\r\n`;
  if (ev.data) out += ev.data.replace(/\r?\n/g, "\r\n");
  if (ev.exited) {
    const how = ev.signal ? `ended by ${ev.signal}` : `exit ${typeof ev.exit_code === "number" ? ev.exit_code : "?"}`;
    out += `${dim(`— ${how}`)}\r\n`;
  }
  return out;
}
