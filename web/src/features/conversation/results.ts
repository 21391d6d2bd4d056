// The large results of a session's tools and connectors, kept out of the
// chat: the transcript's list (asked again when the transcript's stamp
// changed, one ask at a time per session, waiting longer after each
// failure), the full texts the page saw itself in the live stream, and the
// reading of one result in full. The conversation view and the session
// panel's "Results" section draw the same entries from here.
import { ws } from "../../app/state";
import { errorSentence } from "../../core/errors";
import { esc } from "../../core/escape";
import type { PayloadOf } from "../../core/ipc";
import { typeInto } from "../terminals/view";
import * as commands from "./commands";
import {
  callArg,
  charsText,
  LiveResults,
  streamOutputCut,
  resultReference,
  resultSourceNote,
  resultsBackoffMs,
  sameResults,
  withLive,
  type Place,
  type ToolResultEntry,
  type ToolResultText,
} from "./logic";

export function placeKey(p: Place): string {
  return `${p.host ?? ""}|${p.cwd}|${p.id}`;
}

interface Listed {
  results: ToolResultEntry[];
  stamp: string | null; // the transcript stamp the list was asked for
  failures: number;
  after: number; // no ask before this time after a failure
  busy: boolean;
}

const listed = new Map<string, Listed>(); // by placeKey
const live = new LiveResults();
const listeners: Array<() => void> = [];

// `fn` runs whenever a session's entries changed (its list was replaced or
// a large result came in the live stream).
export function onResultsChange(fn: () => void): void {
  listeners.push(fn);
}

function changed(): void {
  for (const fn of listeners) fn();
}

function listedOf(p: Place): Listed {
  let l = listed.get(placeKey(p));
  if (!l) listed.set(placeKey(p), (l = { results: [], stamp: null, failures: 0, after: 0, busy: false }));
  return l;
}

// Asks for the session's large results when the transcript's stamp is not
// the one the list was asked for; nothing while an ask is under way or
// before the wait after a failure is over.
export async function refreshResults(p: Place, stamp: string | null, now = Date.now): Promise<void> {
  const l = listedOf(p);
  if (!stamp || stamp === l.stamp || l.busy || now() < l.after) return;
  l.busy = true;
  try {
    const list = await commands.sessionToolResults(p);
    l.stamp = stamp;
    l.failures = 0;
    l.after = 0;
    if (!sameResults(l.results, list)) {
      l.results = list;
      changed();
    }
  } catch (e) {
    l.failures += 1;
    l.after = now() + resultsBackoffMs(l.failures);
    console.warn(errorSentence("The large results could not be listed", e));
  } finally {
    l.busy = false;
  }
}

const stamps = new Map<string, string>(); // by placeKey: the stamp read by followTranscript

// For a session whose transcript no conversation pane reads (one driven in
// its agent pane): reads the transcript's stamp (an unchanged transcript
// costs a stat) and asks for the large results when it changed.
export async function followTranscript(p: Place): Promise<void> {
  const key = placeKey(p);
  const known = stamps.get(key);
  const answer = await commands.transcript(p, known).catch(() => undefined);
  if (answer === undefined) return;
  const stamp = answer && "same" in answer ? (known ?? null) : (answer?.stamp ?? null);
  if (stamp) stamps.set(key, stamp);
  else stamps.delete(key);
  await refreshResults(p, stamp);
}

// The transcript's list and the large results seen live that it does not
// hold yet.
export function resultsOf(p: Place): ToolResultEntry[] {
  return withLive(listed.get(placeKey(p))?.results ?? [], live.entries(p.id));
}

// ------------------------------------------------------------------ the live stream

const calls = new Map<string, { name: string; arg: string }>(); // tool call id → what it was
const CALLS_MAX = 4096;

// The conversation (Claude Code session id) an agent event belongs to.
function conversationOf(env: Record<string, unknown>): string | null {
  if (typeof env.agent_session_id === "string" && env.agent_session_id) return env.agent_session_id;
  const rec = ws.state.sessions.find((s) => s.id === env.ws_session);
  return rec && typeof rec.claudeSessionId === "string" ? rec.claudeSessionId : null;
}

// Sessions shown in the conversation pane: it hands over their finished
// steps itself (`keepStepResult`).
const PANE_DRIVERS = new Set(["acp", "claude-stream"]);

export function noteAgentEvent(env: PayloadOf<"agent-event">): void {
  const ev = env.event;
  const id = typeof ev.id === "string" ? ev.id : "";
  if (!id || ev.replay === true || PANE_DRIVERS.has(env.driver)) return;
  if (ev.type === "tool_start") {
    if (calls.size >= CALLS_MAX) calls.delete(calls.keys().next().value!);
    calls.set(id, { name: typeof ev.name === "string" ? ev.name : "tool", arg: callArg(ev.input) });
  } else if (ev.type === "tool_end") {
    const call = calls.get(id);
    calls.delete(id);
    const conv = conversationOf(env);
    if (!conv || typeof ev.output !== "string") return;
    const kept = live.add(conv, {
      id,
      tool: call?.name ?? (typeof ev.name === "string" ? ev.name : "tool"),
      arg: call?.arg ?? "",
      text: ev.output,
      error: ev.ok === false,
      ts: new Date().toISOString(),
    });
    if (kept) changed();
  }
}

// A finished step of the conversation pane, {id, tool, arg, ok, output}:
// kept when it is large or names an archive entry. Answers the
// conversation it is kept under, or none when it was not kept.
export function keepStepResult(
  env: PayloadOf<"agent-event">,
  step: { id: string; tool: string; arg: string; ok: boolean; output: string | null },
): string | null {
  const conv = conversationOf(env);
  if (!conv || step.output === null) return null;
  // A stream's output cut short on its way here is listed but read whole
  // through the core.
  const kept = live.add(
    conv,
    {
      id: step.id,
      tool: step.tool,
      arg: step.arg,
      text: step.output,
      error: !step.ok,
      ts: new Date().toISOString(),
    },
    !(env.driver === "claude-stream" && streamOutputCut(step.output)),
  );
  if (!kept) return null;
  changed();
  return conv;
}

// One kept result of a conversation, while it is kept.
export function keptResultOf(conv: string, id: string): { entry: ToolResultEntry; got: ToolResultText } | null {
  const entry = live.entries(conv).find((e) => e.id === id);
  const got = entry ? live.text(conv, id) : null;
  return entry && got ? { entry, got } : null;
}

// A closed session's kept results go with it.
export function dropKeptResults(conv: string): void {
  if (!live.entries(conv).length) return;
  live.dropSession(conv);
  changed();
}

// ------------------------------------------------------------------ one result in full

export interface Opened {
  entry: ToolResultEntry;
  got: ToolResultText | null;
  error: string | null;
}

// The result one view has open: answered from the live copy when it holds
// the whole text, else read through the core; `draw` runs when it changed.
export class ResultReader {
  opened: Opened | null = null;

  constructor(private readonly draw: () => void) {}

  async open(p: Place, entry: ToolResultEntry): Promise<void> {
    const kept = live.text(p.id, entry.id);
    const mine: Opened = { entry, got: kept, error: null };
    this.opened = mine;
    this.draw();
    if (kept) return;
    try {
      const got = await commands.sessionToolResult(p, entry.id);
      if (this.opened === mine) this.opened = { entry, got, error: null };
    } catch (e) {
      if (this.opened === mine) this.opened = { entry, got: null, error: errorSentence("Could not read the result", e) };
    }
    this.draw();
  }

  close(): void {
    this.opened = null;
  }
}

// The rows of a list of entries: the tool, what it ran on, its size and the
// result's first line.
export function resultRows(results: readonly ToolResultEntry[]): string {
  return results
    .map(
      (r) =>
        `<li><button type="button" class="conv-res" data-result="${esc(r.id)}" title="${esc(r.arg)}">` +
        `<span class="conv-res-t">${esc(r.tool)}</span> <span class="conv-res-a">${esc(r.arg)}</span>` +
        `<span class="conv-res-s muted">${esc(charsText(r.size))}${r.error ? " · error" : ""}</span>` +
        (r.summary ? `<span class="conv-res-m">${esc(r.summary)}</span>` : "") +
        `</button></li>`,
    )
    .join("");
}

// The open result's text, or that it is on its way, or why it could not be
// read; under the text where it came from. `when` words a time.
export function openedBody(o: Opened, when: (ms: number) => string): string {
  if (o.error) return `<p class="conv-err" role="alert">${esc(o.error)}</p>`;
  if (!o.got) return `<p class="muted">Loading the result…</p>`;
  const at = Date.parse(o.entry.ts);
  const note = resultSourceNote(o.entry, o.got, Number.isFinite(at) ? when(at) : "");
  return `<pre class="conv-code conv-res-text">${esc(o.got.text)}</pre>` + (note ? `<p class="conv-res-n muted">${esc(note)}</p>` : "");
}

// Puts the result's marker, or a description of the call, at the cursor of
// the session's message box: its terminal's, unless `put` takes the text.
export function referenceResult(session: string, entry: ToolResultEntry, put?: (text: string) => Promise<void>): Promise<void> {
  const text = resultReference(entry);
  return put ? put(text) : typeInto(session, text);
}
