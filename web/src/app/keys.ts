// The global key handler: the app's shortcuts as the person has them, and
// what each one does.
import { closeMenuLevel } from "../ui/menu";
import { navigate, nav, openSettings, selectListedSession } from "./frame";
import type { ViewName } from "./nav";
import { isPaletteOpen, openPalette } from "./palette";
import { actions, nextWaiting, openSession, setPriority } from "./actions";
import { resetLog } from "./registry";
import { shortcuts } from "./state";

// Every open terminal by its element, so that the clear key clears the
// one that has the focus.
const terminals = new WeakMap<Element, { clear(): void }>();

export function keysForTerminal(term: { element?: HTMLElement; clear(): void }): void {
  if (term.element) terminals.set(term.element, term);
}

const focusedTerminal = (): Element | null => (document.activeElement as Element | null)?.closest?.(".xterm") ?? null;

function clearFocusedTerminal(): boolean {
  const el = focusedTerminal();
  const term = el && terminals.get(el);
  if (!term) return false;
  term.clear();
  return true;
}

// Features fill these in; each answers whether it used the key.
export const keyHooks = {
  terminalFocused: (): boolean => !!focusedTerminal(),
  findFocused: (): boolean => !!(document.activeElement as Element | null)?.closest?.(".find-bar"),
  openFind: (): boolean => false,
  findStep: (_back: boolean): boolean => false,
  // The selected session's shell, in its folder.
  openShell: (): boolean => false,
  // Chat or terminal for the selected session.
  paneMode: (): boolean => false,
  // Split the session view or go to the other half; close this half.
  split: (): boolean => false,
  closeSplit: (): boolean => false,
  // Focus on the selected session, or end focus.
  focus: (): boolean => false,
};

function press(id: string): void {
  document.getElementById(id)?.click();
}

// Runs an app shortcut; answers whether the key was used.
export function runShortcut(id: string, index: number): boolean {
  switch (id) {
    case "palette":
      void openPalette();
      return true;
    case "settings":
      openSettings();
      return true;
    case "log":
      resetLog();
      navigate("log");
      return true;
    case "sessions":
    case "tasks":
    case "messages":
      navigate(({ sessions: "overview", tasks: "tasks", messages: "bus" } as Record<string, ViewName>)[id]!);
      return true;
    case "details":
      press("tb-insp");
      return true;
    case "sidebar":
      press("tb-side");
      return true;
    case "session.new":
    case "conversation.new":
      actions.newSession();
      return true;
    case "queen":
      actions.openOrchestrator();
      return true;
    case "needs.next": {
      const next = nextWaiting();
      if (next) openSession(next.id);
      return true;
    }
    case "shell":
      keyHooks.openShell();
      return true;
    case "pane.mode":
      return keyHooks.paneMode();
    case "focus":
      keyHooks.focus();
      return true;
    case "find":
      return keyHooks.openFind();
    case "split":
      return nav.view === "session" && keyHooks.split();
    case "split.close":
      return nav.view === "session" && keyHooks.closeSplit();
    // Listed with the app's keys, but handled where the focus is.
    case "session.done":
    case "session.snooze":
      return false;
    case "session.n":
    case "session.step":
      selectListedSession(id, index);
      return true;
    default:
      return true;
  }
}

// Alt with 1, 2 or 3 by position sets the selected session's priority; in
// a text field (a terminal among them) only when it types nothing, and never
// inside an area that gives these keys a meaning of its own.
function priorityKey(ev: KeyboardEvent): number | null {
  if (!ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return null;
  const m = /^Digit([123])$/.exec(ev.code);
  if (!m) return null;
  const t = ev.target as HTMLElement | null;
  if (t?.closest?.("[data-own-alt-digits]")) return null;
  const field = !!t?.closest?.("input, textarea, select, [contenteditable='true'], .xterm");
  if (field && [...ev.key].length === 1) return null;
  return Number(m[1]);
}

function consume(ev: KeyboardEvent): void {
  ev.preventDefault();
  ev.stopPropagation();
}

function onKey(ev: KeyboardEvent): void {
  if (!shortcuts.enabled || ev.defaultPrevented) return;
  if (ev.key === "Escape" && document.querySelector(".ui-menu:not(.is-inline)")) {
    closeMenuLevel();
    return consume(ev);
  }
  if (isPaletteOpen()) return;
  const target = ev.target as Element | null;
  // A dialog closes itself on Escape; its other keys go on as anywhere.
  if (ev.key === "Escape" && target?.closest?.(".ui-veil")) return;
  // The editor's workbench keeps its own keys.
  if (
    target?.closest?.(".code-wb") &&
    (ev.key === "Escape" || ev.key === "Enter" || ((ev.ctrlKey || ev.metaKey) && "[]/idfgspzal".includes(ev.key.toLowerCase())))
  )
    return;
  const prio = priorityKey(ev);
  if (prio !== null && setPriority(prio)) return consume(ev);
  const terminal = keyHooks.terminalFocused();
  if (terminal && shortcuts.matches("terminal.clear", ev) && clearFocusedTerminal()) return consume(ev);
  // Mod+G and Mod+Shift+G step through the terminal's matches while it or
  // its find field has the focus, whatever app entries have those chords.
  if (
    (terminal || keyHooks.findFocused()) &&
    shortcuts.isAppKey(ev, terminal) &&
    shortcuts.matches("find.next", ev) &&
    keyHooks.findStep(ev.shiftKey)
  )
    return consume(ev);
  const hit = shortcuts.matchApp(ev, terminal);
  if (hit && runShortcut(hit.id, hit.index)) consume(ev);
}

export function installKeyHandler(): void {
  window.addEventListener("keydown", onKey, true);
}
