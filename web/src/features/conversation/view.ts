// The conversation of a Claude Code terminal session, read from its
// transcript beside the terminal: turns, work groups with their notes and
// results, sub-agent cards, the files the agent changed with a preview and
// their diff, the model and context size, a pending question and the turn
// state. It polls while a conversation is shown; an unchanged transcript
// answers {"same": true} and costs nothing to draw.
import "./view.css";

import { nav, requestRender } from "../../app/frame";
import { platform, scheduler, ws } from "../../app/state";
import { onEvent } from "../../core/events";
import { isMediaFile, openFileRequest } from "../../app/openers";
import { conversationExtension as point, onRender } from "../../app/registry";
import { errorSentence, rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { button, relTime } from "../../ui/components";
import { markdownHtml, renderMarkdown } from "../../ui/markdown";
import { toast } from "../../ui/toast";
import { openLink } from "../desktop/actions";
import { currentTerminal, focusHalf, splitHalves, splitModes, tapOutput, typeInto } from "../terminals/view";
import * as commands from "./commands";
import {
  agentCard,
  blocksOf,
  cardStatus,
  cardsLabel,
  contextText,
  diffLines,
  fileMentions,
  fileName,
  kindWords,
  nextView,
  questionsOf,
  pickerTypist,
  terminalCardKeys,
  typeCardKeys,
  shortSize,
  turnLabel,
  turnState,
  type ArtifactEntry,
  type FileView,
  pendingQuestion,
  type Place,
  type Question,
  type TurnState,
  type SubagentRecord,
  type TranscriptItem,
  type TranscriptView,
} from "./logic";
import {
  noteAgentEvent,
  onResultsChange,
  openedBody,
  placeKey,
  ResultReader,
  referenceResult,
  refreshResults,
  resultRows,
  resultsOf,
} from "./results";

// The shown conversation is read again every 1.5 s while the session view
// is current, every 10 s at most while the window is hidden.
const POLL_MS = 1500;
const POLL_HIDDEN_MS = 10_000;
const SUBAGENTS_MS = 3000;

interface Held {
  view: TranscriptView | null;
  agents: SubagentRecord[];
}

const held = new Map<string, Held>(); // by "<host>|<cwd>|<id>"

// A conversation pane: the session view has one beside its terminal, and a
// split one under each half. Each keeps what it shows for itself: a
// sub-agent opened, a result or a file open over it.
interface Pane {
  el: HTMLElement;
  half: 0 | 1;
  shown: Place | null;
  sub: { agentId: string; label: string; view: TranscriptView | null } | null;
  reader: ResultReader; // the result open over it
  preview: { entry: ArtifactEntry; file: FileView | null; diff: string | null; tab: "changes" | "file" } | null;
  inFlight: boolean;
  drawn: string;
  drawnKey: string; // the place drawn, and the sub-agent when one shows
}

const panes: Pane[] = [];
let placeOf: (half: 0 | 1) => Place | null = () => null;
// A sub-agent to show once its session's conversation is a shown one.
let pendingSub: { key: string; agentId: string; label: string } | null = null;

// The panes that show this conversation.
function panesOf(key: string): Pane[] {
  return panes.filter((x) => x.shown && keyOf(x.shown) === key);
}

// The pane of the terminal that has the keys (the first one without a
// split), and the other half's.
function keyPane(): Pane | undefined {
  const cur = currentTerminal();
  return panes[cur === null ? 0 : Math.max(0, splitHalves().indexOf(cur))];
}

function otherPane(): Pane | undefined {
  const main = keyPane();
  return splitHalves().length ? panes.find((x) => x !== main) : undefined;
}

// The conversation the pane of the terminal with the keys shows (the one
// pane without a split), none when it shows none.
export function keyConversation(): Place | null {
  return keyPane()?.shown ?? null;
}

const keyOf = placeKey;

function heldOf(p: Place): Held {
  let h = held.get(keyOf(p));
  if (!h) held.set(keyOf(p), (h = { view: null, agents: [] }));
  return h;
}

// ------------------------------------------------------------------ polling

async function poll(pane: Pane | undefined): Promise<void> {
  const p = pane?.shown;
  if (!pane || !p || pane.inFlight) return;
  pane.inFlight = true;
  const h = heldOf(p);
  try {
    if (pane.sub) {
      const asked = pane.sub;
      const v = await commands.subTranscript(p, asked.agentId);
      // Another sub-agent opened meanwhile waits for its own answer.
      if (pane.sub === asked) asked.view = v;
    }
    // The session's own transcript is read under a sub-agent too: its stamp
    // says when the large results are to be asked for again.
    const asked = pendingQuestion(h.view);
    const turn = conversationTurn(p);
    h.view = nextView(h.view, await commands.transcript(p, h.view?.stamp));
    if (h.view) gaveUp.delete(keyOf(p));
    // The session list names what the agent asks and whether it works.
    if (pendingQuestion(h.view) !== asked || conversationTurn(p) !== turn) requestRender();
    if (conversationTurn(p) === "working" || conversationTurn(p) === "input") watchConversation(p, WORKING_EVERY_MS);
    await refreshResults(p, h.view?.stamp ?? null);
  } catch (e) {
    console.warn(errorSentence("The conversation could not be read", e));
  } finally {
    pane.inFlight = false;
    draw(pane);
  }
}

// ------------------------------------------------------------------ drawing

// The conversation's items as the view holds them, or none yet.
export function conversationItems(place: Place): TranscriptItem[] | null {
  return held.get(keyOf(place))?.view?.items ?? null;
}

// Reads a conversation's transcript again (an unchanged one costs a stat);
// true when what the view holds changed.
export async function readConversation(place: Place): Promise<boolean> {
  const h = heldOf(place);
  const before = h.view;
  const answer = await commands.transcript(place, h.view?.stamp).catch(() => undefined);
  if (answer === undefined) return false;
  h.view = nextView(h.view, answer);
  return h.view !== before;
}

// The tokens in context that the conversation's last read transcript
// counts; none before one was read or when it counts none.
export function conversationContextTokens(place: Place): number | null {
  const n = held.get(keyOf(place))?.view?.context_tokens;
  return typeof n === "number" && n > 0 ? n : null;
}

// The model named by the conversation's last read transcript.
export function conversationModel(place: Place): string | null {
  const m = held.get(keyOf(place))?.view?.model;
  return typeof m === "string" && m ? m : null;
}

// The agent works or waits on the person in the conversation shown.
export function conversationWorking(place: Place): boolean {
  const v = held.get(keyOf(place))?.view;
  return !!v && turnState(v) !== "idle";
}

// The question a conversation waits on the person for, from its last read
// transcript (none when it asks nothing or was not read yet).
export function conversationAsks(place: Place): string | null {
  return pendingQuestion(held.get(keyOf(place))?.view);
}

// The turn state of a session's conversation from its last read transcript:
// none until one was read (or the start-up watch gave up, which counts as
// idle).
export function conversationTurn(place: Place): TurnState | null {
  const v = held.get(keyOf(place))?.view;
  if (v) return turnState(v);
  return gaveUp.has(keyOf(place)) ? "idle" : null;
}

const watching = new Set<string>();
const gaveUp = new Set<string>();
const START_ASKS = 8;
const START_EVERY_MS = 1500;
const WORKING_EVERY_MS = 10_000;

// After a session starts: asks for its transcript (first after `delayMs`,
// then every 1.5 s, up to eight times) until one comes; then, while the
// agent works or waits on the person and `alive` holds, asks again every
// 10 s (an unchanged transcript costs a stat), so the session list follows
// the turn without the conversation being open.
export function watchConversation(place: Place, delayMs = START_EVERY_MS): void {
  const k = keyOf(place);
  if (watching.has(k)) return;
  watching.add(k);
  let asks = 0;
  const step = async (): Promise<void> => {
    if (!point("running")(place)) {
      watching.delete(k);
      return;
    }
    const h = heldOf(place);
    const before = conversationTurn(place);
    // A read that fails (a host not reached yet) keeps what was read before.
    const answer = await commands.transcript(place, h.view?.stamp).catch(() => undefined);
    if (answer !== undefined) h.view = nextView(h.view, answer);
    asks += 1;
    if (!h.view && asks >= START_ASKS) gaveUp.add(k);
    const now = conversationTurn(place);
    if (now !== before) {
      requestRender();
      for (const pane of panesOf(k)) draw(pane);
    }
    if (now === "idle" || (!h.view && asks >= START_ASKS)) {
      watching.delete(k);
      return;
    }
    setTimeout(() => void step(), h.view ? WORKING_EVERY_MS : START_EVERY_MS);
  };
  setTimeout(() => void step(), delayMs);
}

// The pending AskUserQuestion call's questions as the transcript gives
// them (none when nothing is asked or nothing was read yet).
export function conversationPendingAsk(place: Place): unknown {
  return held.get(keyOf(place))?.view?.pending_ask ?? null;
}

// Draws the conversations as the panes' modes now say (Ctrl+/ switches a
// session, or a half of a split, to its terminal alone and back).
export function drawConversations(): void {
  for (const pane of panes) draw(pane);
}

// Draws the conversations again, even when nothing they hold changed.
export function redrawConversation(): void {
  for (const pane of panes) pane.drawn = "";
  drawConversations();
}

// A text with the files it names as buttons that open them (at their line).
// The files a text names as buttons that open them; `escText` escapes the
// rest (identity for text that is already escaped).
function fileLinks(text: string, escText: (s: string) => string): string {
  let out = "";
  let at = 0;
  for (const m of fileMentions(text)) {
    out += escText(text.slice(at, m.start));
    out += `<button type="button" class="conv-path" data-open-path="${escText(m.path)}" title="Open ${escText(m.path)}">${escText(text.slice(m.start, m.end))}</button>`;
    at = m.end;
  }
  return out + escText(text.slice(at));
}

// An answer drawn as Markdown, with the files it names (outside its links)
// as buttons that open them.
function markdownWithFiles(text: string): string {
  let inLink = 0;
  return markdownHtml(text).replace(/(<[^>]*>)|([^<]+)/g, (_all, tag: string | undefined, plain: string | undefined) => {
    if (tag) {
      if (/^<a[\s>]/.test(tag)) inLink++;
      else if (tag === "</a>") inLink = Math.max(0, inLink - 1);
      return tag;
    }
    return inLink ? plain! : fileLinks(plain!, (s) => s);
  });
}

// The openings of messages the app relays into a conversation, and who
// they come from.
const RELAYED: ReadonlyArray<readonly [string, string]> = [
  ["Message from the Rovur", "the Orchestrator"],
  ["Message from an agent", "an agent"],
  ["Update from Ondrel", "Ondrel"],
];

// Who wrote a message that reached a session as the person's: a relayed
// one comes from its sender, and the Orchestrator wrote the first one of a
// session she started; none for the person's own.
function writtenBy(session: string | undefined, text: string, first: boolean): string | null {
  const opening = RELAYED.find(([words]) => text.startsWith(words));
  if (opening) return opening[1];
  if (!first || !session) return null;
  const r = ws.state.sessions.find((x) => x.id === session);
  return r?.ward === true ? "the Orchestrator" : null;
}

// Whether message `i` of a session's conversation reached it as the
// person's but was written by someone else (relayed, or the Orchestrator's
// opening one).
export function writtenByOther(session: string, items: readonly { kind: string; text: string }[], i: number): boolean {
  const item = items[i];
  if (item?.kind !== "user") return false;
  return writtenBy(session, item.text, items.findIndex((x) => x.kind === "user") === i) !== null;
}

function itemMarkup(item: TranscriptItem, footer = "", body: string | null = null, place: Place | null = null): string {
  if (item.kind === "user")
    return `<div class="conv-turn is-user"><div class="conv-who">You</div><div class="conv-text msg-text">${esc(item.text)}</div>${footer}</div>`;
  if (item.kind === "assistant")
    return `<div class="conv-turn is-agent"><div class="conv-who">Claude</div><div class="conv-text conv-md md-body msg-text">${body ?? markdownWithFiles(item.text)}</div></div>`;
  if (item.kind === "incoming")
    return `<div class="conv-turn is-incoming"><div class="conv-who">From ${esc(item.from ?? "Another session")}</div><div class="conv-text conv-md md-body msg-text">${markdownWithFiles(item.text)}</div></div>`;
  if (item.kind === "work") {
    const steps = item.tools
      .map(([tool, summary], i) => {
        const note = item.notes?.[i] ?? "";
        const result = item.results?.[i] ?? "";
        return (
          `<li class="conv-step">` +
          (note ? `<div class="conv-note">${esc(note)}</div>` : "") +
          `<div class="conv-tool">${(place && point("stepLine")(place, tool, summary, result)) ?? `<span class="conv-tool-n">${esc(tool)}</span> <span class="conv-tool-s">${esc(summary)}</span>`}</div>` +
          (result ? `<pre class="conv-result">${esc(result)}</pre>` : "") +
          `</li>`
        );
      })
      .join("");
    return `<div class="conv-work"><div class="conv-work-h">${item.tools.length === 1 ? "1 step" : `${item.tools.length} steps`}</div><ol class="conv-steps">${steps}</ol></div>`;
  }
  return "";
}

function agentsMarkup(calls: import("./logic").AgentCall[], records: SubagentRecord[]): string {
  const now = Date.now();
  const cards = calls.map((c) => agentCard(c, records, now));
  const inner = cards
    .map((c) => {
      const words = kindWords(c.record, c.call);
      const state = c.running ? "working" : "done";
      return (
        `<button type="button" class="conv-agent is-${state}"${c.record ? ` data-agent="${esc(c.record.agent_id)}"` : " disabled"}>` +
        `<span class="conv-agent-t">${esc(c.call.description)}</span>` +
        (words ? `<span class="conv-agent-k">${esc(words)}</span>` : "") +
        `<span class="conv-agent-s">${esc(cardStatus(c))}</span>` +
        (c.reply ? `<span class="conv-agent-r">${esc(c.reply)}</span>` : "") +
        `</button>`
      );
    })
    .join("");
  return `<div class="conv-agents">${cards.length > 1 ? `<div class="conv-agents-h">${esc(cardsLabel(cards))}</div>` : ""}${inner}</div>`;
}

// The questions the person answered from the pane (by their texts), so
// their buttons rest until the transcript moves on.
let answered: string | null = null;
// The options picked so far for a card of several questions, or of several
// answers, before it is sent (by the card's texts).
const chosen: { card: string; picks: number[][] } = { card: "", picks: [] };

const cardKey = (qs: Question[]) => JSON.stringify(qs.map((q) => q.question));

// A terminal's picker numbers at most nine choices of a question (its
// options and the own answer after them).
function pickable(p: Place, qs: Question[]): boolean {
  return !!p.session && qs.every((q) => q.options.length > 0 && q.options.length <= 8);
}

function picksOf(qs: Question[]): number[][] {
  if (chosen.card !== cardKey(qs)) {
    chosen.card = cardKey(qs);
    chosen.picks = qs.map(() => []);
  }
  return chosen.picks;
}

function questionMarkup(p: Place, v: TranscriptView): string {
  const qs = questionsOf(v.pending_ask);
  if (!qs.length) return "";
  // A terminal session's card is answered from here by its options'
  // numbers, as the terminal's own picker takes them: one question of one
  // answer at once, several (or several answers) once each has one.
  const pick = pickable(p, qs);
  const one = qs.length === 1 && !qs[0]!.multiSelect;
  const rest = pick && answered === cardKey(qs);
  const picks = picksOf(qs);
  const options = (q: Question, qi: number) =>
    pick
      ? `<div class="conv-ask-o">${q.options
          .map((o, i) => {
            const on = !one && picks[qi]!.includes(i);
            return `<button type="button" class="conv-ask-b${on ? " is-on" : ""}" data-q="${qi}" data-answer="${i}"${one ? "" : ` aria-pressed="${on}"`}${rest ? " disabled" : ""}><kbd>${i + 1}</kbd> ${esc(o)}</button>`;
          })
          .join("")}</div>`
      : `<ul class="conv-ask-o">${q.options.map((o, i) => `<li><kbd>${i + 1}</kbd> ${esc(o)}</li>`).join("")}</ul>`;
  const ready = picks.every((x) => x.length > 0);
  const send =
    pick && !one
      ? `<button type="button" class="conv-ask-b conv-ask-send" data-send-answers="1"${rest || !ready ? " disabled" : ""}>Send answers</button>`
      : "";
  const note = rest
    ? "Answer sent."
    : !pick
      ? "Answer in the terminal."
      : one
        ? "Pick an answer here or in the terminal."
        : "Pick the answers here, then send them, or answer in the terminal.";
  return (
    `<div class="conv-ask" role="group" aria-label="The agent asks">` +
    qs
      .map(
        (q, qi) =>
          `<div class="conv-ask-q">${esc(q.question)}${q.multiSelect ? ` <span class="muted">(several answers)</span>` : ""}</div>${options(q, qi)}`,
      )
      .join("") +
    send +
    `<div class="conv-ask-n muted">${note}</div></div>`
  );
}

// A card's keys typed into the session's terminal, each once its picker
// has drawn the one before.
async function typeCardKeysInto(id: string, seq: { keys: string[]; submit: string | null }): Promise<void> {
  const typist = pickerTypist(
    (keys) => typeInto(id, keys),
    (fn) => tapOutput(id, fn),
  );
  try {
    await typeCardKeys(typist.type, seq);
  } finally {
    typist.stop();
  }
}

const answerListeners = new Set<(session: string) => void>();
// Told when the person sends the answers of a session's card, before they
// are typed into its terminal.
export function onTerminalCardAnswered(fn: (session: string) => void): void {
  answerListeners.add(fn);
}

// The sessions whose card's answers are being typed into the terminal now.
const typing = new Set<string>();
export function terminalCardTyping(session: string): boolean {
  return typing.has(session);
}

async function typeAnswers(session: string, seq: { keys: string[]; submit: string | null }): Promise<void> {
  typing.add(session);
  try {
    await typeCardKeysInto(session, seq);
  } finally {
    typing.delete(session);
  }
}

// The picked answers typed into the session's terminal; the pane says why
// when they could not go.
function sendAnswers(at: Pane, p: Place, qs: Question[], picks: number[][]): void {
  const pane = at.el;
  for (const fn of answerListeners) fn(p.session!);
  answered = cardKey(qs);
  draw(at);
  const seq = terminalCardKeys(
    qs,
    picks.map((x) => ({ picks: [...x].sort((a, b) => a - b), other: null })),
  );
  typeAnswers(p.session!, seq)
    .then(() => setTimeout(() => void poll(at), 400))
    .catch((e) => {
      answered = null;
      draw(at);
      pane.insertAdjacentHTML(
        "afterbegin",
        `<p class="conv-err" role="alert">${esc(errorSentence("The answer could not be sent", e))}</p>`,
      );
    });
}

// Answers an agent gave for the person, once the person accepted them,
// typed into the session's terminal card as the person's would be: the
// card rests as answered and the picks made on it so far are dropped. A
// failure is thrown to the caller, and the card can be answered again.
export async function answerTerminalCard(
  session: string,
  questions: ReadonlyArray<{ question: string; options: readonly unknown[]; multiSelect?: boolean }>,
  answers: ReadonlyArray<{ picks: number[]; other: string | null }>,
): Promise<void> {
  for (const fn of answerListeners) fn(session);
  const key = JSON.stringify(questions.map((q) => q.question));
  answered = key;
  if (chosen.card === key) chosen.picks = questions.map(() => []);
  drawConversations();
  try {
    await typeAnswers(session, terminalCardKeys(questions, answers));
  } catch (e) {
    if (answered === key) answered = null;
    drawConversations();
    throw e;
  }
  for (const pane of panes) if (pane.shown?.session === session) setTimeout(() => void poll(pane), 400);
}

function artifactsMarkup(p: Place, v: TranscriptView): string {
  if (!v.artifacts.length) return "";
  const rows = v.artifacts
    .map(
      (a) =>
        `<li><button type="button" class="conv-file" data-path="${esc(a.path)}" title="${esc(a.path)}">${esc(fileName(a.path))}<span class="conv-file-a">${esc(a.action)}${a.count > 1 ? ` ×${a.count}` : ""}</span></button>${point("fileBadge")(p, a.path)}</li>`,
    )
    .join("");
  return `<section class="conv-files"><h3 class="conv-h">Files &amp; artifacts</h3><ul>${rows}</ul></section>`;
}

function resultsMarkup(p: Place): string {
  const results = resultsOf(p);
  if (!results.length) return "";
  return `<section class="conv-results"><h3 class="conv-h">Results kept out of the chat</h3><ul>${resultRows(results)}</ul></section>`;
}

function openedMarkup(pane: Pane): string {
  const o = pane.reader.opened;
  if (!o) return "";
  const { entry, got } = o;
  return (
    `<section class="conv-preview" aria-label="Result of ${esc(entry.tool)}">` +
    `<div class="conv-preview-h"><div class="conv-preview-tt"><span class="conv-preview-t">${esc(entry.tool)}</span>` +
    (entry.arg ? `<span class="conv-preview-st muted" title="${esc(entry.arg)}">${esc(entry.arg)}</span>` : "") +
    `</div>` +
    button({ data: { conv: "res-copy" }, label: "Copy", size: "sm", variant: "quiet", disabled: !got }) +
    (pane.shown?.session
      ? button({
          data: { conv: "res-ref" },
          label: "Reference in composer",
          size: "sm",
          variant: "quiet",
          title: "Put a reference to this result at the cursor in the message box",
        })
      : "") +
    `</div><div class="conv-preview-b">${openedBody(o, relTime)}</div></section>`
  );
}

function previewMarkup(pane: Pane): string {
  if (!pane.preview) return "";
  const { entry, file, diff, tab } = pane.preview;
  const isImage = file?.kind === "image";
  const showDiff = diff !== null && !isImage && tab === "changes";
  // The body stays empty until the file's answer is in.
  let body = "";
  if (!file) {
    // nothing yet
  } else if (showDiff) {
    const d = diffLines(diff!);
    body = !diff!.trim()
      ? `<p class="muted">No changes since this conversation first touched the file.</p>`
      : `<p class="conv-diff-n muted">+${d.added} −${d.removed} since this conversation started on it</p><pre class="conv-diff">${d.lines
          .map(
            (l) =>
              `<span class="dl is-${l.kind}">${l.kind === "sep" ? "" : `<span class="dl-n">${l.line ?? ""}</span>`}${esc(l.kind === "add" ? "+" : l.kind === "del" ? "-" : l.kind === "ctx" ? " " : "")}${esc(l.text)}</span>`,
          )
          .join("")}</pre>`;
  } else if (file.kind === "image")
    body = `<img class="conv-img" alt="${esc(fileName(entry.path))}" src="data:${esc(file.mime)};base64,${esc(file.content)}">`;
  else if (file.kind === "text" && file.mime === "md") body = `<div class="conv-md">${renderMarkdown(file.content)}</div>`;
  else if (file.kind === "text")
    body = `<pre class="conv-code">${file.content
      .split("\n")
      .map((l, i) => `<span class="dl"><span class="dl-n">${i + 1}</span>${esc(l)}</span>`)
      .join("")}</pre>`;
  else if (file.kind === "missing") body = `<p class="muted">${esc(file.content || "This file no longer exists.")}</p>`;
  else if (file.kind === "too_large")
    body = `<p class="muted">Too large to preview here (${esc(shortSize(file.size))}B). Open it instead.</p>`;
  else body = `<p class="muted">No preview for this file type. Open it instead.</p>`;
  const tabs =
    diff !== null && !isImage
      ? `<div class="conv-tabs" role="tablist"><button type="button" role="tab" data-tab="changes" aria-selected="${tab === "changes"}">Changes</button><button type="button" role="tab" data-tab="file" aria-selected="${tab === "file"}">File</button></div>`
      : "";
  return (
    `<section class="conv-preview" aria-label="Preview of ${esc(fileName(entry.path))}">` +
    `<div class="conv-preview-h"><span class="conv-preview-t" title="${esc(entry.path)}">${esc(fileName(entry.path))}</span>` +
    (entry.url ? `<a class="conv-url" href="${esc(entry.url)}" target="_blank" rel="noopener">${esc(entry.url)}</a>` : "") +
    button({ data: { conv: "open" }, label: "Open", size: "sm" }) +
    button({ data: { conv: "reveal" }, label: `Show in ${platform.fileManager}`, size: "sm" }) +
    button({ data: { conv: "copy" }, label: "Copy path", size: "sm", variant: "quiet" }) +
    button({ data: { conv: "preview-close" }, label: "Close", size: "sm", variant: "quiet" }) +
    `</div>${tabs}<div class="conv-preview-b">${body}</div></section>`
  );
}

function markup(pane: Pane, p: Place): string {
  const h = heldOf(p);
  const sub = pane.sub;
  const v = sub ? sub.view : h.view;
  const head = (v: TranscriptView) => {
    const facts = [v.model ?? "", contextText(v.context_tokens)].filter((s) => s);
    return (
      `<div class="conv-head"><span class="conv-state is-${turnState(v)}">${esc(turnLabel(v))}</span>` +
      (facts.length ? `<span class="conv-facts muted">${esc(facts.join(" · "))}</span>` : "") +
      `</div>`
    );
  };
  if (sub)
    return (
      `<div class="conv-sub"><button type="button" class="conv-back" data-conv="back">← Back to the conversation</button><span class="conv-sub-t">${esc(sub.label)}</span></div>` +
      (v
        ? head(v) +
          `<div class="conv-items">${blocksOf(v.items)
            .map((b) =>
              b.kind !== "item"
                ? agentsMarkup(b.calls, h.agents)
                : itemMarkup(b.item, "", b.item.kind === "assistant" ? point("answerBody")(p, v.items, v.items.indexOf(b.item)) : null),
            )
            .join("")}</div>`
        : `<p class="muted">No transcript for this sub-agent yet.</p>`)
    );
  if (!v) return `<p class="conv-empty muted">The conversation shows here once Claude Code has written its transcript.</p>`;
  const working = turnState(v) !== "idle";
  const firstUser = v.items.findIndex((i) => i.kind === "user");
  const blocks = blocksOf(v.items)
    .map((b) => {
      // What a sub-agent's result names (pictures, files) shows under its cards.
      if (b.kind !== "item") return agentsMarkup(b.calls, h.agents) + b.at.map((at) => point("itemExtra")(p, v, at)).join("");
      const at = v.items.indexOf(b.item);
      const from = b.item.kind === "user" ? writtenBy(p.session, b.item.text, at === firstUser) : null;
      return (
        (from
          ? itemMarkup({ ...b.item, kind: "incoming", from })
          : itemMarkup(
              b.item,
              b.item.kind === "user" ? point("messageFooter")(p, v.items, at) : "",
              b.item.kind === "assistant" ? point("answerBody")(p, v.items, at) : null,
              p,
            )) +
        point("itemExtra")(p, v, at) +
        point("afterItem")(p, v.items, at, working)
      );
    })
    .join("");
  return (
    head(v) +
    `<div class="conv-items">${blocks}</div>` +
    questionMarkup(p, v) +
    artifactsMarkup(p, v) +
    resultsMarkup(p) +
    openedMarkup(pane) +
    previewMarkup(pane)
  );
}

// What a pane shows of its session: beside the terminal its conversation,
// unless the person keeps to the terminal alone (Ctrl+/); in a split each
// half has a mode of its own.
function chatOn(pane: Pane): boolean {
  const modes = splitModes();
  return modes.length ? modes[pane.half] === "chat" : pane.half === 0 && ws.state.paneMode !== "terminal";
}

function draw(pane: Pane): void {
  const el = pane.el;
  const p = chatOn(pane) ? pane.shown : null;
  el.hidden = !p;
  if (!p) return;
  const html = markup(pane, p);
  pane.drawnKey = keyOf(p) + (pane.sub ? `|${pane.sub.agentId}` : "");
  const changed = html !== pane.drawn;
  if (changed) {
    // What another view keeps at the pane's end (a hint under the
    // transcript) stays through the redraw.
    const kept = el.querySelectorAll(":scope > [data-pane-end]");
    el.innerHTML = html;
    el.append(...kept);
    pane.drawn = html;
    point("afterDraw")(el, p);
  }
  // The newest turn and what follows it stay in view, also when the list
  // grew since it was drawn; a person who scrolled up to read stays where
  // she was.
  const list = el.querySelector<HTMLElement>(".conv-items");
  const up = readingAt.get(pane.drawnKey);
  if (!list) return;
  if (up !== undefined) {
    if (changed) list.scrollTop = up;
  } else if (list.scrollTop + list.clientHeight < list.scrollHeight) list.scrollTop = list.scrollHeight;
}

// Where the person scrolled up to in a conversation, by place; none while
// she is at its end. Kept from the list's own scrolling, so that a list
// that grows does not count as scrolled up.
const readingAt = new Map<string, number>();

function noteScroll(pane: Pane, ev: Event): void {
  const list = ev.target as HTMLElement;
  if (!list.classList?.contains("conv-items") || !list.clientHeight) return;
  if (list.scrollTop + list.clientHeight >= list.scrollHeight - 8) readingAt.delete(pane.drawnKey);
  else readingAt.set(pane.drawnKey, list.scrollTop);
}

// ------------------------------------------------------------------ artifacts

async function openPreview(pane: Pane, entry: ArtifactEntry): Promise<void> {
  const host = pane.shown?.host;
  pane.preview = { entry, file: null, diff: null, tab: "changes" };
  draw(pane);
  const [file, diff] = await Promise.all([
    commands.readArtifact(entry.path, host).catch((e): FileView => ({ kind: "missing", mime: "", content: rawErrorText(e), size: 0 })),
    commands.artifactDiff(entry.path, entry.first || entry.ts || null, host).catch(() => null),
  ]);
  if (pane.preview?.entry !== entry) return;
  pane.preview = { entry, file, diff, tab: "changes" };
  draw(pane);
}

function showSub(pane: Pane, agentId: string, label: string): void {
  pane.sub = { agentId, label, view: null };
  draw(pane);
  void poll(pane);
}

function wire(at: Pane): void {
  const pane = at.el;
  pane.addEventListener("scroll", (ev) => noteScroll(at, ev), true);
  // A click into a half's conversation gives that half the keys, as a
  // click into its terminal does.
  pane.addEventListener("mousedown", () => {
    const id = at.shown?.session;
    if (id && id !== currentTerminal()) focusHalf(id);
  });
  pane.addEventListener("contextmenu", (ev) => {
    const file = (ev.target as Element).closest<HTMLElement>(".conv-file[data-path]");
    if (file && at.shown && point("fileMenu")(at.shown, file.dataset.path!, { x: ev.clientX, y: ev.clientY })) ev.preventDefault();
  });
  // A link of an answer is a span: Enter opens it as a click would.
  pane.addEventListener("keydown", (ev) => {
    const ext = (ev.target as Element).closest?.<HTMLElement>(".conv-md [data-ext]");
    if (ext && ev.key === "Enter") {
      ev.preventDefault();
      ext.click();
    }
  });
  pane.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const p = at.shown;
    if (!p) return;
    const named = t.closest<HTMLElement>(".conv-path[data-open-path]");
    if (named) {
      const path = named.dataset.openPath!;
      openFileRequest({ folder: p.cwd, host: p.host ?? null, path, from: "chat" }).catch((e) => {
        // A picture or PDF opens as the media rows' tiles do, and fails as they do.
        if (isMediaFile(path)) return toast(errorSentence("Could not open the file", e));
        const lead = `Could not open ${fileName(path.replace(/:\d+(?::\d+)?$/, ""))}`;
        pane.insertAdjacentHTML("afterbegin", `<p class="conv-err" role="alert">${esc(errorSentence(lead, e))}</p>`);
      });
      return;
    }
    const ext = t.closest<HTMLElement>(".conv-md [data-ext]");
    if (ext?.dataset.ext) {
      ev.preventDefault();
      void openLink(ext.dataset.ext, { cwd: p.cwd, host: p.host ?? undefined });
      return;
    }
    const file = t.closest<HTMLElement>(".conv-file[data-path]");
    if (file) {
      const entry = heldOf(p).view?.artifacts.find((a) => a.path === file.dataset.path);
      if (entry) void openPreview(at, entry);
      return;
    }
    const result = t.closest<HTMLElement>(".conv-res[data-result]");
    if (result) {
      const entry = resultsOf(p).find((r) => r.id === result.dataset.result);
      if (entry) void at.reader.open(p, entry);
      return;
    }
    const ask = t.closest<HTMLButtonElement>(".conv-ask-b");
    if (ask && p.session && !ask.disabled) {
      const qs = questionsOf(heldOf(p).view?.pending_ask);
      if (!qs.length) return;
      const picks = picksOf(qs);
      if (ask.dataset.sendAnswers) return sendAnswers(at, p, qs, picks);
      const qi = Number(ask.dataset.q);
      const i = Number(ask.dataset.answer);
      const q = qs[qi];
      if (!q) return;
      if (qs.length === 1 && !q.multiSelect) return sendAnswers(at, p, qs, [[i]]);
      const list = picks[qi]!;
      picks[qi] = q.multiSelect ? (list.includes(i) ? list.filter((x) => x !== i) : [...list, i]) : [i];
      draw(at);
      return;
    }
    const preview = at.preview;
    const tab = t.closest<HTMLElement>("[data-tab]");
    if (tab && preview) {
      preview.tab = tab.dataset.tab === "file" ? "file" : "changes";
      draw(at);
      return;
    }
    const agent = t.closest<HTMLElement>(".conv-agent[data-agent]");
    if (agent) {
      const rec = heldOf(p).agents.find((r) => r.agent_id === agent.dataset.agent);
      showSub(at, agent.dataset.agent!, rec?.description ?? "Sub-agent");
      return;
    }
    const act = t.closest<HTMLElement>("button[data-conv]")?.dataset.conv;
    const opened = at.reader.opened;
    if (act === "back") {
      // Drawn with the next render, which also closes the pane beside a
      // driven session's chat.
      at.sub = null;
      requestRender();
    } else if (act === "res-copy" && opened?.got) {
      void navigator.clipboard?.writeText(opened.got.text);
    } else if (act === "res-ref" && opened && p.session) {
      void referenceResult(p.session, opened.entry).catch((e) =>
        pane.insertAdjacentHTML(
          "afterbegin",
          `<p class="conv-err" role="alert">${esc(errorSentence("The reference could not be put in the message box", e))}</p>`,
        ),
      );
    } else if (act === "preview-close") {
      at.preview = null;
      draw(at);
    } else if ((act === "open" || act === "reveal") && preview) {
      const reveal = act === "reveal";
      commands.openArtifact(preview.entry.path, reveal, p.host).catch((e) => {
        const lead = reveal ? `Could not show it in ${platform.fileManager}` : "Could not open it";
        pane.insertAdjacentHTML("afterbegin", `<p class="conv-err" role="alert">${esc(errorSentence(lead, e))}</p>`);
      });
    } else if (act === "copy" && preview) void navigator.clipboard?.writeText(preview.entry.path);
  });
}

// ------------------------------------------------------------------ mount

// After the person sent the session a message: its conversation, when shown,
// is asked again 15 times, 400 ms apart, so the message and the start of the
// answer show at once.
export function askAfterMessage(place: Place): void {
  for (let i = 1; i <= 15; i++)
    setTimeout(() => {
      for (const pane of panesOf(keyOf(place))) void poll(pane);
    }, i * 400);
}

// ------------------------------------------------------------------ sub-agents of the sessions

// The sub-agents of the sessions the "subagentPlaces" point names are asked
// for every 3 seconds (the session list names them under each session).
let subagentsBusy = false;

export function sessionSubagents(place: Place): readonly SubagentRecord[] {
  return held.get(keyOf(place))?.agents ?? [];
}

// Shows the sub-agent's conversation instead of the session's own, in the
// pane that shows the session now or once the session is shown.
export function openSubagent(place: Place, agentId: string, label: string): void {
  const there = panesOf(keyOf(place));
  if (there.length) for (const pane of there) showSub(pane, agentId, label);
  else pendingSub = { key: keyOf(place), agentId, label };
}

// Whether a sub-agent of this conversation is open in a pane or waits for
// one: a driven session's chat has no conversation pane of its own, and
// shows one beside it only while a sub-agent opened from its row is open.
export function subagentOpen(place: Place): boolean {
  const key = keyOf(place);
  return pendingSub?.key === key || panesOf(key).some((x) => x.sub !== null);
}

async function pollSessionSubagents(): Promise<void> {
  if (subagentsBusy || document.hidden) return;
  subagentsBusy = true;
  let changed = false;
  try {
    for (const p of point("subagentPlaces")()) {
      try {
        const got = await commands.subagents(p);
        const h = heldOf(p);
        if (JSON.stringify(got) !== JSON.stringify(h.agents)) {
          h.agents = got;
          changed = true;
        }
      } catch (e) {
        console.warn(errorSentence("The sub-agents could not be listed", e));
      }
    }
  } finally {
    subagentsBusy = false;
  }
  if (changed) requestRender();
}

// The pane of the terminal that has the keys carries the id "conv-pane",
// by which what acts on the conversation shown finds it.
function nameKeyPane(): void {
  const main = keyPane();
  for (const pane of panes) if (pane !== main) pane.el.removeAttribute("id");
  main?.el.setAttribute("id", "conv-pane");
}

// Puts the conversation panes beside `area` (the session's terminal area):
// one beside it, and in a split one under each half. `place` names the
// conversation of the session the half shows (the first one without a
// split), or null when it has none (a shell, or a session whose
// conversation id is not known).
export function mountConversation(area: Element, place: (half: 0 | 1) => Place | null): void {
  placeOf = place;
  const row = document.createElement("div");
  row.className = "conv-row";
  area.parentElement!.insertBefore(row, area);
  row.appendChild(area);
  for (const half of [0, 1] as const) {
    row.insertAdjacentHTML(
      "beforeend",
      `<aside class="conv-pane" data-half="${half}" aria-label="Conversation" tabindex="-1" hidden></aside>`,
    );
    const pane: Pane = {
      el: row.lastElementChild as HTMLElement,
      half,
      shown: null,
      sub: null,
      reader: new ResultReader(() => draw(pane)),
      preview: null,
      inFlight: false,
      drawn: "",
      drawnKey: "",
    };
    panes.push(pane);
    wire(pane);
  }
  nameKeyPane();
  onRender(() => {
    let moved = false;
    for (const pane of panes) {
      const p = placeOf(pane.half);
      if ((p && keyOf(p)) === (pane.shown && keyOf(pane.shown))) continue;
      moved = true;
      pane.shown = p;
      const wanted = p && pendingSub?.key === keyOf(p) ? pendingSub : null;
      pane.sub = wanted ? { agentId: wanted.agentId, label: wanted.label, view: null } : null;
      pane.preview = null;
      pane.reader.close();
      if (p) void poll(pane);
    }
    if (moved) pendingSub = null;
    for (const pane of panes) draw(pane);
    nameKeyPane();
    // In a split each half's conversation lies under it, as wide as it is.
    const split = splitHalves().length > 0;
    row.classList.toggle("is-split", split && panes.some((x) => !x.el.hidden));
    row.style.setProperty("--split", (area as HTMLElement).style.getPropertyValue("--split") || "0.5");
    for (const pane of panes) area.classList.toggle(`chat-under-${pane.half}`, split && !pane.el.hidden);
  });
  onEvent("agent-event", noteAgentEvent);
  onResultsChange(drawConversations);
  scheduler.every("chat", POLL_MS, () => poll(keyPane()), { hidden: POLL_HIDDEN_MS, when: () => nav.view === "session" });
  scheduler.every("chat-other", POLL_MS, () => poll(otherPane()), {
    hidden: "pause",
    when: () => nav.view === "session" && splitHalves().length > 0,
  });
  scheduler.every("subagents", SUBAGENTS_MS, pollSessionSubagents, { hidden: "pause" });
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) for (const pane of panes) void poll(pane);
  });
  requestRender();
}
