// The conversation pane of a driven session: it stands in the session view
// where a terminal would, since such a session has none. Its conversation
// comes from the session's agent events; the person writes, answers
// permission prompts and questions, switches modes and stops turns here.
import "./view.css";

import { requestRender } from "../../app/frame";
import { onRender } from "../../app/registry";
import { shortcuts, ws } from "../../app/state";
import { errorSentence, rawErrorText } from "../../core/errors";
import { listenNow } from "../../core/events";
import type { PayloadOf } from "../../core/ipc";
import { esc } from "../../core/escape";
import { button } from "../../ui/components";
import { callout } from "../../ui/notices";
import { markdownHtml, renderMarkdown } from "../../ui/markdown";
import { toast } from "../../ui/toast";
import { limitCard } from "../agent_view/limits";
import { agentLimit, agentView, armLimit, continueNow, markAnswered, onAgentChange } from "../agent_view/view";
import { openLink } from "../desktop/actions";
import { chatNoticeClick, onChatNoticeChange, STOPPED_PLACEHOLDER, stoppedChatNotice } from "../stop_gate/gate";
import { dropKeptResults, keepStepResult, keptResultOf, onResultsChange } from "../conversation/results";
import * as commands from "./commands";
import * as files from "../chat_files/view";
import { pickFiles, remoteAttach } from "../chat_files/commands";
import { joinTexts, messageWithFiles, withLead } from "../chat_files/logic";
import {
  PANE_DRIVERS,
  answeredText,
  answeredTogether,
  applyPaneEvent,
  enterAction,
  keptResult,
  newPane,
  permButtons,
  pickOption,
  questionAnswers,
  questionReply,
  shownUserText,
  takeStep,
  viaOndrel,
  workHeading,
  type AskChange,
  type Item,
  type PaneState,
  type Step,
} from "./logic";
import { ToolViews, mountToolViews, toolViewMarkup } from "./tool_views";

const PLACEHOLDER = "Write a message (Enter sends, Shift+Enter adds a line)";
const panes = new Map<string, PaneState>();
// The views that tools of MCP servers offered in the panes' steps.
const toolViews = new ToolViews();
let shown: string | null = null;
// The agent of the shown session, for a pane its agent has not spoken in.
let shownAgent = { agent: "claude", driver: "claude-stream" };
// The conversations under which each pane's large step results are kept.
const keptUnder = new Map<string, Set<string>>();

// The agent a session's record names: a protocol agent by its id, else
// Claude Code's stream.
function recordAgent(id: string): { agent: string; driver: string } {
  const r = ws.state.sessions.find((x) => x.id === id);
  return r?.acp === true
    ? { agent: typeof r.agent === "string" ? r.agent : "", driver: "acp" }
    : { agent: "claude", driver: "claude-stream" };
}
let drawPending = false;

// An agent's display name as the agent table gives it, none while the
// table does not know the agent (a host sets where it is read).
let displayNameOf: (agent: string) => string | null = () => null;
export function setPaneAgentName(fn: (agent: string) => string | null): void {
  displayNameOf = fn;
}

// The agent a pane names: a protocol agent by its display name; Claude
// Code's stream, or an agent the table does not know yet, by its id.
function agentName(p: PaneState | undefined): string {
  const agent = p?.agent ?? "claude";
  const own = p?.driver === "acp" ? displayNameOf(agent) : null;
  return own ?? (agent === "claude" ? "Claude" : agent.charAt(0).toUpperCase() + agent.slice(1));
}

export function paneState(id: string): PaneState | undefined {
  return panes.get(id);
}

// The session whose pane shows, or none.
export function currentPane(): string | null {
  return shown;
}

// What stands under one of the person's messages (going back to it) and
// after an item (a finished turn's card); none unless a feature gives it.
type Footer = (id: string, items: readonly Item[], index: number) => string;
type AfterItem = (id: string, items: readonly Item[], index: number, working: boolean) => string;
let footerOf: Footer = () => "";
let headExtraOf: (id: string) => string = () => "";
let afterItemOf: AfterItem = () => "";
// A step drawn by another feature (markup), in place of its title.
let stepTitleOf: (step: Step) => string | null = () => null;
export function setPaneStepTitle(fn: (step: Step) => string | null): void {
  stepTitleOf = fn;
}
export function setPaneFooter(fn: Footer): void {
  footerOf = fn;
}
// Controls a feature adds to the pane's head, after the mode.
export function setPaneHeadExtra(fn: (id: string) => string): void {
  headExtraOf = fn;
}

// A note in the session's conversation, under its last item.
export function notePane(id: string, text: string): void {
  const p = panes.get(id);
  if (!p) return;
  p.items.push({ k: "note", text });
  p.v++;
  if (shown === id) draw();
}

export function setPaneAfterItem(fn: AfterItem): void {
  afterItemOf = fn;
}
// A finished answer drawn by another feature (its pages and diagrams as
// cards); null keeps the Markdown.
type AnswerBody = (id: string, items: readonly Item[], index: number) => string | null;
let answerBodyOf: AnswerBody = () => null;
export function setPaneAnswerBody(fn: AnswerBody): void {
  answerBodyOf = fn;
}
// The text a message goes with (a feature may put context in front of it).
let sendTextOf: (id: string, text: string) => string = (_id, text) => text;
export function setPaneSendText(fn: (id: string, text: string) => string): void {
  sendTextOf = fn;
}

// Draws the shown pane again on the next frame (what its features add changed).
export function redrawPane(): void {
  if (shown) scheduleDraw();
}

// Resolves once the session's agent has ended (true), or after `ms` (false).
export function whenPaneEnded(id: string, ms: number): Promise<boolean> {
  if (panes.get(id)?.ended !== false) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      endWaits.delete(check);
      resolve(false);
    }, ms);
    const check = () => {
      if (panes.get(id)?.ended === false) return;
      clearTimeout(timer);
      endWaits.delete(check);
      resolve(true);
    };
    endWaits.add(check);
  });
}
const endWaits = new Set<() => void>();

// Texts waiting to be put into a session's message field once its pane shows.
const drafts = new Map<string, string>();

// Puts a text into the session's message field to be edited, with the caret
// at its end: now when its pane shows, else when it is shown next.
export function draftInPane(id: string, text: string): void {
  if (fillPaneInput(id, text, false)) return;
  drafts.set(id, text);
}

// Shows the pane of a session in place of the terminals (none: hides it).
// A session whose agent has sent nothing to this page yet has no pane
// state: its pane shows only its head, under `agent`, and the empty text.
export function showAgentPane(id: string | null, agent?: { agent: string; driver: string }): void {
  shown = id;
  shownAgent = agent ?? (id ? recordAgent(id) : { agent: "claude", driver: "claude-stream" });
  const pane = document.getElementById("agent-pane");
  if (pane) pane.hidden = !id;
  // The shell's own bar, tabs and terminals step aside while a pane shows.
  (pane?.closest(".shell-view") ?? pane?.parentElement)?.classList.toggle("has-pane", !!id);
  draw();
  drawFiles();
  if (id) (document.getElementById("pane-input") as HTMLTextAreaElement | null)?.focus();
  const draft = id ? drafts.get(id) : undefined;
  if (id && draft !== undefined && fillPaneInput(id, draft, false)) drafts.delete(id);
}

// Puts a text in the shown chat's message field, and sends it when asked;
// with `keepTyped`, a field that already holds words keeps them (and only
// takes the focus). False when that session's chat is not the one showing.
export function fillPaneInput(id: string, text: string, sendNow: boolean, keepTyped = false): boolean {
  const field = document.getElementById("pane-input") as HTMLTextAreaElement | null;
  // Only once the field is laid out: a hidden field cannot take the caret.
  if (shown !== id || !field || field.getClientRects().length === 0) return false;
  if (keepTyped && field.value.trim() !== "") {
    field.focus();
    return true;
  }
  field.value = text;
  field.focus();
  field.setSelectionRange(text.length, text.length);
  if (sendNow) void send(id);
  return true;
}

// Puts a text at the caret of the shown chat's message field, in place of
// what is selected there; false when that session's chat is not showing.
export function insertInPane(id: string, text: string): boolean {
  const field = document.getElementById("pane-input") as HTMLTextAreaElement | null;
  if (shown !== id || !field || field.getClientRects().length === 0) return false;
  field.focus();
  field.setRangeText(text, field.selectionStart, field.selectionEnd, "end");
  field.dispatchEvent(new Event("input", { bubbles: true }));
  return true;
}

// A session started again begins a new conversation view, with the items
// of the conversation it continues when they are known.
export function resetPane(id: string, agent: string, driver: string, items: Item[] = []): void {
  toolViews.dropSession(id);
  const p = newPane(agent, driver);
  p.items = items;
  panes.set(id, p);
  if (shown === id) draw();
}

// Whether the session's agent runs: its conversation opened since the pane
// began anew and has not ended.
export function paneAgentRuns(id: string): boolean {
  const p = panes.get(id);
  return !!p && p.sid !== null && !p.ended;
}

// A start that failed: the pane says why, in red, and the session has ended
// unless its agent runs on (only its first message failed).
export function paneFailed(id: string, text: string): void {
  const running = paneAgentRuns(id);
  const own = recordAgent(id);
  const p = panes.get(id) ?? newPane(own.agent, own.driver);
  panes.set(id, p);
  p.items.push({ k: "note", text, error: true, failedStart: true });
  p.working = false;
  p.ended = !running;
  p.v++;
  if (shown === id) draw();
}

function dropKept(id: string): void {
  for (const conv of keptUnder.get(id) ?? []) dropKeptResults(conv);
  keptUnder.delete(id);
}

// A closed session's pane goes, with its kept results and tool views.
export function dropPane(id: string): void {
  panes.delete(id);
  toolViews.dropSession(id);
  dropKept(id);
  if (shown === id) showAgentPane(null);
}

function scheduleDraw(): void {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    draw();
  });
}

// A message that reached the agent as the person's, under what she may do
// with it.
function userMarkup(text: string, footer: () => string): string {
  if (!text) return "";
  const below = footer();
  return `<div class="pane-user msg-text">${esc(text)}</div>${below ? `<div class="pane-user-f">${below}</div>` : ""}`;
}

function itemMarkup(item: Exclude<Item, { k: "user" }>, live: boolean, body: () => string | null): string {
  switch (item.k) {
    case "ai":
      // The answer still streaming is drawn afresh; finished ones are kept.
      return `<div class="pane-ai pane-md md-body msg-text">${live ? renderMarkdown(item.text) : (body() ?? markdownHtml(item.text))}</div>`;
    case "thought":
      return `<details class="pane-thought"><summary>Thought</summary><div>${esc(item.text)}</div></details>`;
    case "note":
      if (item.failedStart) return `<div class="pane-note is-error" role="alert">${esc(item.text)}</div>`;
      return item.error
        ? `<div class="pane-note is-error" role="alert"><strong>the last turn failed</strong> ${esc(item.text)}</div>`
        : `<div class="pane-note">${esc(item.text)}</div>`;
    case "work": {
      const steps = item.steps
        .map((s) => {
          const mark = s.ok === undefined ? "…" : s.ok ? "✓" : "✗";
          const out = s.output ? `<pre class="pane-out">${esc(s.output)}</pre>` : "";
          return `<li class="pane-step${s.ok === false ? " is-failed" : ""}${s.qv ? " is-qv" : ""}"><span class="pane-mark" aria-hidden="true">${mark}</span> ${stepTitleOf(s) ?? esc(s.title)}${stepInput(s.input, s.where)}${out}</li>`;
        })
        .join("");
      // The count of steps through Ondrel tells more on hover.
      const via = viaOndrel(item);
      const heading = esc(workHeading(item, live));
      const summary = via
        ? heading.slice(0, heading.length - esc(via.text).length) + `<span title="${esc(via.tip)}">${esc(via.text)}</span>`
        : heading;
      return `<details class="pane-work"${live ? " open" : ""}><summary>${summary}</summary><ul>${steps}</ul>${keptMarkup(item.steps)}${viewsMarkup(item.steps)}</details>`;
    }
  }
}

// The kept results of a work item's steps, each closed under its title.
function keptMarkup(steps: readonly Step[]): string {
  const kept = steps
    .map((s) => {
      const found = s.id !== null && s.kept ? keptResultOf(s.kept, s.id) : null;
      return found ? keptResult(found.entry, found.got) : null;
    })
    .filter((k) => k !== null);
  if (!kept.length) return "";
  const rows = kept
    .map(
      (k) =>
        `<li><details><summary>${esc(k.title)} <span class="muted">${esc(k.note)}</span>${k.summary ? ` <span class="pane-kept-m">${esc(k.summary)}</span>` : ""}</summary>` +
        `<pre class="pane-out">${esc(k.text)}</pre></details></li>`,
    )
    .join("");
  return `<section class="pane-kept"><p class="pane-kept-h muted">Results kept out of the chat</p><ul>${rows}</ul></section>`;
}

// The views the work item's steps offered, while they are kept.
function viewsMarkup(steps: readonly Step[]): string {
  return steps
    .map((s) => {
      const v = toolViews.get(s.view);
      return v ? toolViewMarkup(s.view!, v) : "";
    })
    .join("");
}

function stepInput(input: unknown, where?: string): string {
  const o = input && typeof input === "object" ? (input as Record<string, unknown>) : {};
  for (const k of ["command", "file_path", "path", "pattern", "url", "query"])
    if (typeof o[k] === "string") return ` <code>${esc(o[k] as string)}</code>`;
  return where ? ` <code>${esc(where)}</code>` : "";
}

function askMarkup(p: PaneState): string {
  const ask = p.ask;
  if (!ask) return "";
  const name = esc(agentName(p));
  if (ask.kind === "perm") {
    const buttons = permButtons(ask.options, p.driver);
    const allow = buttons.find((b) => b.kind.startsWith("allow"));
    return (
      `<div class="pane-ask" role="group" aria-label="Permission">` +
      `<p class="pane-ask-who">${name}</p><p class="pane-ask-t">${esc(ask.tool ? `Use ${ask.tool}` : "Go on with its next step")}</p>` +
      (ask.detail ? `<pre class="pane-ask-d">${esc(ask.detail)}</pre>` : "") +
      (ask.command && ask.command !== ask.detail ? `<pre class="pane-ask-cmd">${esc(ask.command)}</pre>` : "") +
      (ask.changes ?? []).map((c) => changeMarkup(c, ask.detail)).join("") +
      `<div class="pane-ask-a">` +
      buttons
        .map((b) =>
          button({
            label: b.label,
            variant: b === allow ? "primary" : undefined,
            size: "sm",
            disabled: p.answering,
            data: { answer: b.id },
          }),
        )
        .join("") +
      `</div></div>`
    );
  }
  if (p.driver === "claude-stream" && ask.questions.length) return stepMarkup(p, ask);
  if (answeredTogether(ask)) {
    // Several questions at once, or one that takes several picks: choices
    // and a typed answer for each, sent together.
    return (
      `<div class="pane-ask" role="group" aria-label="Questions">` +
      `<p class="pane-ask-who">${name}</p>` +
      ask.questions
        .map(
          (q, i) =>
            `<p class="pane-ask-t">${esc(q.text)}</p><div class="pane-ask-a">` +
            q.options
              .map((o) =>
                button({
                  label: o,
                  size: "sm",
                  variant: ask.picks[i]?.includes(o) ? "primary" : undefined,
                  disabled: p.answering,
                  data: { pick: String(i), label: o },
                }),
              )
              .join("") +
            `</div><div class="pane-ask-typed"><input class="ui-input is-sm" data-q="${i}" aria-label="Your answer" placeholder="Or type an answer"${p.answering ? " disabled" : ""}></div>`,
        )
        .join("") +
      `<div class="pane-ask-typed">` +
      button({ id: "pane-answers-send", label: "Answer", size: "sm", disabled: p.answering }) +
      button({ label: "Dismiss", size: "sm", variant: "quiet", disabled: p.answering, data: { answer: "" } }) +
      `</div></div>`
    );
  }
  return (
    `<div class="pane-ask" role="group" aria-label="Question">` +
    `<p class="pane-ask-who">${name}</p><p class="pane-ask-t">${esc(ask.text)}</p>` +
    `<div class="pane-ask-a">` +
    ask.options.map((o) => button({ label: o, size: "sm", disabled: p.answering, data: { answer: o } })).join("") +
    `</div><div class="pane-ask-typed"><input id="pane-answer" class="ui-input is-sm" aria-label="Your answer" placeholder="Or type an answer"${p.answering ? " disabled" : ""}>` +
    button({ id: "pane-answer-send", label: "Answer", size: "sm", disabled: p.answering }) +
    button({ label: "Dismiss", size: "sm", variant: "quiet", disabled: p.answering, data: { answer: "" } }) +
    `</div></div>`
  );
}

// Claude Code's question shown, one at a time: a choice answers it (or, when
// several may be chosen, is marked), a typed answer goes with them, and the
// last step's button gives all the answers.
function stepMarkup(p: PaneState, ask: Extract<PaneState["ask"], { kind: "ask" }>): string {
  const n = ask.questions.length;
  const i = Math.min(ask.step, n - 1);
  const q = ask.questions[i]!;
  const count = n > 1 ? ` · Question ${i + 1} of ${n}` : "";
  return (
    `<div class="pane-ask" role="group" aria-label="Question">` +
    `<p class="pane-ask-who">${esc(agentName(p) + count)}</p><p class="pane-ask-t">${esc(q.text)}</p>` +
    `<div class="pane-ask-a">` +
    q.options
      .map((o) =>
        q.multi
          ? button({
              label: o,
              size: "sm",
              variant: ask.picks[i]?.includes(o) ? "primary" : undefined,
              disabled: p.answering,
              data: { pick: String(i), label: o },
            })
          : button({ label: o, size: "sm", disabled: p.answering, data: { answer: o } }),
      )
      .join("") +
    `</div><div class="pane-ask-typed"><input class="ui-input is-sm" data-q="${i}" aria-label="Your answer" placeholder="Or type an answer"${p.answering ? " disabled" : ""}>` +
    button({ id: "pane-step-send", label: i < n - 1 ? "Next" : "Answer", size: "sm", disabled: p.answering }) +
    `</div></div>`
  );
}

// One change a permission asks about: its file (when the card does not
// name it already) and its new text or its changed lines.
function changeMarkup(c: AskChange, detail: string): string {
  const lines = c.lines
    .map((l) => {
      const cls = c.kind === "new" ? "" : l.startsWith("+ ") ? "is-add" : l.startsWith("- ") ? "is-del" : "";
      return cls ? `<span class="${cls}">${esc(l)}</span>` : esc(l);
    })
    .join("\n");
  const head = `${c.kind === "new" ? "New text" : "Change"}${c.path && c.path !== detail ? ` of ${c.path}` : ""}`;
  return `<div class="pane-ask-change"><p class="pane-ask-ch muted">${esc(head)}</p><pre class="pane-ask-diff">${lines}</pre></div>`;
}

function limitMarkup(id: string): string {
  const r = agentLimit(id);
  if (!r) return "";
  const c = limitCard(r, Date.now());
  return (
    `<div class="pane-limit is-${c.tone}"${c.announce ? ` role="status"` : ""}>` +
    `<p class="pane-limit-t">${esc(c.title)}${c.reason ? ` · <span class="pane-limit-r">${esc(c.reason)}</span>` : ""}</p>` +
    `<p class="pane-limit-b">${esc(c.text)}</p>` +
    button({
      label: c.actionLabel,
      size: "sm",
      variant: c.action === "cancel" ? "secondary" : "primary",
      icon: c.action === "cancel" ? "close" : "play",
      data: { limit: c.action },
    }) +
    `</div>`
  );
}

// The tool call the agent was last refused, until its next turn.
function refusalMarkup(id: string): string {
  const r = agentView(id)?.refusal;
  if (!r) return "";
  return `<div class="pane-refusal">${callout({ tone: "blocked", title: `${r.tool || "A tool"} was refused`, reason: r.detail, body: r.reason })}</div>`;
}

// Over a terminal the card stands at the top of the session's terminal.
// What a session in a terminal is told over its terminal: a refusal, or
// its usage-limit card. `made` wires a new element once.
function drawOverTerminal(id: string, cls: string, html: string, made?: (el: HTMLElement) => void): void {
  const host = document.querySelector<HTMLElement>(`.shell-term[data-id="${CSS.escape(id)}"]`);
  if (!host) return;
  let el = host.querySelector<HTMLElement>(`:scope > .${cls}`);
  if (!html) return void el?.remove();
  if (!el) {
    el = document.createElement("div");
    el.className = cls;
    made?.(el);
    host.appendChild(el);
  }
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

function drawTerminalRefusal(id: string): void {
  drawOverTerminal(id, "term-refusal", refusalMarkup(id), (el) => el.setAttribute("role", "status"));
}

function limitAction(id: string, action: string | undefined): void {
  if (action === "now") void continueNow(id);
  else if (action === "arm") armLimit(id, true);
  else if (action === "cancel") armLimit(id, false);
}

// A session in a terminal that hit its usage limit has no conversation
// pane: its card, with the same choices, stands over its terminal.
function drawTerminalLimit(id: string): void {
  drawOverTerminal(id, "term-limit", limitMarkup(id), (el) =>
    el.addEventListener("click", (ev) => {
      const b = (ev.target as Element).closest<HTMLElement>("button[data-limit]");
      if (b) limitAction(id, b.dataset.limit);
    }),
  );
}

// A card another feature puts in a session's chat (a sign-in failure),
// kept across redraws until it is taken away.
const cards = new Map<string, HTMLElement>();

export function setPaneCard(id: string, card: HTMLElement | null): void {
  cards.get(id)?.remove();
  if (card) cards.set(id, card);
  else cards.delete(id);
  if (shown === id) draw();
}

// Sets an element's markup when it changed (a field typed into, a menu
// opened or text selected there stays otherwise); true when it was set.
function setMarkup(el: HTMLElement, html: string): boolean {
  const key = `${shown}\u0000${html}`;
  if (el.dataset.drawn === key) return false;
  el.innerHTML = html;
  el.dataset.drawn = key;
  return true;
}

// The log is drawn item by item: an item whose markup did not change keeps
// its elements, so a group the person opened stays open and a tool's view
// keeps its page while the agent writes on. True when anything was drawn.
function drawLog(log: HTMLElement, parts: readonly string[]): boolean {
  let changed = false;
  if (log.dataset.of !== shown) {
    log.replaceChildren();
    log.dataset.of = shown ?? "";
    changed = true;
  }
  parts.forEach((html, i) => {
    let el = log.children[i] as HTMLElement | undefined;
    if (!el) {
      el = log.appendChild(document.createElement("div"));
      el.className = "pane-i";
    }
    if (el.dataset.drawn === html) return;
    el.innerHTML = html;
    el.dataset.drawn = html;
    mountToolViews(el, (key) => toolViews.get(key));
    changed = true;
  });
  while (log.children.length > parts.length) {
    log.lastElementChild!.remove();
    changed = true;
  }
  return changed;
}

function draw(): void {
  const pane = document.getElementById("agent-pane");
  if (!pane || !shown) return;
  const p = panes.get(shown) ?? newPane(shownAgent.agent, shownAgent.driver);
  const head = document.getElementById("pane-head")!;
  const modes =
    p.modes.length >= 2
      ? `<label class="pane-mode">Mode <select id="pane-mode">${
          // An unknown current mode marks none, so every listed one can be chosen.
          p.modes.some((m) => m.id === p.mode) ? "" : `<option value="" selected disabled hidden></option>`
        }${p.modes.map((m) => `<option value="${esc(m.id)}"${m.id === p.mode ? " selected" : ""}>${esc(m.name)}</option>`).join("")}</select></label>`
      : "";
  setMarkup(head, `<span class="pane-title">${esc(agentName(p))}</span>${modes}${headExtraOf(shown)}`);
  const log = document.getElementById("pane-log")!;
  const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 40;
  const last = p.items.length - 1;
  const id = shown;
  // A pane with nothing to show yet has only its head and the empty text.
  const open = p.items.length > 0 || !!p.ask || p.working;
  const parts = open
    ? p.items.map(
        (it, i) =>
          (it.k === "user"
            ? userMarkup(shownUserText(it.text) ?? "", () => footerOf(id, p.items, i))
            : itemMarkup(it, i === last && p.working, () => answerBodyOf(id, p.items, i))) +
          afterItemOf(id, p.items, i, p.working || !!p.ask),
      )
    : [`<p class="pane-empty muted">Write to ${esc(agentName(p))} below.</p>`];
  if (drawLog(log, parts) && atBottom) log.scrollTop = log.scrollHeight;
  const plan =
    open && p.plan.length
      ? `<ul class="pane-plan" aria-label="Plan">${p.plan.map((e) => `<li class="is-${e.status === "completed" ? "done" : e.status === "in_progress" ? "current" : "todo"}">${esc(e.content)}</li>`).join("")}</ul>`
      : "";
  const working = p.working && !p.ask && p.items[last]?.k !== "work" ? `<p class="pane-working muted">Working</p>` : "";
  const ended = open && p.ended ? `<p class="pane-ended muted">${esc(agentName(p))} has ended.</p>` : "";
  // While a team stop is in force, a chat whose agent is not running says so.
  const stopped = p.ended ? stoppedChatNotice() : "";
  const below = document.getElementById("pane-below")!;
  const card = cards.get(shown);
  if (
    setMarkup(
      below,
      plan +
        working +
        askMarkup(p) +
        limitMarkup(shown) +
        refusalMarkup(shown) +
        ended +
        (stopped ? `<div class="pane-stopped">${stopped}</div>` : ""),
    ) ||
    (card && card.parentElement !== below)
  ) {
    if (card) below.append(card);
  }
  (document.getElementById("pane-input") as HTMLTextAreaElement).placeholder = stopped ? STOPPED_PLACEHOLDER : PLACEHOLDER;
  (document.getElementById("pane-stop") as HTMLButtonElement).disabled = !p.working || p.ended;
  (document.getElementById("pane-send") as HTMLButtonElement).disabled = p.ended;
}

// Takes the answer to Claude Code's question shown; after the last one
// the answers go to Claude.
function answerStep(id: string, given: string): void {
  const p = panes.get(id);
  const ask = p?.ask;
  if (!p || ask?.kind !== "ask" || p.answering) return;
  const taken = takeStep(ask, given);
  if (taken === "blank") {
    document.querySelector<HTMLInputElement>(".pane-ask input[data-q]")?.focus();
    return;
  }
  if (taken !== "next") return void answer(id, taken.optionId, taken.said);
  p.v++;
  draw();
}

// Answers the open question with one answer per question it asks.
function answerQuestion(id: string, answers: string[]): void {
  const ask = panes.get(id)?.ask;
  if (ask?.kind !== "ask") return;
  const reply = questionReply(ask, answers);
  void answer(id, reply.optionId, reply.said);
}

// Answers the session's open question with answers an agent gave for the
// person, once the person accepted them: as the person's answer goes, its
// failure thrown to the caller. False when no question is open here.
export async function answerPaneQuestion(id: string, answers: string[]): Promise<boolean> {
  const ask = panes.get(id)?.ask;
  if (ask?.kind !== "ask") return false;
  const reply = questionReply(ask, answers);
  await answer(id, reply.optionId, reply.said, "agent");
  return true;
}

// True while an answer to the session's card is on its way.
export function paneAnswering(id: string): boolean {
  return panes.get(id)?.answering === true;
}

async function answer(id: string, optionId: string, said?: string, by: "person" | "agent" = "person"): Promise<void> {
  const p = panes.get(id);
  if (!p || !p.ask || p.answering) {
    if (by === "agent") throw new Error("The card is no longer open.");
    return;
  }
  const ask = p.ask;
  p.answering = true;
  const stream = p.driver === "claude-stream";
  const noted = answeredText(ask, optionId, said, stream);
  const kind = ask.kind === "perm" && optionId ? (ask.options.find((o) => o.id === optionId)?.kind ?? "") : "";
  const taken = () => {
    if (p.ask === ask) p.ask = null;
    markAnswered(id, ask.kind === "perm" ? kind.startsWith("allow") : optionId !== "", noted, by);
  };
  // Claude Code's stream is marked answered before the answer goes: it
  // works on with it, and a failed answer leaves its next event to say
  // otherwise.
  if (stream) taken();
  draw();
  try {
    await commands.agentRespond(id, ask.rid, optionId);
    if (!stream) taken();
  } catch (e) {
    if (by === "agent") throw e;
    // Claude says it did not take the answer; a protocol session that the answer was not sent.
    const s = ws.state.sessions.find((x) => x.id === id);
    const lead = s?.stream === true ? "Claude did not take the answer" : "The answer was not sent";
    toast(errorSentence(lead, e), { error: true });
  } finally {
    p.answering = false;
    p.v++;
    draw();
  }
}

// The failed files already told in the chat box's live region, per chat:
// showing a chat again tells nothing new.
const saidFailed = new Map<string, Set<string>>();

function drawFiles(): void {
  const box = document.getElementById("pane-files");
  if (box) box.innerHTML = shown ? files.chipsMarkup(shown) : "";
  if (!shown) return;
  // Newly failed files are told in the polite live region, each with its name.
  const failed = files.items(shown).filter((x) => x.state === "error");
  const told = saidFailed.get(shown);
  const fresh = failed.filter((x) => !told?.has(x.path));
  if (failed.length) saidFailed.set(shown, new Set(failed.map((x) => x.path)));
  else saidFailed.delete(shown);
  const said = document.getElementById("pane-files-said");
  if (said && fresh.length) said.textContent = fresh.map((x) => `${x.name}: ${x.error || "Could not be attached"}`).join(" ");
}

// Picked or dropped files: placeholders, the focus in the message field, one check.
function attachPaths(id: string, paths: string[], host: string | null): void {
  if (!paths.length) return;
  (document.getElementById("pane-input") as HTMLTextAreaElement | null)?.focus();
  void files.addPaths(id, paths, !!host, drawFiles);
}

function hostOf(id: string): string | null {
  const s = ws.state.sessions.find((x) => x.id === id);
  return s && typeof s.host === "string" && s.host ? s.host : null;
}

// Sends the message field's text, or `given` (a message taken from it
// before); a message that was not sent goes back into the field.
async function send(id: string, given?: string): Promise<void> {
  const field = document.getElementById("pane-input") as HTMLTextAreaElement;
  const text = given ?? field.value;
  const check = files.checkForSend(id);
  if (check.kind === "wait") {
    // Sent by itself once the files have settled, if this chat still shows.
    await files.whenSettled(id);
    if (shown === id) void send(id, given);
    else {
      const name = ws.state.sessions.find((x) => x.id === id)?.name;
      toast(`Your files are ready. Open ${typeof name === "string" && name ? name : "the session"} and send your message.`);
    }
    return;
  }
  if (check.kind === "refused") {
    toast(check.text, { error: true });
    return;
  }
  let paths = check.paths;
  if (!text.trim() && !paths.length) return;
  if (given === undefined) field.value = "";
  // Back into the box, before what was typed since; into the chat's draft
  // while another chat shows.
  const giveBack = () => {
    if (shown !== id) return draftInPane(id, drafts.has(id) ? joinTexts(text, drafts.get(id)!) : text);
    field.value = joinTexts(text, field.value);
  };
  const host = hostOf(id);
  if (host && paths.length) {
    const sent = files.items(id);
    files.setItems(
      id,
      sent.map((x) => ({ ...x, state: "loading" as const, error: undefined })),
    );
    drawFiles();
    // Chips the person removes during the upload stay out of the message.
    const kept = (i: number) => files.items(id).some((x) => x.path === sent[i]?.path);
    try {
      const copied = await remoteAttach(host, id, paths);
      if (copied.length !== paths.length) throw new Error("The computer did not take every file.");
      paths = copied.filter((_, i) => kept(i));
      // Files attached during the upload stay for the next message.
      files.setItems(
        id,
        files.items(id).filter((x) => !sent.some((y) => y.path === x.path)),
      );
    } catch (e) {
      const error = withLead(`Did not reach ${host}`, rawErrorText(e));
      files.setItems(
        id,
        files.items(id).map((x) => (sent.some((y) => y.path === x.path) ? { ...x, state: "error" as const, retry: true, error } : x)),
      );
      giveBack();
      drawFiles();
      toast(`The files did not reach ${host}. Your message is still in the box: send it again.`, { error: true });
      return;
    }
  } else {
    files.setItems(id, []);
  }
  drawFiles();
  try {
    await commands.agentPrompt(id, messageWithFiles(sendTextOf(id, text), paths), paths);
  } catch (e) {
    giveBack();
    toast(errorSentence("The message was not sent", e), { error: true });
  }
}

// Resolves once the session's turn is over (or its agent has ended).
function whenTurnOver(id: string): Promise<void> {
  return new Promise((resolve) => {
    const check = () => {
      const p = panes.get(id);
      if (p && p.working && !p.ended) return;
      turnWaits.delete(check);
      resolve();
    };
    turnWaits.add(check);
    check();
  });
}
const turnWaits = new Set<() => void>();

// A message that steers the running turn: the turn is stopped and the
// message goes next, once the agent has ended it; a turn that does not
// stop takes the message when it ends. Without a running turn it is an
// ordinary message.
async function steer(id: string): Promise<void> {
  const p = panes.get(id);
  const field = document.getElementById("pane-input") as HTMLTextAreaElement;
  if (!p || p.driver !== "acp" || !p.working || p.ended) return send(id);
  const text = field.value;
  if (!text.trim() && !files.items(id).length) return;
  field.value = "";
  const name = agentName(p);
  try {
    await commands.agentCancel(id);
    toast(`Steering ${name}: its turn stopped, your message goes next`);
  } catch (e) {
    toast(errorSentence(`${name}'s turn did not stop, so your message goes when the turn ends`, e), { error: true });
  }
  await whenTurnOver(id);
  await send(id, text);
}

// The stop button: the running turn is asked to stop.
async function stopTurn(id: string): Promise<void> {
  const name = agentName(panes.get(id));
  try {
    await commands.agentCancel(id);
    toast(`Stopped ${name}`);
  } catch (e) {
    toast(errorSentence(`${name} did not stop`, e), { error: true });
  }
}

function paneMarkup(): string {
  return (
    `<section id="agent-pane" class="agent-pane" aria-label="Conversation" hidden>` +
    `<div id="pane-head" class="pane-head"></div>` +
    `<div id="pane-log" class="pane-log" role="log" aria-live="polite"></div>` +
    `<div id="pane-below" class="pane-below"></div>` +
    `<form id="pane-form" class="pane-form">` +
    `<p class="pane-drop" hidden>Drop to attach</p>` +
    `<div id="pane-files" class="cf-chips"></div>` +
    `<p id="pane-files-said" class="sr-only" aria-live="polite"></p>` +
    `<textarea id="pane-input" class="ui-input pane-input" rows="2" aria-label="Message" placeholder="${PLACEHOLDER}"></textarea>` +
    button({ id: "pane-attach", label: "Attach files", icon: "plus", size: "sm" }) +
    button({ id: "pane-send", label: "Send", icon: "reply", variant: "primary", size: "sm", type: "submit" }) +
    button({ id: "pane-stop", label: "Stop turn", icon: "blocked", size: "sm", disabled: true }) +
    `</form></section>`
  );
}

function wire(pane: HTMLElement): void {
  pane.querySelector("#pane-form")!.addEventListener("submit", (ev) => {
    ev.preventDefault();
    if (shown) void send(shown);
  });
  pane.querySelector("#pane-input")!.addEventListener("keydown", (ev) => {
    const k = ev as KeyboardEvent;
    if (!shown) return;
    if (shortcuts.matches("followup.steer", k) && !k.isComposing) {
      ev.preventDefault();
      void steer(shown);
      return;
    }
    if (!enterAction(k)) return;
    ev.preventDefault();
    void send(shown);
  });
  pane.querySelector("#pane-input")!.addEventListener("paste", (ev) => {
    if (shown) files.onPaste(shown, ev as ClipboardEvent, drawFiles);
  });
  pane.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const id = shown;
    if (!id) return;
    if (t.closest(".pane-stopped")) {
      chatNoticeClick(ev);
      return;
    }
    const ext = t.closest<HTMLElement>(".pane-md [data-ext]");
    if (ext?.dataset.ext) {
      ev.preventDefault();
      void openLink(ext.dataset.ext, {});
      return;
    }
    const b = t.closest<HTMLElement>("button");
    if (!b) return;
    if (b.dataset.removeFile !== undefined) {
      files.removeAt(id, Number(b.dataset.removeFile));
      drawFiles();
      return;
    }
    if (b.id === "pane-attach") {
      if (refuseFiles(id)) return;
      const s = ws.state.sessions.find((x) => x.id === id);
      const host = hostOf(id);
      pickFiles("Attach files", host ? undefined : (s?.cwd as string | undefined)).then(
        (paths) => attachPaths(id, paths, host),
        (e: unknown) => toast(withLead("Could not open the file picker", rawErrorText(e)), { error: true }),
      );
      return;
    }
    const ask = panes.get(id)?.ask;
    const stream = panes.get(id)?.driver === "claude-stream";
    if (b.dataset.answer !== undefined) {
      // A choice of a question; a permission's option; "" dismisses.
      if (ask?.kind === "ask" && stream) {
        // A choice goes with what was typed beside it.
        const i = Math.min(ask.step, ask.questions.length - 1);
        const typed = (document.querySelector<HTMLInputElement>(`.pane-ask input[data-q="${i}"]`)?.value ?? "").trim();
        answerStep(id, [b.dataset.answer, typed].filter((a) => a).join(", "));
      } else if (ask?.kind === "ask" && b.dataset.answer) answerQuestion(id, [b.dataset.answer]);
      else void answer(id, b.dataset.answer);
    } else if (b.dataset.pick !== undefined && ask?.kind === "ask") {
      // Marked in place: a redraw would lose the answers typed so far.
      const i = Number(b.dataset.pick);
      pickOption(ask, i, b.dataset.label ?? "");
      for (const other of b.parentElement?.querySelectorAll<HTMLElement>("button[data-pick]") ?? []) {
        const picked = ask.picks[i]?.includes(other.dataset.label ?? "") ?? false;
        other.classList.toggle("is-primary", picked);
        other.classList.toggle("is-secondary", !picked);
      }
    } else if (b.id === "pane-answers-send" && ask?.kind === "ask") {
      const typed = [...document.querySelectorAll<HTMLInputElement>(".pane-ask input[data-q]")];
      const answers = questionAnswers(
        ask,
        ask.questions.map((_, i) => typed.find((t) => t.dataset.q === String(i))?.value ?? ""),
      );
      if (answers.some((a) => a)) answerQuestion(id, answers);
    } else if (b.id === "pane-step-send" && ask?.kind === "ask") {
      const i = Math.min(ask.step, ask.questions.length - 1);
      const typed = document.querySelector<HTMLInputElement>(`.pane-ask input[data-q="${i}"]`)?.value ?? "";
      answerStep(
        id,
        questionAnswers(
          ask,
          ask.questions.map((_, j) => (j === i ? typed : "")),
        )[i] ?? "",
      );
    } else if (b.id === "pane-answer-send") {
      const typed = (document.getElementById("pane-answer") as HTMLInputElement).value;
      // A protocol agent takes the text as it was typed, blank or not.
      if (panes.get(id)?.driver === "acp") answerQuestion(id, [typed]);
      else if (typed.trim()) answerQuestion(id, [typed.trim()]);
    } else if (b.id === "pane-stop") {
      void stopTurn(id);
    } else if (b.dataset.limit) limitAction(id, b.dataset.limit);
  });
  pane.addEventListener("change", (ev) => {
    const sel = (ev.target as Element).closest<HTMLSelectElement>("#pane-mode");
    const p = shown ? panes.get(shown) : undefined;
    if (!sel || !shown || !p || sel.value === p.mode) return;
    // A mode the agent refuses leaves the selector on the mode it is in.
    commands.agentSetMode(shown, sel.value).catch((e) => {
      if (sel.isConnected) sel.value = p.mode;
      toast(errorSentence("The mode did not change", e), { error: true });
    });
  });
}

// Files dropped on the shown conversation join its message, as chosen ones do.
// A chat whose agent no longer runs here takes no files: said once, and
// true when refused.
function refuseFiles(id: string): boolean {
  const p = panes.get(id);
  if (!p?.ended && ws.state.sessions.some((x) => x.id === id)) return false;
  toast("This session no longer runs in this window, so it cannot take files.", { error: true });
  return true;
}

export function dropOnPane(paths: string[]): boolean {
  const id = shown;
  if (!id || document.getElementById("agent-pane")?.hidden !== false) return false;
  if (refuseFiles(id)) return true;
  attachPaths(id, paths, hostOf(id));
  return true;
}

export function handlePaneEvent(env: PayloadOf<"agent-event">): void {
  if (!(PANE_DRIVERS as readonly string[]).includes(env.driver) || !env.ws_session) return;
  let p = panes.get(env.ws_session);
  if (!p) {
    p = newPane(env.agent, env.driver);
    panes.set(env.ws_session, p);
  } else if (!p.agent) {
    // A pane made by a start that failed before its agent spoke.
    p.agent = env.agent;
    p.driver = env.driver;
  }
  const { changed, finished, offered } = applyPaneEvent(p, env, Date.now());
  if (finished) {
    // A large result is listed with its work item from the kept results,
    // not held by the step.
    const conv = keepStepResult(env, finished.result);
    if (conv) {
      finished.step.output = null;
      finished.step.kept = conv;
      let under = keptUnder.get(env.ws_session);
      if (!under) keptUnder.set(env.ws_session, (under = new Set()));
      under.add(conv);
    }
  }
  if (offered) {
    const key = toolViews.keep(env.ws_session, offered.view);
    if (key !== null) offered.step.view = key;
  }
  if (changed && shown === env.ws_session) scheduleDraw();
  if (changed) requestRender();
  if (p.ended) for (const check of [...endWaits]) check();
  if (!p.working || p.ended) for (const check of [...turnWaits]) check();
}

export function mountAgentPane(view: HTMLElement): void {
  const area = view.querySelector("#shell-area");
  if (!area) return;
  area.insertAdjacentHTML("afterend", paneMarkup());
  wire(view.querySelector<HTMLElement>("#agent-pane")!);
  // Heard from module load: after the page loads again, the envelopes that
  // come before the boot's own listener still reach their panes.
  listenNow("agent-event", handlePaneEvent);
  onAgentChange((id) => {
    if (id === shown) scheduleDraw();
    drawTerminalRefusal(id);
    drawTerminalLimit(id);
  });
  onChatNoticeChange(() => {
    if (shown) scheduleDraw();
  });
  // Kept results come and go (the oldest are dropped).
  onResultsChange(() => {
    if (shown) scheduleDraw();
  });
  // What other features show in the conversation (turn cards) redraws with the page.
  onRender(() => {
    if (shown) scheduleDraw();
    // A terminal opened after its session hit the limit shows the card too.
    for (const t of document.querySelectorAll<HTMLElement>(".shell-term[data-id]")) drawTerminalLimit(t.dataset.id!);
  });
  // A session taken off the list takes its conversation with it.
  setInterval(() => {
    for (const id of panes.keys()) if (!ws.state.sessions.some((s) => s.id === id)) dropPane(id);
  }, 60_000);
}
