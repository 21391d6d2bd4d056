// The conversation of a driven session (over the Agent Client Protocol or
// Claude Code's stream mode), built from its agent events: prompts, answers,
// reasoning, groups of tool steps, notes, the plan, the mode and what waits
// for the person.
import { type AgentEnvelope, type PermOption, plainToolName, withoutBriefs } from "../agent_view/logic";
import { type ToolResultEntry, type ToolResultText, charsText } from "../conversation/logic";
import type { OfferedView } from "./tool_views";

export const PANE_DRIVERS = ["acp", "claude-stream"] as const;

export interface Step {
  id: string | null;
  title: string;
  input: unknown;
  // For a step read back from a transcript: what the transcript says the
  // call was about.
  where?: string;
  qv: boolean;
  ok?: boolean;
  // Its output, unless that is kept out of the chat: then the conversation
  // it is kept under.
  output?: string | null;
  kept?: string;
  // The key of the view its tool offered, while the tool views keep it.
  view?: number;
}

// A message's `at` is when it began (milliseconds): the page's time for a
// live event, the transcript's for one read back.
export type Item =
  | { k: "user"; text: string; at?: number }
  | { k: "ai"; text: string; at?: number }
  | { k: "thought"; text: string }
  | { k: "work"; steps: Step[]; start: number; end?: number }
  | { k: "note"; text: string; error?: boolean; failedStart?: boolean };

// A change a permission asks about: a new file's text, or a compact diff of
// the lines it changes ("- " removed, "+ " added, "  " around them).
export interface AskChange {
  path: string;
  kind: "new" | "diff";
  lines: string[];
}

export type Ask =
  | { kind: "perm"; rid: string; tool: string; detail: string; options: PermOption[]; command?: string; changes?: AskChange[] }
  | {
      kind: "ask";
      rid: string;
      text: string;
      options: string[];
      questions: AskQuestion[];
      picks: string[][];
      // Claude Code's questions are answered one at a time: the question
      // shown, and the answers given to those before it.
      step: number;
      answers: string[];
    };

// One of the questions Claude Code asks at once, with its choices; `multi`
// when several of them may be picked.
export interface AskQuestion {
  text: string;
  options: string[];
  multi: boolean;
}

function askQuestions(raw: unknown): AskQuestion[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((q): q is Record<string, unknown> => !!q && typeof q === "object")
    .map((q) => ({
      text: String(q.question ?? ""),
      options: Array.isArray(q.options)
        ? (q.options as unknown[]).map((o) => String(o && typeof o === "object" ? ((o as Record<string, unknown>).label ?? "") : o))
        : [],
      multi: q.multiSelect === true,
    }));
}

// Picking an option of question `i`: one of several that may be picked is
// added or taken back; any other replaces the pick before it.
export function pickOption(ask: Extract<Ask, { kind: "ask" }>, i: number, label: string): void {
  const now = ask.picks[i] ?? [];
  if (!ask.questions[i]?.multi) ask.picks[i] = [label];
  else ask.picks[i] = now.includes(label) ? now.filter((l) => l !== label) : [...now, label];
}

// The answer to each question: its picked options, in the order they are
// listed, and any typed text, joined by ", ".
export function questionAnswers(ask: Extract<Ask, { kind: "ask" }>, typed: string[]): string[] {
  return ask.questions.map((q, i) => {
    const picked = q.options.filter((o) => (ask.picks[i] ?? []).includes(o));
    return [...picked, (typed[i] ?? "").trim()].filter((a) => a).join(", ");
  });
}

// Whether the questions are answered together with one button: several at
// once, or one that takes several picks.
export function answeredTogether(ask: Extract<Ask, { kind: "ask" }>): boolean {
  return ask.questions.length > 1 || ask.questions.some((q) => q.multi);
}

export interface PaneState {
  agent: string;
  driver: string;
  sid: string | null;
  items: Item[];
  plan: Array<{ content: string; status: string }>;
  modes: Array<{ id: string; name: string }>;
  mode: string;
  working: boolean;
  // The agent has opened its session since the pane began or it last ended.
  opened: boolean;
  ask: Ask | null;
  answering: boolean;
  ended: boolean;
  v: number;
}

export function newPane(agent: string, driver: string): PaneState {
  return {
    agent,
    driver,
    sid: null,
    items: [],
    plan: [],
    modes: [],
    mode: "",
    working: false,
    opened: false,
    ask: null,
    answering: false,
    ended: false,
    v: 0,
  };
}

const STOP_NOTES = new Map([
  ["cancelled", "Stopped."],
  ["refusal", "The agent declined to continue."],
  ["max_tokens", "The agent hit its output limit."],
  ["max_turn_requests", "The agent hit its step limit for this turn."],
]);

function viaCompanion(title: string, input: unknown): boolean {
  const text = `${title} ${JSON.stringify(input) ?? ""}`.toLowerCase();
  return /\bctx_/.test(text) || text.includes("ondrel");
}

export function stepTitle(ev: Record<string, unknown>): string {
  if (typeof ev.title === "string" && ev.title) return ev.title;
  if (typeof ev.name === "string" && ev.name) return ev.name;
  return "Tool";
}

export interface Finished {
  id: string;
  tool: string;
  arg: string;
  ok: boolean;
  output: string | null;
}

// Applies one envelope; answers whether the pane changed (then v is raised)
// and, for a finished step, what it hands to the kept results and, when its
// tool offered a view, to the tool views (each with the step it is for).
export function applyPaneEvent(
  p: PaneState,
  env: AgentEnvelope,
  now: number,
): { changed: boolean; finished?: { step: Step; result: Finished }; offered?: { step: Step; view: OfferedView } } {
  if (env.agent_session_id) p.sid = env.agent_session_id;
  const ev = env.event;
  let finished: { step: Step; result: Finished } | undefined;
  let offered: { step: Step; view: OfferedView } | undefined;
  const last = p.items[p.items.length - 1];
  switch (ev.type) {
    case "session_start": {
      p.working = false;
      p.ended = false;
      p.opened = true;
      const session = (env.raw as { session?: { modes?: { availableModes?: unknown; currentModeId?: unknown } } } | null)?.session;
      const modes = session?.modes;
      // An entry that is not a mode with an id names nothing to switch to.
      if (Array.isArray(modes?.availableModes))
        p.modes = (modes!.availableModes as unknown[])
          .filter((m): m is Record<string, unknown> => !!m && typeof m === "object" && !Array.isArray(m))
          .filter((m) => m.id !== undefined && m.id !== null)
          .map((m) => ({ id: String(m.id), name: String(m.name ?? m.id) }));
      if (modes?.currentModeId !== undefined && modes.currentModeId !== null) p.mode = String(modes.currentModeId);
      break;
    }
    case "turn_start":
      if (last?.k === "user") last.text += String(ev.prompt ?? "");
      else
        p.items.push(
          ev.replay === true ? { k: "user", text: String(ev.prompt ?? "") } : { k: "user", text: String(ev.prompt ?? ""), at: now },
        );
      // The saved conversation an agent replays while it opens its session
      // runs until the session starts; one replayed after that starts no turn.
      if (ev.replay !== true || !p.opened) p.working = true;
      break;
    case "message": {
      const k = ev.thought === true ? "thought" : "ai";
      if (last && last.k === k) last.text += String(ev.text ?? "");
      // A replayed message has no time here: it was said before.
      else
        p.items.push(k === "ai" && ev.replay !== true ? { k, text: String(ev.text ?? ""), at: now } : { k, text: String(ev.text ?? "") });
      break;
    }
    case "tool_start": {
      const title = stepTitle(ev);
      const id = typeof ev.id === "string" ? ev.id : null;
      const step: Step = { id, title, input: ev.input, qv: viaCompanion(title, ev.input) };
      if (last?.k === "work") last.steps.push(step);
      else p.items.push({ k: "work", steps: [step], start: now });
      break;
    }
    case "tool_end": {
      const id = typeof ev.id === "string" ? ev.id : null;
      outer: for (let i = p.items.length - 1; i >= 0; i--) {
        const item = p.items[i]!;
        if (item.k !== "work") continue;
        for (const step of item.steps) {
          if (step.ok !== undefined || step.id !== id) continue;
          step.ok = ev.ok !== false;
          step.output = typeof ev.output === "string" ? ev.output : null;
          item.end = now;
          finished = { step, result: { id: id ?? "", tool: String(ev.name ?? ""), arg: step.title, ok: step.ok, output: step.output } };
          if (id !== null && ev.app !== undefined && ev.app !== null)
            offered = { step, view: { id, title: step.title, input: step.input, app: ev.app, result: ev.result ?? null } };
          break outer;
        }
      }
      break;
    }
    case "needs_permission":
      if (typeof ev.request_id === "string") {
        p.ask = {
          kind: "perm",
          rid: ev.request_id,
          tool: String(ev.tool ?? ""),
          detail: String(ev.detail ?? ""),
          options: permOptions(env),
          ...permissionShows(ev.input, env.raw),
        };
        p.answering = false;
      }
      break;
    case "question":
      if (typeof ev.request_id === "string") {
        const text = String(ev.text ?? "");
        const options = Array.isArray(ev.options) ? (ev.options as unknown[]).map(String) : [];
        const questions = askQuestions(ev.questions);
        // Claude Code takes every answer keyed by its question, also the
        // answer to one asked only by its text.
        if (env.driver === "claude-stream" && !questions.length) questions.push({ text, options, multi: false });
        p.ask = { kind: "ask", rid: ev.request_id, text, options, questions, picks: [], step: 0, answers: [] };
        p.answering = false;
      }
      break;
    case "plan":
      p.plan = Array.isArray(ev.entries)
        ? (ev.entries as Array<Record<string, unknown>>).map((e) => ({ content: String(e.content ?? ""), status: String(e.status ?? "") }))
        : [];
      break;
    case "mode":
      p.mode = String(ev.id ?? "");
      break;
    case "turn_end": {
      p.working = false;
      p.ask = null;
      const note = STOP_NOTES.get(String(ev.stop_reason ?? ""));
      if (note) p.items.push({ k: "note", text: note });
      break;
    }
    case "error":
      p.items.push({ k: "note", text: String(ev.message ?? ""), error: true });
      break;
    case "exit":
      p.working = false;
      p.ask = null;
      p.ended = true;
      p.opened = false;
      break;
    case "notice":
      if (ev.kind === "resume" || ev.kind === "role") p.items.push({ k: "note", text: String(ev.message ?? "") });
      // A stream session's own notices: a message that waits for the turn,
      // and waiting messages that could not be sent.
      else if (env.driver === "claude-stream" && ev.kind === "queued") p.items.push({ k: "note", text: String(ev.message ?? "") });
      else if (env.driver === "claude-stream" && ev.kind === "error")
        p.items.push({ k: "note", text: String(ev.message ?? ""), error: true });
      else return { changed: false };
      break;
    default:
      return { changed: false };
  }
  p.v++;
  return { changed: true, finished, offered };
}

// A step's result kept out of the chat (a long output, or one that names
// an entry of the companion tool's archive), as its work item lists it:
// under the step's title, with its size and first line.
export interface KeptResult {
  title: string;
  note: string;
  summary: string;
  text: string;
}

export function keptResult(entry: ToolResultEntry, got: ToolResultText): KeptResult {
  return {
    title: entry.arg || entry.tool,
    note: charsText(entry.size) + (entry.error ? " · error" : "") + (got.truncated ? " · first 2M chars" : ""),
    summary: entry.summary,
    text: got.text,
  };
}

export function durationText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${s % 60}s`;
}

export function workHeading(item: Extract<Item, { k: "work" }>, live: boolean): string {
  const n = item.steps.length;
  let text = `${live ? "Working" : "Worked"} · ${n} ${n === 1 ? "step" : "steps"}`;
  if (item.end !== undefined && !live) text += ` · ${durationText(item.end - item.start)}`;
  const via = viaOndrel(item);
  if (via) text += ` · ${via.text}`;
  return text;
}

// How many of a work item's steps went through the companion tool, as the
// heading says it and its tooltip; none when no step did.
export function viaOndrel(item: Extract<Item, { k: "work" }>): { text: string; tip: string } | null {
  const k = item.steps.filter((s) => s.qv).length;
  if (!k) return null;
  return { text: `${k} via Ondrel`, tip: `${k} of ${item.steps.length} steps went through Ondrel` };
}

// What a permission may be answered with: an ACP agent's every option;
// Claude Code's stream is allowed or denied, once.
function permOptions(env: AgentEnvelope): PermOption[] {
  const options = Array.isArray(env.event.options) ? (env.event.options as PermOption[]) : [];
  return env.driver === "claude-stream" ? options.filter((o) => o.id === "allow" || o.id === "deny") : options;
}

// The buttons of a permission. A protocol agent's card has an allow button
// for its first option whose kind is an allow (none without one) and a deny
// button for its first reject option, or a refusal without an option when
// it has none, each labelled with its option's name; a stream session
// offers every option in its order, with the refusal when none rejects.
export function permButtons(options: PermOption[], driver: string): Array<{ id: string; label: string; kind: string }> {
  const denied = { id: "", label: "Denied", kind: "reject_once" };
  if (driver === "acp") {
    const allow = options.find((o) => o.kind.startsWith("allow"));
    const reject = options.find((o) => o.kind.startsWith("reject"));
    const named = (o: PermOption) => ({ id: o.id, label: o.label, kind: o.kind });
    return [...(allow ? [named(allow)] : []), reject ? named(reject) : denied];
  }
  const buttons = options.map((o) => ({ id: o.id, label: o.label || o.kind || o.id, kind: o.kind }));
  if (!options.some((o) => o.kind.startsWith("reject"))) buttons.push(denied);
  return buttons;
}

// What the session list records for an answer that was taken. Claude
// Code's stream is told in its own words: allowed or denied, answered.
export function answeredText(ask: Ask, optionId: string, said?: string, stream = false): string {
  if (stream && ask.kind === "perm") return `${optionId === "allow" ? "Allowed" : "Denied"} ${plainToolName(ask.tool)}`;
  if (stream && optionId) return said ? `Answered: ${said}` : "Answered";
  if (ask.kind === "perm") {
    // The empty answer is the cancelled one, whatever option lacks an id.
    const label = (optionId ? ask.options.find((o) => o.id === optionId)?.label : undefined) ?? "Denied";
    return `${label} · ${ask.tool}`;
  }
  return optionId ? `Answered: ${said ?? optionId}` : "Declined";
}

// What answers a question: Claude Code's questions (it may ask several at
// once) take an object, as text, that maps each question to its answer;
// an agent's plain question takes the answer itself. An empty answer to a
// plain question declines it.
export function questionReply(ask: Extract<Ask, { kind: "ask" }>, answers: string[]): { optionId: string; said: string } {
  if (ask.questions.length === 0) return { optionId: answers[0] ?? "", said: answers[0] ?? "" };
  const map: Record<string, string> = {};
  ask.questions.forEach((q, i) => (map[q.text] = answers[i] ?? ""));
  return { optionId: JSON.stringify(map), said: answers.filter((a) => a).join(" · ") };
}

// One step of Claude Code's questions: an answer that says something is
// taken for the question shown and the next one comes; after the last the
// reply to them all is given. A blank answer takes no step.
export function takeStep(ask: Extract<Ask, { kind: "ask" }>, answer: string): "blank" | "next" | { optionId: string; said: string } {
  if (!answer.trim()) return "blank";
  ask.answers[ask.step] = answer;
  ask.step += 1;
  return ask.step < ask.questions.length ? "next" : questionReply(ask, ask.answers);
}

// What Enter does in the message field: it sends, and Shift+Enter adds a
// line, as the keyboard settings list them. Keys that finish an input
// method's composition are left to the field.
export function enterAction(k: { key: string; shiftKey: boolean; altKey: boolean; isComposing?: boolean }): "send" | null {
  if (k.key !== "Enter" || k.shiftKey || k.altKey || k.isComposing) return null;
  return "send";
}

// One item of the agent's transcript, as the conversation reader gives it.
export interface TranscriptLine {
  kind: string;
  text: string;
  ts: string;
  tools?: Array<[string, string]>;
}

// How far apart a message's time in the pane and in the transcript may lie.
const SAME_MESSAGE_MS = 30_000;

// Which transcript item each of the person's messages in the pane is.
// From the oldest on, a message takes the first transcript message of the
// person after the one taken before, with the same text and a close time:
// a message the transcript does not hold yet takes none, and never an
// older one with the same words.
export function transcriptIndexes(items: readonly Item[], lines: readonly TranscriptLine[]): Map<number, number> {
  const out = new Map<number, number>();
  let from = 0;
  for (let i = 0; i < items.length; i++) {
    const item = items[i]!;
    if (item.k !== "user" || !item.text.trim()) continue;
    const text = item.text.trim();
    for (let j = from; j < lines.length; j++) {
      const line = lines[j]!;
      if (line.kind !== "user" || line.text.trim() !== text) continue;
      const t = Date.parse(line.ts);
      if (item.at !== undefined && !(Number.isFinite(t) && Math.abs(t - item.at) <= SAME_MESSAGE_MS)) continue;
      out.set(i, j);
      from = j + 1;
      break;
    }
  }
  return out;
}

// A message of the person as the pane shows it: without the briefs put in
// front of it, otherwise as it was sent (the white space after a brief
// too); none when only blanks are left.
export function shownUserText(text: string): string | null {
  const shown = withoutBriefs(text);
  return shown.trim() ? shown : null;
}

// The pane's items of a conversation read back from its transcript (a
// session started again on it): messages with their times, and each group
// of tool steps as finished steps.
export function itemsFromTranscript(lines: readonly TranscriptLine[]): Item[] {
  const out: Item[] = [];
  for (const line of lines) {
    const t = Date.parse(line.ts);
    const at = Number.isFinite(t) ? t : undefined;
    if (line.kind === "user" && line.text.trim()) out.push({ k: "user", text: line.text, at });
    else if (line.kind === "assistant" && line.text.trim()) out.push({ k: "ai", text: line.text, at });
    else if (line.kind === "work" && line.tools?.length)
      out.push({
        k: "work",
        steps: line.tools.map(([tool, summary]) => ({
          id: null,
          title: tool,
          input: null,
          where: summary || undefined,
          qv: viaCompanion(tool, summary),
          ok: true,
        })),
        start: at ?? 0,
        end: at ?? 0,
      });
  }
  return out;
}

// How many lines of a change a permission card shows, and the unchanged
// lines it keeps around each changed stretch.
export const CHANGE_LINES = 60;
const CONTEXT_LINES = 2;

const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

function splitLines(t: string): string[] {
  if (!t) return [];
  const lines = t.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
}

function cut(lines: string[]): string[] {
  if (lines.length <= CHANGE_LINES) return lines;
  const more = lines.length - CHANGE_LINES;
  return [...lines.slice(0, CHANGE_LINES), `… ${more} more ${more === 1 ? "line" : "lines"}`];
}

// A change from its old and new text: a new file (no old text) shows its
// text; otherwise the lines between the common start and end, with a little
// context, marked removed and added.
export function changeOf(path: string, oldText: string | null, newText: string): AskChange {
  if (oldText === null || oldText === "") return { path, kind: "new", lines: cut(splitLines(newText)) };
  const a = splitLines(oldText);
  const b = splitLines(newText);
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let end = 0;
  while (end < a.length - start && end < b.length - start && a[a.length - 1 - end] === b[b.length - 1 - end]) end++;
  const before = a.slice(Math.max(0, start - CONTEXT_LINES), start).map((l) => `  ${l}`);
  const removed = a.slice(start, a.length - end).map((l) => `- ${l}`);
  const added = b.slice(start, b.length - end).map((l) => `+ ${l}`);
  const after = a.slice(a.length - end, Math.min(a.length, a.length - end + CONTEXT_LINES)).map((l) => `  ${l}`);
  return { path, kind: "diff", lines: cut([...before, ...removed, ...added, ...after]) };
}

function commandText(v: unknown): string {
  if (typeof v === "string") return v.trim();
  if (Array.isArray(v))
    return v
      .filter((w): w is string => typeof w === "string")
      .join(" ")
      .trim();
  return "";
}

// What a permission asks about beyond its title: the command of a terminal
// request and the changes of an edit, wherever the agent puts them in its
// tool call (the call's input, its "diff" content, the text it gives a
// command it runs).
export function permissionShows(input: unknown, raw: unknown): { command?: string; changes?: AskChange[] } {
  const call = obj(obj(raw).toolCall);
  const inp = obj(input);
  const content = Array.isArray(call.content) ? call.content.map(obj) : [];
  const changes: AskChange[] = [];
  for (const c of content)
    if (c.type === "diff" && text(c.newText) !== null) changes.push(changeOf(text(c.path) ?? "", text(c.oldText), text(c.newText)!));
  if (!changes.length) {
    const path = text(inp.file_path) ?? text(inp.path) ?? text(inp.filePath) ?? "";
    const edits = Array.isArray(inp.edits) ? inp.edits.map(obj) : [{ old_string: inp.old_string, new_string: inp.new_string }];
    for (const e of edits) {
      const old = text(e.old_string) ?? text(e.oldText);
      const neu = text(e.new_string) ?? text(e.newText);
      if (old !== null && neu !== null) changes.push(changeOf(path, old, neu));
    }
    const whole = text(inp.content) ?? text(inp.new_text);
    if (!changes.length && whole !== null && path) changes.push(changeOf(path, null, whole));
  }
  let command = commandText(inp.command) || commandText(inp.cmd);
  if (!command && call.kind === "execute")
    command = content
      .map((c) => (c.type === "content" ? text(obj(c.content).text) : null))
      .filter((t): t is string => !!t && !!t.trim())
      .join("\n")
      .trim();
  return { ...(command ? { command } : {}), ...(changes.length ? { changes } : {}) };
}
