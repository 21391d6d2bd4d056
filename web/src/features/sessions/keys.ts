// The session view's keys and palette entries: the session's Shell view,
// switching between its terminal and its chat, and focus on one session.
import { nav, navigate, requestRender } from "../../app/frame";
import { keyHooks } from "../../app/keys";
import { onRender, registerPaletteEntries, type RunnableEntry } from "../../app/registry";
import { persist, shortcuts, ws } from "../../app/state";
import { label } from "../../core/escape";
import { button } from "../../ui/components";
import { icon } from "../../ui/icons";
import { toast, toastContext } from "../../ui/toast";
import { setChatShown } from "../conversation/view";
import { showTerminal } from "../terminals/view";
import { isDriven, type SessionRecord } from "./logic";
import { conversationPlace, findRecord, shownSession } from "./records";
import { shellViewOf } from "./runs";
import { showSession } from "./starts";

// The session the keys act on: the one the view shows, else the selected one.
function keySession(): SessionRecord | null {
  return findRecord(nav.view === "session" ? (shownSession() ?? nav.selected) : nav.selected);
}

// Ctrl+Shift+T: the session's shell in its folder (a shell session is its
// own shell).
function openShellOfSession(): boolean {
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
  const r = keySession();
  if (!r) return false;
  if (isDriven(r)) toast(`${r.name} runs in its chat: it has no terminal.`);
  else if (!hasChatBeside(r))
    toast(
      r.kind === "shell"
        ? `${r.name} is a shell: it has no chat.`
        : `${r.name} has no chat yet: it shows once its conversation is written.`,
    );
  else {
    ws.state.paneMode = ws.state.paneMode === "terminal" ? "chat" : "terminal";
    setChatShown(ws.state.paneMode !== "terminal");
    persist();
    requestRender();
    if (ws.state.paneMode === "terminal") showTerminal(r.id);
    else requestAnimationFrame(() => document.querySelector<HTMLElement>("#conv-pane:not([hidden])")?.focus());
  }
  return true;
}

// Focus on one session: other sessions' toasts wait while the person works.
let focusOn: string | null = null;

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
      cmd(ws.state.paneMode === "terminal" ? "Show the chat" : "Show the terminal", () => void switchPane(), shortcuts.kbd("pane.mode")),
    );
  if (focusOn) out.push(cmd("End focus", () => setFocus(null), shortcuts.kbd("focus")));
  else if (r) out.push(cmd("Focus on this session", () => void toggleFocus(), shortcuts.kbd("focus")));
  return out;
}

export function installSessionKeys(): void {
  keyHooks.openShell = openShellOfSession;
  keyHooks.paneMode = switchPane;
  keyHooks.focus = toggleFocus;
  registerPaletteEntries(sessionViewEntries);
  setChatShown(ws.state.paneMode !== "terminal");
  onRender(drawFocus);
}
