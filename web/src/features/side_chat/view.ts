// The side conversation panel beside a Claude Code session: questions about
// the session answered on a copy of its conversation, with Stop, a fresh
// start, and "Bring back" to hand an answer to the session as a message.
import "./view.css";

import { esc } from "../../core/escape";
import { button, iconButton, input } from "../../ui/components";
import { toast } from "../../ui/toast";
import { currentPane } from "../agent_pane/view";
import { currentTerminal, onTerminalChange, onTerminalClosed } from "../terminals/view";
import * as commands from "./commands";
import { answerShown, askArgs, copyAfter, newSideId, offerRefusal, rejectionText, type SideError } from "./logic";

// The session a panel is opened for.
export interface SideTarget {
  id: string;
  name: string;
  cwd: string;
  host: string;
  claude: boolean;
  sessionSid?: string;
  hasConversation: () => Promise<boolean>;
  sendBack: (text: string) => void;
}

interface Entry {
  question: string;
  text: string;
  error: boolean;
  pending: boolean;
}

interface Chat {
  sideId: string;
  copy: string | null;
  entries: Entry[];
  pendingTurn: number | null;
}

const chats = new Map<string, Chat>();
let target: SideTarget | null = null;
let idCounter = 0;
let turnCounter = 0;
let wired = false;

function freshChat(): Chat {
  return { sideId: newSideId(Date.now(), ++idCounter), copy: null, entries: [], pendingTurn: null };
}

function chatOf(id: string): Chat {
  let c = chats.get(id);
  if (!c) {
    c = freshChat();
    chats.set(id, c);
  }
  return c;
}

function panel(): HTMLElement | null {
  return document.getElementById("side-chat");
}

function entryMarkup(e: Entry, i: number): string {
  const answer = e.pending
    ? `<p class="side-chat-a muted">Thinking…</p>`
    : `<p class="side-chat-a${e.error ? " is-error" : ""}"${e.error ? ' role="alert"' : ""}>${esc(e.text)}</p>` +
      (e.error
        ? ""
        : button({
            label: "Bring back",
            size: "sm",
            variant: "quiet",
            data: { bring: String(i) },
            title: "Send this answer to the session as a message",
          }));
  return `<div class="side-chat-e"><p class="side-chat-q">${esc(e.question)}</p>${answer}</div>`;
}

// The panel starts where the terminal does, below the session's head.
function place(el: HTMLElement): void {
  const area = document.getElementById("shell-area");
  if (area) el.style.top = `${area.offsetTop}px`;
}

function draw(): void {
  const el = panel();
  if (!el || !target) return;
  place(el);
  const chat = chatOf(target.id);
  const log = el.querySelector<HTMLElement>("#side-chat-log")!;
  log.innerHTML = chat.entries.length
    ? chat.entries.map(entryMarkup).join("")
    : `<p class="muted">Ask about what ${esc(target.name)} is doing. The answer comes from a copy of its conversation; the session itself is not touched.</p>`;
  log.scrollTop = log.scrollHeight;
  const pending = chat.pendingTurn !== null;
  (el.querySelector("#side-chat-ask") as HTMLButtonElement).disabled = pending;
  (el.querySelector("#side-chat-stop") as HTMLButtonElement).disabled = !pending;
}

function ensurePanel(): HTMLElement | null {
  let el = panel();
  if (el) return el;
  const host = document.querySelector(".shell-view");
  if (!host) return null;
  host.insertAdjacentHTML(
    "beforeend",
    `<aside id="side-chat" class="side-chat" aria-label="Side conversation" hidden>` +
      `<div class="side-chat-h"><span class="side-chat-t">Side conversation</span>` +
      button({ id: "side-chat-new", label: "New", size: "sm", variant: "quiet", title: "Start a fresh side conversation" }) +
      iconButton({ id: "side-chat-close", icon: "close", label: "Close the side conversation", size: "sm" }) +
      `</div>` +
      `<div id="side-chat-log" class="side-chat-log" aria-live="polite"></div>` +
      `<form id="side-chat-form" class="side-chat-form">` +
      input({ id: "side-chat-q", label: "Question", placeholder: "Ask about this session", multiline: true }) +
      `<div class="side-chat-b">` +
      button({ id: "side-chat-stop", label: "Stop", size: "sm", disabled: true }) +
      button({ id: "side-chat-ask", label: "Ask", size: "sm", variant: "primary", type: "submit" }) +
      `</div></form></aside>`,
  );
  el = panel()!;
  el.querySelector("#side-chat-form")!.addEventListener("submit", (ev) => {
    ev.preventDefault();
    void ask();
  });
  el.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const b = t.closest<HTMLElement>("button");
    if (!b || !target) return;
    if (b.id === "side-chat-close") closeSideChat();
    else if (b.id === "side-chat-stop") void stopPending(target.id);
    else if (b.id === "side-chat-new") {
      void stopPending(target.id);
      chats.set(target.id, freshChat());
      draw();
    } else if (b.dataset.bring !== undefined) {
      const e = chatOf(target.id).entries[Number(b.dataset.bring)];
      if (e && !e.pending && !e.error) target.sendBack(e.text);
    }
  });
  return el;
}

async function stopPending(sessionId: string): Promise<void> {
  const chat = chats.get(sessionId);
  if (!chat || chat.pendingTurn === null) return;
  try {
    await commands.sideStop(chat.sideId, chat.pendingTurn);
  } catch (e) {
    toast(`The side conversation was not stopped: ${String(e)}`, { error: true });
  }
}

async function ask(): Promise<void> {
  const el = panel();
  const t = target;
  if (!el || !t || !t.sessionSid) return;
  const field = el.querySelector("#side-chat-q") as HTMLTextAreaElement;
  const question = field.value.trim();
  const chat = chatOf(t.id);
  if (chat.pendingTurn !== null) return;
  const turn = ++turnCounter;
  const entry: Entry = { question, text: "", error: false, pending: true };
  chat.entries.push(entry);
  chat.pendingTurn = turn;
  field.value = "";
  draw();
  try {
    const a = await commands.sideAsk(
      askArgs({ sideId: chat.sideId, turn, cwd: t.cwd, sessionSid: t.sessionSid, copy: chat.copy, question }),
    );
    const shown = answerShown(a);
    entry.text = shown.text;
    entry.error = shown.error;
    chat.copy = copyAfter(a, t.sessionSid, chat.copy);
  } catch (e) {
    entry.text = rejectionText(e as SideError);
    entry.error = true;
  } finally {
    entry.pending = false;
    if (chat.pendingTurn === turn) chat.pendingTurn = null;
    if (target?.id === t.id) draw();
  }
}

// Opens the panel for a session, or says why it has none.
export async function openSideChat(t: SideTarget): Promise<void> {
  // A host session is refused before its host is asked for the transcript.
  const here = !t.host || t.host === "local";
  const hasConversation = t.claude && here && !!t.sessionSid && (await t.hasConversation().catch(() => false));
  const refusal = offerRefusal({ claude: t.claude, host: t.host, hasConversation });
  if (refusal) {
    toast(refusal);
    return;
  }
  const el = ensurePanel();
  if (!el) return;
  target = t;
  el.hidden = false;
  el.closest(".shell-view")?.classList.add("has-side-chat");
  draw();
  requestAnimationFrame(() => place(el));
  (el.querySelector("#side-chat-q") as HTMLTextAreaElement).focus();
}

export function closeSideChat(): void {
  const el = panel();
  target = null;
  if (!el) return;
  el.hidden = true;
  el.closest(".shell-view")?.classList.remove("has-side-chat");
}

// The panel follows its session: it closes when another one is shown or
// its session closes.
export function wireSideChat(): void {
  if (wired) return;
  wired = true;
  onTerminalChange(() => {
    if (target && currentTerminal() !== target.id && currentPane() !== target.id) closeSideChat();
  });
  onTerminalClosed((id) => {
    if (target?.id === id) closeSideChat();
  });
}
