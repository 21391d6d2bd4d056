// What a session's agent events make of its state: the state word and its
// one-line detail, the activity line, the pending permission or question,
// the last words, and the texts for error codes.

export interface AgentEnvelope {
  ws_session: string;
  agent_session_id: string | null;
  agent: string;
  driver: string;
  event: AgentEvent;
  raw: unknown;
}

export type AgentEvent = { type: string } & Record<string, unknown>;

export interface PermOption {
  id: string;
  label: string;
  kind: string;
}

export interface Question {
  question: string;
  options: Array<{ label: string; description?: string }>;
  header?: string;
  multiSelect?: boolean;
}

export type Pending =
  | { kind: "perm"; tool: string; detail: string; requestId?: string; options?: PermOption[] }
  | { kind: "ask"; questions: Question[]; step: number; answers: string[]; requestId?: string };

export type SessionState = "starting" | "idle" | "working" | "input" | "permission" | "done" | "error" | "limited" | "exited";

export interface AgentSessionView {
  state: SessionState;
  detail: string;
  doing: string;
  doingTip: string;
  said: string;
  closing: string;
  claudeSessionId?: string;
  lastTool?: { name: string; input: unknown };
  q: Pending | null;
  // The last answer given to its card; `by` "agent" for an agent's answers
  // that the person accepted.
  answered: { ok: boolean; text: string; at: number; by?: "agent" } | null;
  thought: string;
  subagents: number;
  // When the state last changed, when its present turn began, and whether
  // the agent started work that goes on in the background since its start
  // (a wake-up, a monitor, a command run in the background).
  since: number;
  turnStart: number;
  background: boolean;
  // Whether any event but a terminal status came (then a status only
  // names what it does), the detail a status set when it asked the
  // person, and the last tool call the agent was refused.
  rich: boolean;
  statusInput: string | null;
  refusal: Refusal | null;
}

export interface Refusal {
  tool: string;
  detail: string;
  reason: string;
}

export function newSessionView(): AgentSessionView {
  return {
    state: "starting",
    detail: "",
    doing: "",
    doingTip: "",
    said: "",
    closing: "",
    q: null,
    answered: null,
    thought: "",
    subagents: 0,
    since: 0,
    turnStart: 0,
    background: false,
    rich: false,
    statusInput: null,
    refusal: null,
  };
}

const CODE_TEXTS: Record<string, string> = {
  rate_limit: "Rate limit reached",
  rate_limited: "Rate limit reached",
  rate_limit_error: "Rate limit reached",
  rate_limit_exceeded: "Rate limit reached",
  overloaded: "The model is overloaded",
  overloaded_error: "The model is overloaded",
  server_error: "The model service had an error",
  api_error: "The model service had an error",
  internal: "The service had an error",
  authentication_failed: "Sign-in to the model failed",
  authentication_error: "Sign-in to the model failed",
  permission_error: "Not allowed by the model account",
  billing_error: "The model account needs billing",
  invalid_request: "The model refused the request",
  invalid_request_error: "The model refused the request",
  max_output_tokens: "Reached the output limit",
  max_tokens: "Reached the output limit",
  prompt_too_long: "The conversation is too long",
  context_length_exceeded: "The conversation is too long",
  context_window_exceeded: "The conversation is too long",
  request_too_large: "The conversation is too long",
  timeout: "Timed out",
  offline: "No connection",
  unavailable: "The service is unavailable",
  not_found: "Not found",
  forbidden: "Not allowed",
  unknown: "Stopped with an error",
};

const CODE_SHAPE = /^[a-z][a-z0-9]*(?:_[a-z0-9]+)+$/;

export function errorCodeText(text: string): string {
  const t = text.trim();
  const lower = t.toLowerCase();
  // Only the table's own codes: "constructor" is no code of it.
  const known = Object.hasOwn(CODE_TEXTS, lower) ? CODE_TEXTS[lower] : undefined;
  if (known && (!/[A-Z]/.test(t) || CODE_SHAPE.test(lower))) return known;
  if (CODE_SHAPE.test(t)) return "Stopped with an error";
  return t;
}

// The first non-empty line, without markdown marks, cut with "…". A first
// line of marks alone says nothing, and nothing is shown.
export function oneLine(text: string, max = 160): string {
  const first = text.split("\n").find((l) => l.trim()) ?? "";
  const line = first
    .replace(/\*\*/g, "")
    .replace(/^[#>*\-\s]+/, "")
    .trim();
  const chars = [...line];
  return chars.length > max ? chars.slice(0, max - 1).join("") + "…" : line;
}

// What the Orchestrator's tools show while they run, in English and German
// (the display language is English; the German texts are kept beside).
export const CLOUD_TOOL_LABELS: Record<string, readonly [string, string]> = {
  cloud_overview: ["Looking over the sessions", "Sieht sich die Sessions an"],
  cloud_session: ["Reading a session", "Liest eine Sitzung"],
  cloud_messages: ["Reading the agent bus", "Liest die Nachrichten"],
  cloud_start_session: ["Starting a session", "Startet eine Sitzung"],
  cloud_folder: ["Organizing folders", "Ordnet Ordner"],
  cloud_move_sessions: ["Sorting sessions into folders", "Sortiert Sitzungen in Ordner"],
  cloud_move_everything: ["Moving sessions", "Zieht Sitzungen um"],
  cloud_rename_session: ["Renaming a session", "Benennt eine Sitzung um"],
  cloud_close_session: ["Closing a session", "Schliesst eine Sitzung"],
  cloud_restart_session: ["Restarting a session", "Startet eine Sitzung neu"],
  cloud_resume_session: ["Reopening a conversation", "Öffnet ein Gespräch wieder"],
  cloud_open: ["Showing you a session", "Zeigt dir eine Sitzung"],
  cloud_notify: ["Telling you", "Sagt dir Bescheid"],
  cloud_message_session: ["Messaging a session", "Schreibt einer Sitzung"],
  cloud_knowledge: ["Looking up what we know", "Schaut nach, was bekannt ist"],
  cloud_docs: ["Reading the docs", "Liest die Doku"],
  cloud_tasks: ["Reading the shared tasks", "Liest die geteilten Aufgaben"],
  cloud_pipelines: ["Reading the pipelines", "Liest die Pipelines"],
  cloud_task_decide: ["Deciding on a task proposal", "Entscheidet über einen Aufgabenvorschlag"],
  cloud_task_priority: ["Ordering the task board", "Ordnet die Aufgabenliste"],
  cloud_propose_task: ["Proposing a shared task", "Schlägt eine geteilte Aufgabe vor"],
  cloud_propose_plan: ["Proposing a plan", "Schlägt einen Plan vor"],
  cloud_start_on_task: ["Starting a session on a task", "Startet eine Sitzung für eine Aufgabe"],
  cloud_memory: ["Checking what it remembers", "Schaut in sein Gedächtnis"],
  cloud_related: ["Following how it is linked", "Folgt den Verknüpfungen"],
  cloud_roles: ["Reading the roles", "Liest die Rollen"],
  cloud_set_role: ["Switching a session's role", "Wechselt die Rolle einer Sitzung"],
  cloud_remind: ["Setting a reminder", "Setzt eine Erinnerung"],
  cloud_project: ["Looking at a project", "Sieht sich ein Projekt an"],
  cloud_projects: ["Looking at the projects", "Sieht sich die Projekte an"],
};
const CLOUD_TOOL_OTHER = ["Using Ondrel", "Nutzt Ondrel"] as const;

// A running tool's label: the Orchestrator's tools by the table ("Using
// Ondrel" for one of her server's tools it lacks); any other
// "mcp__<server>__<tool>" as "<server> · <tool>".
export function toolDisplay(name: string): string {
  const bare = name.replace(/^mcp__.+?__/, "").toLowerCase();
  const own = name.startsWith("mcp__cloud__");
  if (own || Object.hasOwn(CLOUD_TOOL_LABELS, bare)) return (CLOUD_TOOL_LABELS[bare] ?? CLOUD_TOOL_OTHER)[0];
  const m = /^mcp__(.+?)__(.+)$/.exec(name);
  return m ? `${m[1]} · ${m[2]}` : name;
}

// A tool as a person reads it in a question or a refusal: a server's tool
// "mcp__<server>__<tool>" as "<server> · <tool>", any other by its name.
export function plainToolName(name: string): string {
  const m = /^mcp__(.+?)__(.+)$/.exec(name);
  return m ? `${m[1]} · ${m[2]}` : name;
}

const READ_TOOLS = new Set(["read", "notebookread", "ctx_read", "read_file", "view"]);
const EDIT_TOOLS = new Set([
  "edit",
  "multiedit",
  "write",
  "notebookedit",
  "ctx_edit",
  "ctx_patch",
  "ctx_write",
  "create_file",
  "str_replace_based_edit_tool",
  "write_file",
]);
const SEARCH_TOOLS = new Set(["grep", "glob", "ctx_search", "search", "find"]);
const SHELL_TOOLS = new Set(["bash", "execute", "shell", "run_shell_command", "ctx_shell", "exec_command"]);

function fileName(path: string): string {
  const parts = path.replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] || path;
}

// What a shell command line does, in a few words: the first program it
// runs (after "cd …", variables and "sudo") and what it is run for.
function shellActivity(command: string): string {
  const parts = command.split(/&&|\|\||;|\|/).map((p) => p.trim());
  const steps = parts.filter((p) => p && !/^cd(\s|$)/.test(p));
  const words = (steps[0] ?? "").split(/\s+/).filter((w) => !/^[A-Za-z_][A-Za-z0-9_]*=/.test(w) && w !== "sudo");
  const all = steps.join(" ");
  if (
    /(^|\s)(pytest|jest|vitest|ctest|mocha|rspec|tox)(\s|$)|\b(npm|pnpm|yarn|bun)( run)? test\b|\b(cargo|go|mix|dotnet|deno) test\b|\bmake (check|test)\b|ondrel_tests|\bunittest\b/.test(
      all,
    )
  )
    return "Running tests";
  const program = fileName(words[0] ?? "");
  if (/^(make|ninja|cmake|gradle|mvn|tsc)$/.test(program) || /\b(npm|pnpm|yarn) run build\b|\bcargo build\b|\bgo build\b/.test(all))
    return "Building";
  if (program === "git") return "Using git";
  if (/\b(npm|pnpm|yarn|pip|pip3|apt|apt-get|brew|cargo) (install|add|i)\b/.test(all)) return "Installing packages";
  return program ? `Running ${program}` : "Running a command";
}

// The doing line of a tool call and its tooltip: "Reading <file>",
// "Editing <file>", "Running tests", "Using <server>" and the like; the
// Orchestrator's own tools by their labels. The tooltip names the tool and
// what it was given: the command, the pattern or query, the file or the
// description or address.
export function toolActivity(name: string, input: unknown): { label: string; tip: string } {
  const o = (input && typeof input === "object" && !Array.isArray(input) ? input : {}) as Record<string, unknown>;
  const text = (k: string) => (typeof o[k] === "string" ? (o[k] as string).trim() : "");
  const command = text("command") || text("cmd");
  const file = text("file_path") || text("path") || text("notebook_path") || text("abs_path");
  const about = command
    ? cutText(command, 400)
    : text("pattern") || text("query") || file || text("description") || text("url") || text("prompt");
  const tip = about ? `${plainToolName(name)}: ${oneLine(about, 400)}` : plainToolName(name);
  const bare = name.replace(/^mcp__.+?__/, "").toLowerCase();
  const server = /^mcp__(.+?)__/.exec(name)?.[1];
  let label: string;
  if (name.startsWith("mcp__cloud__") || Object.hasOwn(CLOUD_TOOL_LABELS, bare)) label = toolDisplay(name);
  else if (READ_TOOLS.has(bare)) label = file ? `Reading ${fileName(file)}` : "Reading a file";
  else if (EDIT_TOOLS.has(bare)) label = file ? `Editing ${fileName(file)}` : "Editing a file";
  else if (SEARCH_TOOLS.has(bare)) label = "Searching the code";
  else if (SHELL_TOOLS.has(bare)) label = command ? shellActivity(command) : "Running a command";
  else if (bare === "webfetch" || bare === "fetch") label = "Reading a web page";
  else if (bare === "websearch" || bare === "web_search") label = "Searching the web";
  else if (bare === "task" || bare === "agent") label = "Running a sub-agent";
  else if (bare === "todowrite") label = "Planning";
  else if (server) label = `Using ${server}`;
  else label = `Using ${name}`;
  return { label, tip };
}

// One tool call of a transcript as the session view words its doing line:
// the call's short argument read as what that kind of tool takes.
export function toolStepText(name: string, arg: string): string {
  const bare = name.replace(/^mcp__.+?__/, "").toLowerCase();
  const key = SHELL_TOOLS.has(bare)
    ? "command"
    : SEARCH_TOOLS.has(bare)
      ? "pattern"
      : READ_TOOLS.has(bare) || EDIT_TOOLS.has(bare)
        ? "file_path"
        : bare === "task" || bare === "agent"
          ? "description"
          : "query";
  return toolActivity(name, arg ? { [key]: arg } : {}).label;
}

// What a tool call is given, in short: a plain value as one line; in an
// object its first telling string as it is (a command keeps all its lines),
// else the object as JSON; each cut to 400 characters.
export function toolSummary(input: unknown): string {
  if (input === null || typeof input !== "object" || Array.isArray(input))
    return oneLine(typeof input === "string" ? input : (JSON.stringify(input) ?? ""), 400);
  const o = input as Record<string, unknown>;
  for (const k of ["command", "cmd", "file_path", "path", "url", "pattern", "query", "prompt", "description"]) {
    const v = o[k];
    if (typeof v === "string" && v) return cutChars(v, 400);
  }
  return cutChars(JSON.stringify(o), 400);
}

function cutChars(text: string, max: number): string {
  const chars = [...text];
  return chars.length > max ? chars.slice(0, max - 1).join("") + "…" : text;
}

// A message as the person sent it: every brief block put in front of a turn
// goes, and the white space around it stays (an unclosed one takes the rest).
export function withoutBriefs(text: string): string {
  return text.replace(/<cloud-brief>[\s\S]*?(<\/cloud-brief>|$)/g, "");
}

function questionsOf(ev: AgentEvent): Question[] {
  if (Array.isArray(ev.questions)) {
    return (ev.questions as Array<Record<string, unknown>>).map((q) => ({
      question: typeof q.question === "string" ? q.question : "",
      options: Array.isArray(q.options)
        ? (q.options as Array<Record<string, unknown>>).map((o) => ({
            label: typeof o.label === "string" ? o.label : "",
            // What an option does is read too (auto-take weighs it).
            ...(typeof o.description === "string" ? { description: o.description } : {}),
          }))
        : [],
      header: typeof q.header === "string" ? q.header : undefined,
      multiSelect: q.multiSelect === true,
    }));
  }
  const options = Array.isArray(ev.options) ? (ev.options as unknown[]).map((o) => ({ label: String(o) })) : [];
  return [{ question: typeof ev.text === "string" ? ev.text : "", options }];
}

export interface ApplyContext {
  now: number;
  canChat: boolean; // the agent shows questions it can take answers to
  canApprove: boolean; // the agent asks before its tools run
  agentName: string;
  richAgent?: boolean; // its agent reports through hooks or is driven over ACP
  queen?: boolean; // the Orchestrator's own session
}

// What one event does to the session's view; the view is changed in place.
// Answers whether the session had a limit event (for the limit record).
export function applyEvent(v: AgentSessionView, env: AgentEnvelope, ctx: ApplyContext): void {
  const ev = env.event;
  const t = ev.type;
  // The saved conversation an agent replays when it is resumed is history:
  // it starts no turn, runs no tool and says nothing new.
  if (ev.replay === true) return;
  if (t !== "status") v.rich = true;
  const alive = v.state !== "exited";
  if (t === "session_start" && env.agent_session_id) v.claudeSessionId = env.agent_session_id;
  const isQuestion = v.q?.kind === "ask";
  if (["tool_end", "turn_start", "turn_end", "error", "limit", "exit"].includes(t)) {
    const keep = (t === "turn_start" && isQuestion) || (t === "tool_end" && isQuestion && ev.name !== "AskUserQuestion");
    if (!keep) v.q = null;
  }
  if (["tool_end", "needs_permission", "turn_start", "turn_end", "error", "exit"].includes(t)) v.answered = null;
  if (t === "turn_start" || t === "exit") v.thought = "";
  const afterTool = () => {
    if (v.q) v.state = v.q.kind === "ask" ? "input" : "permission";
    else if (alive && v.state !== "done") v.state = "working";
  };
  const before = v.state;
  if (t === "status") applyStatus(v, ev, !!ctx.richAgent || v.rich);
  else applyKind(v, env, ctx, afterTool);
  if (v.state !== before) v.since = ctx.now;
  // A turn begins with its prompt, or with work that starts outside one.
  if (t === "turn_start" || (v.state === "working" && !IN_TURN.has(before))) v.turnStart = ctx.now;
}

const IN_TURN: ReadonlySet<SessionState> = new Set(["working", "permission", "input"]);

// ------------------------------------------------------------------ terminal status

// Characters that show nothing and are left out of a status text: the
// control characters that are not white space, and the format and
// blank-looking ones below.
const DROPPED: ReadonlyArray<readonly [number, number]> = [
  [0xad, 0xad],
  [0x34f, 0x34f],
  [0x600, 0x605],
  [0x61c, 0x61c],
  [0x6dd, 0x6dd],
  [0x70f, 0x70f],
  [0x890, 0x891],
  [0x8e2, 0x8e2],
  [0x115f, 0x1160],
  [0x17b4, 0x17b5],
  [0x180b, 0x180f],
  [0x200b, 0x200f],
  [0x202a, 0x202e],
  [0x2060, 0x206f],
  [0x2800, 0x2800],
  [0x3164, 0x3164],
  [0xfe00, 0xfe0f],
  [0xfeff, 0xfeff],
  [0xffa0, 0xffa0],
  [0xfff9, 0xfffb],
  [0x110bd, 0x110bd],
  [0x110cd, 0x110cd],
  [0x13430, 0x1343f],
  [0x1bca0, 0x1bca3],
  [0x1d173, 0x1d17a],
  [0xe0000, 0xe007f],
  [0xe0100, 0xe01ef],
];
const WHITE_SPACE = /\p{White_Space}/u;

function shows(ch: string): boolean {
  const c = ch.codePointAt(0)!;
  if ((c <= 0x1f || (c >= 0x7f && c <= 0x9f)) && !WHITE_SPACE.test(ch)) return false;
  return !DROPPED.some(([lo, hi]) => c >= lo && c <= hi);
}

// A program's status text as shown: one blank between words, none of the
// characters above, at most 200 characters.
export function cleanStatusText(text: unknown): string {
  if (typeof text !== "string") return "";
  const kept = [...text].filter(shows).join("");
  return [...kept.replace(/\p{White_Space}+/gu, " ").trim()].slice(0, 200).join("").trim();
}

const STATUS_STATES = new Set(["working", "waiting", "done", "error"]);

// A status a program in the terminal wrote (working, waiting, done or
// error, a text and a progress figure). For an agent that tells more by
// other means it only names what the session does while it works.
function applyStatus(v: AgentSessionView, ev: AgentEvent, rich: boolean): void {
  if (v.state === "exited" || v.q || v.state === "permission" || v.state === "limited") return;
  const msg = cleanStatusText(ev.msg);
  const p = ev.progress;
  const progress = typeof p === "number" && Number.isInteger(p) && p >= 0 && p <= 100 ? `${p}%` : "";
  const line = [msg, progress].filter(Boolean).join(" · ");
  const state = typeof ev.state === "string" ? ev.state : null;
  if (state !== null && !STATUS_STATES.has(state)) return;
  if (rich || state === null) {
    if (v.state === "working" && line) {
      v.doing = line;
      v.doingTip = "";
    }
    return;
  }
  // The agent asks by other means: its question stays.
  if (v.state === "input" && v.statusInput !== v.detail) return;
  if (state === "working") {
    v.doing = line;
    v.doingTip = "";
    v.state = "working";
  } else if (state === "waiting") {
    v.state = "input";
    v.detail = msg || "The program needs you";
    v.doing = "";
    v.doingTip = "";
    v.statusInput = v.detail;
  } else if (state === "done") {
    v.state = "done";
    v.detail = "";
    v.doing = "";
    v.doingTip = "";
    if (msg) v.said = msg;
  } else {
    v.state = "error";
    v.detail = msg || "The program reported an error";
    v.doing = "";
    v.doingTip = "";
  }
  if (v.state !== "input") v.statusInput = null;
}

// ------------------------------------------------------------------ refused tool calls

const DENIALS = [
  /permission to use \S+ (?:has been|was) denied/i,
  /requested permissions? to use \S+,? but (?:you )?ha(?:ve|s)n'?t granted/i,
  /permission for this (?:tool use|action) (?:has been|was) denied/i,
  /\bauto mode\b[^.]{0,40}\b(?:denied|blocked|refused|rejected)\b/i,
  /\b(?:denied|blocked|refused|rejected) by (?:the )?auto mode\b/i,
];

function cutText(text: string, max: number): string {
  const t = [...text.replace(/\s+/g, " ").trim()];
  return t.length > max ? t.slice(0, max - 1).join("") + "…" : t.join("");
}

// The refused call a tool's end tells of: the permission hook's denial, or
// a failed call whose error says the permission was denied.
export function refusalOf(env: AgentEnvelope): Refusal | null {
  const ev = env.event;
  const raw = (env.raw && typeof env.raw === "object" ? env.raw : {}) as Record<string, unknown>;
  const str = (x: unknown) => (typeof x === "string" ? x : "");
  const tool = plainToolName(str(raw.tool_name) || str(ev.name));
  const input = (raw.tool_input && typeof raw.tool_input === "object" ? raw.tool_input : {}) as Record<string, unknown>;
  const found = ["command", "file_path", "path", "url", "pattern"].map((k) => input[k]).find((x) => typeof x === "string");
  const detail = cutText(str(found), 80);
  if (raw.hook_event_name === "PermissionDenied")
    return { tool, detail, reason: cutText(str(raw.reason) || str(raw.message) || str(raw.error), 200) };
  if (ev.ok !== false) return null;
  const text = str(raw.error) || str(ev.output);
  return DENIALS.some((re) => re.test(text)) ? { tool, detail, reason: cutText(text, 200) } : null;
}

// Tools whose work goes on after their call has ended.
const BACKGROUND_TOOLS = new Set(["ScheduleWakeup", "CronCreate", "Monitor", "RemoteTrigger", "BashOutput"]);

function startsBackgroundWork(name: unknown, input: unknown): boolean {
  if (typeof name === "string" && BACKGROUND_TOOLS.has(name)) return true;
  return !!input && typeof input === "object" && (input as Record<string, unknown>).run_in_background === true;
}

// Claude Code starts a session again, in the same run, when it compacts or
// clears the conversation.
function continuesRun(raw: unknown): boolean {
  const source = raw && typeof raw === "object" ? (raw as Record<string, unknown>).source : null;
  return source === "compact" || source === "clear";
}

function applyKind(v: AgentSessionView, env: AgentEnvelope, ctx: ApplyContext, afterTool: () => void): void {
  const ev = env.event;
  const t = ev.type;
  switch (t) {
    case "session_start":
      v.state = "idle";
      v.detail = "";
      // A new run of the agent has none of the earlier one's background
      // work; a compaction or a cleared conversation goes on in the same
      // run, with its work still going.
      if (!continuesRun(env.raw)) {
        v.background = false;
        v.subagents = 0;
      }
      break;
    case "turn_start":
      v.refusal = null;
      if (v.q?.kind === "ask") break;
      v.doing = "Working…";
      v.doingTip = "";
      v.state = "working";
      v.detail = oneLine(withoutBriefs(String(ev.prompt ?? "")));
      break;
    case "question": {
      const questions = questionsOf(ev);
      if (v.q?.kind === "ask" && JSON.stringify(v.q.questions) === JSON.stringify(questions)) {
        // The same question again: kept as it is.
      } else if (ctx.canChat) {
        v.q = { kind: "ask", questions, step: 0, answers: [] };
        if (typeof ev.request_id === "string") v.q.requestId = ev.request_id;
      }
      v.state = "input";
      v.detail = oneLine(questions[0]?.question ?? "");
      break;
    }
    case "message":
      if (ev.thought === true && typeof ev.text === "string" && ev.text.trim()) v.thought = ev.text;
      break;
    case "tool_start":
      if (startsBackgroundWork(ev.name, ev.input)) v.background = true;
      v.lastTool = { name: String(ev.name ?? ""), input: ev.input };
      ({ label: v.doing, tip: v.doingTip } = toolActivity(String(ev.name ?? ""), ev.input));
      if (v.state !== "permission") v.state = "working";
      break;
    case "needs_permission": {
      if (ev.tool === "AskUserQuestion" && v.q?.kind === "ask") break;
      const detail = (typeof ev.detail === "string" && oneLine(ev.detail, 400)) || toolSummary(ev.input);
      const tool = plainToolName(String(ev.tool ?? ""));
      if (ctx.canApprove) {
        const q: Pending = { kind: "perm", tool, detail };
        if (typeof ev.request_id === "string") q.requestId = ev.request_id;
        if (Array.isArray(ev.options) && ev.options.length) q.options = ev.options as PermOption[];
        v.q = q;
      }
      v.state = "permission";
      v.detail = `${tool}  ${detail}`.trim();
      break;
    }
    case "tool_end": {
      const refused = ctx.queen ? null : refusalOf(env);
      if (refused) v.refusal = refused;
      afterTool();
      break;
    }
    case "notice":
      if (ev.kind === "subagent_start" || ev.kind === "subagent_stop") {
        v.subagents = Math.max(0, v.subagents + (ev.kind === "subagent_start" ? 1 : -1));
        afterTool();
      } else if (ev.kind === "elicitation_dialog" || ev.kind === "agent_needs_input") {
        if (!v.answered || ctx.now - v.answered.at >= 20_000) {
          v.state = "input";
          v.detail = oneLine(String(ev.message ?? ""));
        }
      } else if (ev.kind === "permission_prompt") {
        if (v.q || v.answered || !ctx.canApprove) break;
        v.q = permissionFromNotice(v, String(ev.message ?? ""));
        if (v.state !== "permission") v.detail = oneLine(String(ev.message ?? ""));
        v.state = "permission";
      } else if (ev.kind === "idle_prompt" && (v.state === "working" || v.state === "starting")) {
        v.state = "done";
        v.detail = "";
      }
      break;
    case "turn_end": {
      if (ev.stop_reason === "limit" || ev.stop_reason === "access") break;
      const summary = typeof ev.summary === "string" ? ev.summary : "";
      v.said = oneLine(summary, 300);
      // The last line that says anything, marks and all: a turn that ends
      // in a code fence or a rule has no closing line.
      const lines = summary.split("\n").filter((l) => l.trim());
      const last = (lines.pop() ?? "").replace(/[*`]/g, "").trim();
      v.closing = /^(DONE|BLOCKED):\s*\S/.test(last) ? last : "";
      v.doing = "";
      v.doingTip = "";
      v.state = "done";
      v.detail = "";
      break;
    }
    case "error":
      v.state = "error";
      v.detail = errorCodeText(oneLine(String(ev.message ?? ""))) || "The turn failed";
      break;
    case "access":
      v.doing = "";
      v.doingTip = "";
      v.state = "error";
      v.detail = errorCodeText(ev.reason === "billing" ? "billing_error" : "authentication_failed");
      break;
    case "limit":
      v.doing = "";
      v.doingTip = "";
      v.state = "limited";
      break;
    case "exit":
      v.state = "exited";
      v.detail = typeof ev.reason === "string" && ev.reason ? `${ctx.agentName} ended (${ev.reason})` : `${ctx.agentName} ended`;
      break;
  }
}

// The permission question a "permission_prompt" notice stands for: the
// tool its message names ("… needs your permission to use Bash"), else the
// last tool called, with what that call was about when it is the same tool.
function permissionFromNotice(v: AgentSessionView, message: string): Pending {
  const at = message.indexOf("to use ");
  const named =
    at >= 0
      ? message
          .slice(at + 7)
          .replace(/\.$/, "")
          .trim()
      : "";
  const last = v.lastTool;
  const tool = named || plainToolName(last?.name ?? "");
  const bare = (last?.name ?? "").replace(/^mcp__.+?__/, "");
  const detail = last && (!named || (bare !== "" && named.includes(bare))) ? toolSummary(last.input) : "";
  return { kind: "perm", tool, detail };
}
