// The conversation view's pure side: the answers of the transcript readers,
// how a poll's answer replaces the one held, sub-agent cards, the turn
// state, and the reading of a diff into lines.
import type { ConversationPlace } from "../../app/registry";
import type { AnswerOf } from "../../core/ipc";
import { coreTrim } from "../../core/text";

export type Place = ConversationPlace;

export type AgentCall = NonNullable<TranscriptItem["agent"]>;

export type TranscriptItem = TranscriptView["items"][number];

export type ArtifactEntry = TranscriptView["artifacts"][number];

// A transcript's picture, as `sub_transcript` answers it.
export type TranscriptView = NonNullable<AnswerOf<"sub_transcript">>;

export type TranscriptAnswer = AnswerOf<"transcript">;

export type SubagentRecord = AnswerOf<"subagents">[number];

export type FileView = AnswerOf<"read_artifact">;

// The answer a poll leaves the view with: {same: true} keeps what it holds.
export function nextView(held: TranscriptView | null, answer: TranscriptAnswer): TranscriptView | null {
  if (answer && "same" in answer) return held;
  return answer;
}

export type TurnState = "working" | "input" | "idle";

export interface Question {
  question: string;
  options: string[];
  multiSelect?: boolean;
}

// The questions of a pending AskUserQuestion call, in the form the agent
// sent them (a list of {question, options: [{label}]}).
export function questionsOf(pending: unknown): Question[] {
  if (!Array.isArray(pending)) return [];
  const out: Question[] = [];
  for (const q of pending) {
    if (!q || typeof q !== "object") continue;
    const o = q as { question?: unknown; options?: unknown; multiSelect?: unknown };
    if (typeof o.question !== "string") continue;
    const options = Array.isArray(o.options)
      ? o.options
          .map((x) =>
            typeof x === "string"
              ? x
              : x && typeof x === "object" && typeof (x as { label?: unknown }).label === "string"
                ? (x as { label: string }).label
                : "",
          )
          .filter((s) => s)
      : [];
    out.push({ question: o.question, options, ...(o.multiSelect === true ? { multiSelect: true } : {}) });
  }
  return out;
}

const RIGHT = "\x1b[C";

// The keys that give Claude Code's question picker in a terminal these
// answers (per question the picked options' indexes and at most one own
// text), one sequence at a time, and the last key that submits them (none
// when the last answer submits by itself). A single-choice question takes
// its option's number and moves on; its own text is chosen by the number
// after the options, typed and confirmed with Enter. A question of several
// answers toggles each option by its number and moves on with the right
// arrow, or, after an own text confirmed with Enter, with Enter on "Next".
// Several questions, or one of several answers, end on a Submit step that
// Enter takes.
export function terminalCardKeys(
  qs: ReadonlyArray<{ options: readonly unknown[]; multiSelect?: boolean }>,
  answers: ReadonlyArray<{ picks: number[]; other: string | null }>,
): { keys: string[]; submit: string | null } {
  const keys: string[] = [];
  qs.forEach((q, i) => {
    const a = answers[i] ?? { picks: [], other: null };
    for (const p of a.picks) keys.push(String(p + 1));
    const own = a.other === null ? null : a.other.replace(/\s+/g, " ").trim();
    if (own) keys.push(String(q.options.length + 1), own, "\r");
    if (q.multiSelect) keys.push(own ? "\r" : RIGHT);
  });
  const submits = qs.length > 1 || qs[0]?.multiSelect === true;
  return { keys, submit: submits ? "\r" : null };
}

// Types the keys into the terminal one sequence at a time (350 ms apart,
// 700 ms before the submit), as a person's answers would go.
export async function typeCardKeys(
  type: (keys: string) => Promise<void>,
  seq: { keys: string[]; submit: string | null },
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((done) => setTimeout(done, ms)),
): Promise<void> {
  for (const [i, key] of seq.keys.entries()) {
    if (i) await sleep(350);
    await type(key);
  }
  if (seq.submit) {
    await sleep(700);
    await type(seq.submit);
  }
}

// Types into a terminal's picker one sequence at a time, each once the
// program has drawn its answer to the one before and then been quiet for
// `quietMs` (a picker still moving to its next question drops the keys
// that come meanwhile, as happens on a busy computer), and at most `capMs`
// after the one before when nothing is drawn. `tap` calls its function
// with each piece of the terminal's output until its answer is called.
export function pickerTypist(
  type: (keys: string) => Promise<void>,
  tap: (fn: () => void) => () => void,
  quietMs = 120,
  capMs = 4000,
  now: () => number = () => Date.now(),
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((done) => setTimeout(done, ms)),
): { type: (keys: string) => Promise<void>; stop: () => void } {
  let drawnAt = -Infinity;
  let drawn = true;
  const stop = tap(() => {
    drawnAt = now();
    drawn = true;
  });
  return {
    type: async (keys) => {
      const limit = now() + capMs;
      while (now() < limit && (!drawn || now() - drawnAt < quietMs)) await sleep(Math.min(40, quietMs));
      drawn = false;
      await type(keys);
    },
    stop,
  };
}

export function turnState(v: TranscriptView): TurnState {
  if (questionsOf(v.pending_ask).length) return "input";
  return v.turn_open ? "working" : "idle";
}

// The first question the agent waits on the person for, or none.
export function pendingQuestion(v: TranscriptView | null | undefined): string | null {
  return (v && questionsOf(v.pending_ask)[0]?.question) ?? null;
}

export function turnLabel(v: TranscriptView): string {
  const s = turnState(v);
  if (s === "input") return `Waiting for you: ${questionsOf(v.pending_ask)[0]!.question}`;
  return s === "working" ? "Working" : "Idle";
}

// "12.3k tokens" style context size.
export function contextText(tokens: number): string {
  if (tokens <= 0) return "";
  if (tokens < 1000) return `${tokens} tokens in context`;
  return `${(tokens / 1000).toFixed(tokens < 10000 ? 1 : 0)}k tokens in context`;
}

const TEN_MINUTES = 10 * 60 * 1000;

export function isRunning(r: SubagentRecord, now: number): boolean {
  return !r.finished && now - r.updated < TEN_MINUTES;
}

export function kindWords(r: SubagentRecord | null, call: AgentCall): string {
  const words: string[] = [];
  const kind = r?.kind ?? call.kind;
  if (kind && kind !== "general-purpose") words.push(kind);
  const model = r?.model ?? call.model;
  if (model) words.push(model);
  if (r?.effort) words.push(r.effort);
  if (r ? r.background : call.background) words.push("background");
  return words.join(" · ");
}

// The sub-agents a session's row lists: those running or updated in the
// last 3 minutes, the newest 8, oldest start first.
export interface SubagentRow {
  agentId: string;
  title: string;
  sub: string;
  tip: string;
  running: boolean;
}

const THREE_MINUTES = 3 * 60 * 1000;

export function sessionSubagentRows(records: readonly SubagentRecord[], now: number): SubagentRow[] {
  return records
    .filter((r) => isRunning(r, now) || now - r.updated < THREE_MINUTES)
    .slice(0, 8)
    .reverse()
    .map((r) => {
      const running = isRunning(r, now);
      const step = running ? (r.last_tool ? `${r.last_tool[0]} ${r.last_tool[1]}`.trim() : "Starting") : "Ended";
      const call = { tool_use_id: r.tool_use_id, description: r.description, kind: r.kind, model: r.model, background: r.background };
      const tip = [kindWords(r, call), step, `${r.steps} ${r.steps === 1 ? "step" : "steps"}`].filter(Boolean).join("\n");
      return {
        agentId: r.agent_id,
        title: r.description,
        sub: [r.model, running ? "working" : "done"].filter(Boolean).join(" · "),
        tip,
        running,
      };
    });
}

export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  return m < 60 ? `${m}m ${s % 60}s` : `${Math.floor(m / 60)}h ${m % 60}m`;
}

export interface AgentCard {
  call: AgentCall;
  record: SubagentRecord | null;
  running: boolean;
  step: string;
  elapsed: string;
  reply: string | null;
}

export function agentCard(call: AgentCall, records: SubagentRecord[], now: number): AgentCard {
  const record = records.find((r) => r.tool_use_id === call.tool_use_id) ?? null;
  if (!record) return { call, record, running: true, step: "Starting…", elapsed: "", reply: null };
  const running = isRunning(record, now);
  const step = record.last_tool ? `${record.last_tool[0]} ${record.last_tool[1]}`.trim() : running ? "Starting…" : "Ended";
  const end = running ? now : record.updated;
  return { call, record, running, step, elapsed: elapsedText(end - record.started), reply: running ? null : record.last_text };
}

// "working · 12s · Bash ls · 3 steps" or "done · 4s · Ended": the step
// count only while it runs.
export function cardStatus(c: AgentCard): string {
  const parts = [c.running ? "working" : "done"];
  if (c.elapsed) parts.push(c.elapsed);
  parts.push(c.step);
  if (c.running && c.record) parts.push(`${c.record.steps} steps`);
  return parts.join(" · ");
}

// "3 agents · 1 working" or "2 agents · all done".
export function cardsLabel(cards: AgentCard[]): string {
  const working = cards.filter((c) => c.running).length;
  return `${cards.length} agents · ${working ? `${working} working` : "all done"}`;
}

// Runs of consecutive "agent" items drawn as one group of cards.
// An agents block keeps the positions of its items, under which their media
// and file cards show.
export type Block = { kind: "item"; item: TranscriptItem } | { kind: "agents"; calls: AgentCall[]; at: number[] };

export function blocksOf(items: TranscriptItem[]): Block[] {
  const out: Block[] = [];
  items.forEach((item, i) => {
    const last = out[out.length - 1];
    if (item.kind === "agent" && item.agent) {
      if (last && last.kind === "agents") {
        last.calls.push(item.agent);
        last.at.push(i);
      } else out.push({ kind: "agents", calls: [item.agent], at: [i] });
    } else out.push({ kind: "item", item });
  });
  return out;
}

export interface DiffLine {
  kind: "add" | "del" | "ctx" | "sep";
  text: string;
  line: number | null;
}

const SKIPPED = [
  "diff --git",
  "index ",
  "--- ",
  "+++ ",
  "new file mode",
  "deleted file mode",
  "similarity",
  "rename ",
  "old mode",
  "new mode",
];

// The diff text as the "Changes" view shows it, with counts of added and
// removed lines.
export function diffLines(text: string): { lines: DiffLine[]; added: number; removed: number } {
  const lines: DiffLine[] = [];
  let added = 0;
  let removed = 0;
  let next = 0;
  for (const raw of text.split("\n")) {
    if (SKIPPED.some((p) => raw.startsWith(p))) continue;
    const hunk = /^@@ -\d+(?:,\d+)? \+(\d+)(?:,\d+)? @@ ?(.*)$/.exec(raw);
    if (hunk) {
      next = Number(hunk[1]);
      lines.push({ kind: "sep", text: hunk[2] || `line ${next}`, line: null });
      continue;
    }
    if (raw.startsWith("@@")) {
      lines.push({ kind: "sep", text: raw.replace(/^@@\s*/, "").replace(/\s*@@$/, ""), line: null });
      continue;
    }
    if (raw.startsWith("\\")) continue;
    if (raw.startsWith("+")) {
      added++;
      lines.push({ kind: "add", text: raw.slice(1), line: next++ });
    } else if (raw.startsWith("-")) {
      removed++;
      lines.push({ kind: "del", text: raw.slice(1), line: null });
    } else if (raw.startsWith(" ")) {
      lines.push({ kind: "ctx", text: raw.slice(1), line: next++ });
    }
  }
  return { lines, added, removed };
}

export function shortSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} `;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} K`;
  return `${(bytes / 1024 / 1024).toFixed(1)} M`;
}

export function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1) || path;
}

// ------------------------------------------------------------------ large results

// One tool result kept out of the chat (at least 4,096 characters, or
// shortened by the companion tool with its archive id).
export type ToolResultEntry = AnswerOf<"session_tool_results">[number];

export type ToolResultText = AnswerOf<"session_tool_result">;

// The held list is replaced only when the ids or the sizes differ.
export function sameResults(a: ToolResultEntry[], b: ToolResultEntry[]): boolean {
  return a.length === b.length && a.every((e, i) => e.id === b[i].id && e.size === b[i].size);
}

// The wait before the next ask after `failures` failed asks in a row: 5 s,
// doubling, at most 5 minutes.
export function resultsBackoffMs(failures: number): number {
  if (failures <= 0) return 0;
  return Math.min(5000 * 2 ** (failures - 1), 300000);
}

// The line under a result's text: its size, where it came from, when it
// came (`when`, the call's time as the page words it) and whether it is cut.
export function resultSourceNote(entry: ToolResultEntry, got: ToolResultText, when = ""): string {
  const parts: string[] = [charsText(entry.size)];
  if (got.source === "archive") parts.push("Ondrel archive");
  else if (got.source !== "memory" && entry.archive) parts.push("as the agent saw it");
  if (when) parts.push(when);
  if (got.truncated) parts.push("first 2M chars");
  return parts.join(" · ");
}

// "12.3k chars" and the like, for the list.
export function charsText(n: number): string {
  if (n < 1000) return `${n} chars`;
  if (n < 1_000_000) return `${(n / 1000).toFixed(1)}k chars`;
  return `${(n / 1_000_000).toFixed(1)}M chars`;
}

// ------------------------------------------------------------------ live copies

export const LARGE_RESULT = 4096;
export const TEXT_MAX = 2_097_152;
const PER_SESSION = 200;
const SESSIONS_MAX = 64;
const CHARS_MAX = 33_554_432;

const ID_CHAR = /[A-Za-z0-9_-]/;

// The archive id a text names: after "ctx_expand id=", else after
// "ctx_expand(id=" and a double quote, else after "ctx_expand(id="; a run
// of 4 to 64 id characters not followed by another. Runs of another length
// do not count and the search goes on after them.
export function archiveIdOf(text: string): string | null {
  const tries: Array<[string, number]> = [
    ["ctx_expand id=", 0],
    ['ctx_expand(id="', 0],
    ["ctx_expand(id=", 0],
  ];
  for (const [marker] of tries) {
    let from = 0;
    for (;;) {
      const at = text.indexOf(marker, from);
      if (at < 0) break;
      let end = at + marker.length;
      while (end < text.length && ID_CHAR.test(text[end]!)) end++;
      const run = end - (at + marker.length);
      if (run >= 4 && run <= 64) return text.slice(at + marker.length, end);
      from = at + 1;
    }
  }
  return null;
}

const MARKER_LINES = new Set(["--- head ---", "--- tail ---", "--- guidance ---", "--- retrieve full output ---"]);

function markerLine(line: string): boolean {
  if (line.startsWith("[Original available") || line.startsWith("[Firewalled ") || MARKER_LINES.has(line)) return true;
  return /^(Full|Direct|Range|Head|Search):\s+(read |ctx_expand)/.test(line);
}

// The first line that, trimmed, is neither empty nor a marker line of the
// companion tool, at most 140 characters.
export function resultSummary(text: string): string {
  for (const raw of text.split("\n")) {
    const line = coreTrim(raw);
    if (!line || markerLine(line)) continue;
    const chars = [...line];
    return chars.length <= 140 ? line : chars.slice(0, 139).join("") + "…";
  }
  return "";
}

const ARG_KEYS = ["command", "file_path", "path", "pattern", "query", "url", "description", "prompt", "action", "to"];

// A one-line summary of a call's input, at most 200 characters.
export function callArg(input: unknown): string {
  if (!input || typeof input !== "object") return "";
  for (const k of ARG_KEYS) {
    const v = (input as Record<string, unknown>)[k];
    if (typeof v !== "string") continue;
    const nl = v.indexOf("\n");
    const line = nl < 0 ? v : v.slice(0, v[nl - 1] === "\r" ? nl - 1 : nl);
    return [...line].slice(0, 200).join("");
  }
  return "";
}

interface Kept {
  entry: ToolResultEntry;
  text: string;
  chars: number; // of `text`
  truncated: boolean;
  whole: boolean; // the stream gave the result's whole text
}

// Claude Code's stream hands the page a tool's output cut to at most 4000
// bytes with "…" after it; such a copy is not the result's whole text.
const STREAM_OUTPUT_BYTES = 4000;

export function streamOutputCut(output: string): boolean {
  return output.endsWith("…") && new TextEncoder().encode(output).length >= STREAM_OUTPUT_BYTES;
}

const highSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;
const lowSurrogate = (c: number) => c >= 0xdc00 && c <= 0xdfff;

// Where the first `max` characters of `text` end (a pair is one character).
function firstCharsEnd(text: string, max: number): number {
  let i = 0;
  for (let n = 0; n < max && i < text.length; n++) i += highSurrogate(text.charCodeAt(i)) && lowSurrogate(text.charCodeAt(i + 1)) ? 2 : 1;
  return i;
}

// How many characters a text has (a surrogate pair counts once).
function charCount(text: string): number {
  let n = text.length;
  for (let i = 0; i + 1 < text.length; i++)
    if (highSurrogate(text.charCodeAt(i)) && lowSurrogate(text.charCodeAt(i + 1))) {
      n--;
      i++;
    }
  return n;
}

// The large results the interface saw itself in the live stream, kept in
// full (up to 2M characters each): 200 per session, 64 sessions and 32M
// characters in all; the oldest go first. A copy the stream had already cut
// (`whole` false) is listed but not read from here.
export class LiveResults {
  private bySession = new Map<string, Kept[]>();
  private chars = 0;

  add(session: string, r: { id: string; tool: string; arg: string; text: string; error: boolean; ts: string }, whole = true): boolean {
    const archive = archiveIdOf(r.text);
    const size = charCount(r.text);
    if (!r.id || (size < LARGE_RESULT && !archive)) return false;
    const truncated = size > TEXT_MAX;
    const text = truncated ? r.text.slice(0, firstCharsEnd(r.text, TEXT_MAX)) : r.text;
    const chars = truncated ? TEXT_MAX : size;
    let list = this.bySession.get(session);
    if (list) this.bySession.delete(session);
    list = (list ?? []).filter((k) => (k.entry.id === r.id ? ((this.chars -= k.chars), false) : true));
    this.bySession.set(session, list);
    list.push({
      entry: {
        id: r.id,
        tool: r.tool || "tool",
        arg: r.arg,
        size,
        summary: resultSummary(r.text),
        ts: r.ts,
        archive,
        error: r.error,
      },
      text,
      chars,
      truncated,
      whole,
    });
    this.chars += chars;
    while (list.length > PER_SESSION) this.chars -= list.shift()!.chars;
    while (this.bySession.size > SESSIONS_MAX) this.dropSession(this.bySession.keys().next().value!);
    while (this.chars > CHARS_MAX) {
      const [oldest, kept] = this.bySession.entries().next().value!;
      this.chars -= kept.shift()!.chars;
      if (!kept.length) this.bySession.delete(oldest);
    }
    return true;
  }

  dropSession(session: string): void {
    for (const k of this.bySession.get(session) ?? []) this.chars -= k.chars;
    this.bySession.delete(session);
  }

  entries(session: string): ToolResultEntry[] {
    return (this.bySession.get(session) ?? []).map((k) => k.entry);
  }

  text(session: string, id: string): ToolResultText | null {
    const k = this.bySession.get(session)?.find((x) => x.entry.id === id);
    return k?.whole ? { text: k.text, truncated: k.truncated, source: "memory" } : null;
  }

  size(): number {
    return this.chars;
  }
}

// The transcript's list with the live entries it does not hold yet after it.
export function withLive(listed: ToolResultEntry[], live: ToolResultEntry[]): ToolResultEntry[] {
  const ids = new Set(listed.map((e) => e.id));
  const extra = live.filter((e) => !ids.has(e.id));
  return extra.length ? [...listed, ...extra] : listed;
}

// What "Reference in composer" puts into the message box.
export function resultReference(entry: ToolResultEntry): string {
  if (entry.archive) return `ctx_expand(id="${entry.archive}")`;
  const on = entry.arg ? ` ${entry.arg}` : "";
  return `[the ${entry.tool} result${on}, ${charsText(entry.size)}, id ${entry.id}]`;
}

// ------------------------------------------------------------------ file mentions

// Extensions of the files an agent's text names without a folder or a line
// ("Edited notes.md"); a mention with a "/" or a ":line" counts whatever
// its extension.
const NAMED_FILE = new Set(
  (
    "c h cc cpp cxx hpp hh cs go rs py rb php java kt swift scala dart lua sh bash zsh ts tsx js jsx mjs cjs vue svelte " +
    "css scss html md mdx txt rst json jsonl yaml yml toml ini cfg conf xml sql proto gradle cmake lock env"
  ).split(" "),
);
// A path: optional "./", "../" or "/" start, folders, a name with an
// extension, then an optional ":line" or ":line:col".
const MENTION =
  /(^|[\s(["'`<,;])((?:\.{1,2}\/|\/)?(?:[\w@+-][\w.@+-]*\/)*[\w@+-][\w.@+-]*\.[A-Za-z][A-Za-z0-9]{0,7})(:\d+(?::\d+)?)?(?=$|[\s)\]"'`>,;:!?]|\.(?:\s|$))/g;

export interface FileMention {
  start: number; // where the path starts in the text
  end: number; // after its line and column
  path: string; // with the ":line:col" suffix when it had one
}

// The files a text names, in order.
export function fileMentions(text: string): FileMention[] {
  const out: FileMention[] = [];
  for (const m of text.matchAll(MENTION)) {
    const [, lead, path, at] = m;
    const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
    if (!path.includes("/") && !at && !NAMED_FILE.has(ext)) continue;
    const start = (m.index ?? 0) + lead.length;
    // Part of an address ("https://host/a.js") or a mail address.
    if (/[:@]\/*$/.test(text.slice(Math.max(0, start - 3), start)) || path.startsWith("//")) continue;
    out.push({ start, end: start + path.length + (at?.length ?? 0), path: path + (at ?? "") });
  }
  return out;
}
