// The session view's keys and palette entries: the session's Shell view,
// switching between its terminal and its chat, focus on one session, the
// sessions that wait for the person, and the switch for terminal views.
import { appInfo, nav, navigate, requestRender } from "../../app/frame";
import { keyHooks } from "../../app/keys";
import { onBoot, onRender, registerPaletteEntries, setSessionFacts, type RunnableEntry, type WaitingSession } from "../../app/registry";
import { persist, shortcuts, ws } from "../../app/state";
import { label } from "../../core/escape";
import { tildePath } from "../../core/text";
import { priorityOf } from "../../core/workspace";
import { button, card, relTime, settingRow, switchControl } from "../../ui/components";
import { icon } from "../../ui/icons";
import { toast, toastContext } from "../../ui/toast";
import { addAgentsTabCard } from "../access/access_state";
import { agentLimit, agentView, onCardAnswered } from "../agent_view/view";
import { conversationAsks, drawConversations, onTerminalCardAnswered } from "../conversation/view";
import { currentPane, showAgentPane } from "../agent_pane/view";
import { currentTerminal, setSplitMode, showTerminal, splitHalves, splitModes } from "../terminals/view";
import { acpSessionOf, commandViewOf, herCommandViewOwner } from "./agent_commands";
import { closedConversationList, resumeClosed } from "./closed";
import { stateText, waitersOf } from "./lists";
import { isDriven, waitingOrder, type ClosedConversation, type SessionRecord } from "./logic";
import { conversationPlace, findRecord, records, shownSession } from "./records";
import { openRunMenu, shellViewOf } from "./runs";
import { shellViewOwner } from "./session_state";
import { sessionState, showSession } from "./starts";

export const TERMINAL_VIEWS_OFF = "Terminal views are off. Turn them on in Settings › Agents & models › Advanced.";

// The session the keys act on: the one the view shows (a session's Shell
// view stands for its session), else the selected one.
function keySession(): SessionRecord | null {
  if (nav.view !== "session") return findRecord(nav.selected);
  const shown = shownSession();
  return findRecord(shown) ?? findRecord(shellViewOwner(shown)) ?? findRecord(nav.selected);
}

// Ctrl+Shift+T: the session's shell in its folder (a shell session is its
// own shell).
function openShellOfSession(): boolean {
  if (!ws.state.termViews) {
    toast(TERMINAL_VIEWS_OFF);
    return true;
  }
  const r = keySession();
  if (!r) return false;
  if (nav.view !== "session") navigate("session");
  if (r.kind === "shell") showSession(r.id);
  else void shellViewOf(r);
  return true;
}

// Beside a Claude Code terminal its conversation shows; the person may
// keep to the terminal alone.
function hasChatBeside(r: SessionRecord): boolean {
  return !isDriven(r) && !!conversationPlace(r);
}

function switchPane(): boolean {
  // The Orchestrator's conversation over ACP, its chat or its terminal view.
  const her = nav.view === "session" ? (acpSessionOf(currentPane()) ?? herCommandViewOwner(currentTerminal())) : null;
  if (her && !findRecord(her.id)) {
    switchAgentView(her, () => showAgentPane(her.id));
    return true;
  }
  const r = keySession();
  if (!r) return false;
  if (r.acp) switchAgentView(r);
  // A shell, or a session whose conversation is not written yet, shows its
  // terminal alone, and a driven session its chat alone: nothing to switch.
  else if (!isDriven(r) && !hasChatBeside(r)) return true;
  else if (!ws.state.termViews) toast(TERMINAL_VIEWS_OFF);
  else if (isDriven(r)) return true;
  else {
    // In a split only the half with the keys switches.
    const mode = paneModeOf(r.id) === "terminal" ? "chat" : "terminal";
    if (!setSplitMode(r.id, mode)) ws.state.paneMode = mode;
    drawConversations();
    persist();
    requestRender();
    if (mode === "terminal") showTerminal(r.id);
    else requestAnimationFrame(() => document.querySelector<HTMLElement>("#conv-pane:not([hidden])")?.focus());
  }
  return true;
}

// What the session's pane shows: in a split, its half's own mode.
function paneModeOf(id: string): "chat" | "terminal" {
  const half = splitHalves().indexOf(id);
  return splitModes()[half] ?? ws.state.paneMode;
}

// An ACP session's chat, or its terminal view with its agent's commands.
function switchAgentView(r: SessionRecord, showChat = () => showSession(r.id)): void {
  if (currentPane() !== r.id) return showChat();
  if (!ws.state.termViews) return toast(TERMINAL_VIEWS_OFF);
  showAgentPane(null);
  showTerminal(commandViewOf(r));
}

// Focus on one session: other sessions' toasts wait while the person works.
let focusOn: string | null = null;

// The session focus mode is on for, if any.
export function focusedSession(): string | null {
  return focusOn;
}

export function setFocus(id: string | null): void {
  focusOn = id;
  toastContext.focusMode = id !== null;
  drawFocus();
}

function toggleFocus(): boolean {
  if (focusOn) {
    setFocus(null);
    return true;
  }
  const r = keySession();
  if (!r) return false;
  setFocus(r.id);
  return true;
}

function drawFocus(): void {
  const el = document.getElementById("sess-focus");
  if (!el) return;
  const r = focusOn ? findRecord(focusOn) : null;
  if (focusOn && !r) focusOn = null;
  toastContext.focusMode = !!r;
  const html = r
    ? `<span>${icon("eye", 14)}<span>Focus on <b>${label(r.name)}</b>: other sessions' notices wait until you end focus.</span></span>` +
      button({ id: "sess-focus-end", label: "End focus", size: "xs", variant: "quiet", kbd: shortcuts.kbd("focus") })
    : "";
  el.hidden = !html || nav.view !== "session";
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

function sessionViewEntries(): RunnableEntry[] {
  const out: RunnableEntry[] = [];
  const r = nav.view === "session" ? keySession() : null;
  const cmd = (text: string, run: () => void, kbd: string, extra: Partial<RunnableEntry> = {}): RunnableEntry => ({
    id: `cmd:${text}`,
    section: "Commands",
    label: text,
    run,
    kbd: kbd || undefined,
    ...extra,
  });
  if (r && hasChatBeside(r))
    out.push(
      cmd(paneModeOf(r.id) === "terminal" ? "Show the chat" : "Show the terminal", () => void switchPane(), shortcuts.kbd("pane.mode"), {
        slot: "pane",
      }),
    );
  if (focusOn) out.push(cmd("End focus", () => setFocus(null), shortcuts.kbd("focus"), { slot: "focus" }));
  else if (r) out.push(cmd("Focus on this session", () => void toggleFocus(), shortcuts.kbd("focus"), { slot: "focus" }));
  if (r && shownChatList())
    out.push(cmd("Jump to the latest", () => void jumpToLatest(), shortcuts.kbd("chat.latest"), { slot: "latest" }));
  // The Run menu, under the session's head; the head's side conversation
  // where the head offers it.
  const head = document.getElementById("sess-head");
  if (r && head) out.push(cmd("Run a test or script", () => openRunMenu(r, head), "", { slot: "run", icon: "play" }));
  const press = (id: string) => () => document.getElementById(id)?.click();
  if (r && document.getElementById("sess-side"))
    out.push(cmd("Side conversation", press("sess-side"), "", { slot: "side", icon: "agent" }));
  return out;
}

// The chat the session view shows (a driven session's pane, or the
// conversation beside a terminal), scrolled to its newest message.
function shownChatList(): HTMLElement | null {
  const pane = document.getElementById("agent-pane");
  if (pane && !pane.hidden) return document.getElementById("pane-log");
  const conv = document.getElementById("conv-pane");
  return conv && !conv.hidden ? conv.querySelector<HTMLElement>(".conv-items") : null;
}

function jumpToLatest(): boolean {
  const list = shownChatList();
  if (!list) return false;
  list.scrollTop = list.scrollHeight;
  return true;
}

// ------------------------------------------------------------------ what the palette and the keys know of sessions

// When each session entered the state it waits in.
const waitingSince = new Map<string, { state: string; since: number }>();

function waitState(r: SessionRecord): { tier: number; asks: string; state: string } | null {
  if (sessionState(r) !== "running") return null;
  const agent = agentView(r.id);
  if (agent?.state === "permission") return { tier: 0, asks: agent.detail || "Needs approval", state: "permission" };
  if (agent?.state === "input") return { tier: 0, asks: agent.detail || "Needs your answer", state: "input" };
  const place = !r.stream && !r.acp ? conversationPlace(r) : null;
  const asks = place ? conversationAsks(place) : null;
  if (asks) return { tier: 0, asks, state: "input" };
  if (agent?.state === "error") return { tier: 1, asks: agent.detail || "Error", state: "error" };
  // At a usage limit it waits for the person only when it will not go on by
  // itself at the reset.
  const limit = agentLimit(r.id);
  if (agent?.state === "limited" && !(limit?.armed && !limit.ended)) return { tier: 1, asks: agent.detail || "Limited", state: "limited" };
  return null;
}

// The card the person answered last in each session: when, and what the
// session waited on then. While its agent has not yet told of the answer
// (a terminal's transcript is read again only now and then), or when it asks
// the very same again, the session is held back for 30 seconds.
const answeredCards = new Map<string, { at: number; state: string; asks: string }>();
const HOLD_ANSWERED_MS = 30_000;

export function noteCardAnswered(id: string, now = Date.now()): void {
  const r = findRecord(id);
  const w = r ? waitState(r) : null;
  if (w) answeredCards.set(id, { at: now, state: w.state, asks: w.asks });
}

export function waitingNow(now = Date.now()): WaitingSession[] {
  const found = records().flatMap((r) => {
    const w = waitState(r);
    if (!w) {
      waitingSince.delete(r.id);
      return [];
    }
    const answered = answeredCards.get(r.id);
    if (answered && now - answered.at < HOLD_ANSWERED_MS && answered.state === w.state && answered.asks === w.asks) return [];
    const held = waitingSince.get(r.id);
    const since = held && held.state === w.state ? held.since : now;
    waitingSince.set(r.id, { state: w.state, since });
    return [
      {
        id: r.id,
        name: r.name,
        asks: w.asks,
        since,
        tier: w.tier,
        prio: priorityOf(ws.state.prio, r),
        waiters: waitersOf(r).length,
      },
    ];
  });
  return waitingOrder(found, now).map(({ id, name, asks, since }) => ({ id, name, asks, since }));
}

// A session's state for the palette's dot, and its note: what it does, or
// its state when it is not idle.
function factsOf(id: string): { state: string; note?: string } | null {
  const r = findRecord(id);
  if (!r) return null;
  const st = sessionState(r);
  const agent = agentView(r.id)?.state;
  const dotState =
    st !== "running" && st !== "starting"
      ? "ended"
      : r.kind === "shell"
        ? "shell"
        : agent === "working"
          ? "working"
          : agent === "error" || agent === "limited"
            ? "error"
            : agent === "done"
              ? "done"
              : "idle";
  const kept = ws.state.sessions.find((s) => s.id === id)?.role;
  const role = typeof kept === "string" ? kept : "";
  const text = stateText(r);
  return { state: dotState, note: dotState === "idle" ? role || undefined : [role, text].filter(Boolean).join(" · ") };
}

// An ended conversation's folder: on this computer from "~".
function shownFolder(c: ClosedConversation): string {
  return c.host ? c.cwd : tildePath(c.cwd, appInfo.home || ws.home);
}

// Recently ended conversations, 5 at a time while nothing is typed.
function endedEntries(query: string): RunnableEntry[] {
  const list = closedConversationList();
  const now = Date.now();
  return (query.trim() ? list : list.slice(0, 5)).map((c) => ({
    id: `e:${c.id}`,
    section: "Ended",
    label: c.name,
    note: c.updated ? `${shownFolder(c)} · ${relTime(c.updated, now)}` : shownFolder(c),
    state: "ended",
    run: () => resumeClosed(c.id),
  }));
}

// ------------------------------------------------------------------ terminal views

function advancedCard(): string {
  const on = ws.state.termViews;
  return card({
    title: "Advanced",
    id: "set-advanced",
    body: `<div class="ui-setrows">${settingRow({
      title: "Terminal views",
      sub: `Switch a session between its chat and its terminal (${shortcuts.kbd("pane.mode")}), and open the Shell view of its folder (${shortcuts.kbd("shell")}).`,
      control: switchControl({ id: "set-termviews", checked: on, label: "Terminal views" }),
    })}</div>`,
  });
}

function setTerminalViews(on: boolean): void {
  ws.state.termViews = on;
  if (!on) {
    ws.state.paneMode = "chat";
    for (const id of splitHalves()) setSplitMode(id, "chat");
    drawConversations();
  }
  persist();
  const sw = document.getElementById("set-termviews");
  if (sw) sw.outerHTML = switchControl({ id: "set-termviews", checked: on, label: "Terminal views" });
  requestRender();
}

export function installSessionKeys(): void {
  keyHooks.openShell = openShellOfSession;
  keyHooks.paneMode = switchPane;
  keyHooks.focus = toggleFocus;
  registerPaletteEntries(sessionViewEntries);
  registerPaletteEntries(endedEntries);
  setSessionFacts(factsOf, () => waitingNow());
  onCardAnswered((id) => noteCardAnswered(id));
  onTerminalCardAnswered((id) => noteCardAnswered(id));
  // Last on the Agents tab: added once every feature has installed its cards.
  onBoot("platform", () => addAgentsTabCard(advancedCard));
  document.addEventListener("click", (ev) => {
    if ((ev.target as Element).closest?.("#set-termviews")) setTerminalViews(!ws.state.termViews);
  });
  // In a chat, its key for the newest message.
  document.addEventListener("keydown", (ev) => {
    const inChat = (ev.target as Element | null)?.closest?.("#agent-pane, #conv-pane");
    if (inChat && shortcuts.matches("chat.latest", ev) && jumpToLatest()) ev.preventDefault();
  });
  onRender(drawFocus);
}
