// The person's own shortcuts (keys.json) and the global key handler.
import { navigate, nav, openSettings, selectSession } from "./frame-shell";
import { hasBridge, invoke } from "./ipc";
import { errorSentence, errorText, rawErrorText } from "./lib/errors";
import { EMPTY_KEYS_TEXT, checkKeysText, chordRule, keysTextWith, type KeysContent } from "./lib/keys-file";
import { KEYS, changeable, chordLabel, chordText, keyEntry, parseChord } from "./lib/shortcuts";
import type { ViewName } from "./lib/nav";
import { isPaletteOpen, openPalette } from "./palette";
import { shortcuts, ws } from "./ui-state";
import { closeMenu } from "./ui/menu";
import { showToast, toast } from "./ui/toast";

// ------------------------------------------------------------------ keys.json

export const keyStore = {
  path: "",
  text: "",
  content: { own: new Map(), messages: [], broken: null } as KeysContent,
  readError: null as string | null,
  read: false,
};

const changed: Array<() => void> = [];

export function onKeysChanged(fn: () => void): void {
  changed.push(fn);
}

// Reads and writes run one after another, so a change never overlaps a read.
let queue: Promise<unknown> = Promise.resolve();

function queued<T>(work: () => Promise<T>): Promise<T> {
  const run = queue.then(work, work);
  queue = run.catch(() => undefined);
  return run;
}

async function readNow(): Promise<void> {
  let answer: { path?: string; text?: string };
  try {
    answer = await invoke<{ path?: string; text?: string }>("keys_file_load");
  } catch (e) {
    keyStore.readError = rawErrorText(e) || errorText(e);
    for (const f of changed) f();
    return;
  }
  const path = String(answer?.path ?? "");
  const text = String(answer?.text ?? "");
  if (keyStore.read && !keyStore.readError && path === keyStore.path && text === keyStore.text) return;
  keyStore.read = true;
  keyStore.readError = null;
  keyStore.path = path;
  keyStore.text = text;
  keyStore.content = checkKeysText(text, shortcuts.control);
  shortcuts.own = keyStore.content.broken ? new Map() : keyStore.content.own;
  for (const f of changed) f();
}

export function loadKeys(): Promise<void> {
  return queued(readNow);
}

// The reason a write cannot happen now, or null.
function unwritable(): string | null {
  if (!hasBridge()) return "Keys cannot be saved here.";
  if (keyStore.readError) return `keys.json could not be read. ${keyStore.readError}`;
  if (keyStore.content.broken) return "keys.json has an error. Fix it or reset every key.";
  return null;
}

async function write(text: string): Promise<string | null> {
  try {
    await invoke("keys_file_save", { json: text });
  } catch (e) {
    return errorSentence("keys.json could not be saved", e);
  }
  await readNow();
  return null;
}

function sameChords(a: string[], b: string[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// Gives a command new chords from Settings; answers the refusal, or null.
export function changeKeys(id: string, chords: string[]): Promise<string | null> {
  return queued(async () => {
    const entry = keyEntry(id);
    if (!entry) return `"${id}" is no command.`;
    if (!changeable(entry)) return `${entry.what} keeps its key.`;
    const normal: string[] = [];
    for (const t of chords) {
      const c = parseChord(t);
      if (!c) return `"${t}" is no key.`;
      const why = chordRule(c, entry, shortcuts.control);
      if (why) return why;
      const n = chordText(c);
      const other = KEYS.find((k) => k.id !== id && k.scope === entry.scope && shortcuts.chords(k.id).includes(n));
      if (other) return `${chordLabel(n, shortcuts.control)} is already “${other.what}”.`;
      if (!normal.includes(n)) normal.push(n);
    }
    await readNow();
    const refused = unwritable();
    if (refused) return refused;
    const isDefault = sameChords(normal, entry.chords);
    return write(keysTextWith(keyStore.text, id, isDefault ? null : normal));
  });
}

export function resetKey(id: string): Promise<string | null> {
  return queued(async () => {
    await readNow();
    const refused = unwritable();
    if (refused) return refused;
    return write(keysTextWith(keyStore.text, id, null));
  });
}

// Writes an empty "keys" object, even over a broken file.
export function resetAllKeys(): Promise<string | null> {
  return queued(async () => {
    if (!hasBridge()) return "Keys cannot be saved here.";
    const failed = await write(EMPTY_KEYS_TEXT);
    if (!failed) toast("Every key is the app's own again.");
    return failed;
  });
}

// Makes sure the file exists, then shows it in the file manager.
export function openKeysFile(): Promise<string | null> {
  return queued(async () => {
    await readNow();
    try {
      if (!keyStore.text.trim()) await invoke("keys_file_save", { json: EMPTY_KEYS_TEXT });
      await readNow();
      await invoke("reveal", { path: keyStore.path });
      return null;
    } catch (e) {
      return errorSentence("keys.json could not be created.", e);
    }
  });
}

// ------------------------------------------------------------------ global key handler

// Features with terminals fill these in.
export const keyHooks = {
  terminalFocused: (): boolean => !!(document.activeElement as Element | null)?.closest?.(".xterm"),
  findFocused: (): boolean => !!(document.activeElement as Element | null)?.closest?.(".find-bar"),
  clearTerminal: (): boolean => false,
  openFind: (): boolean => false,
  findStep: (_back: boolean): boolean => false,
};

export const TERMINAL_VIEWS_OFF = "Terminal views are off. Turn them on in Settings › Agents & models › Advanced.";
const SHOWN_SESSIONS = () =>
  ws.state.sessions.filter((s) => s.queen !== true && typeof s.id === "string").map((s) => s.id as string);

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
    case "sessions":
    case "tasks":
    case "log":
    case "messages":
      navigate(({ sessions: "overview", tasks: "tasks", log: "log", messages: "bus" } as Record<string, ViewName>)[id]!);
      return true;
    case "details":
      press("tb-insp");
      return true;
    case "sidebar":
      press("tb-side");
      return true;
    case "session.new":
    case "conversation.new":
      navigate("compose");
      return true;
    case "queen":
      toast("The Orchestrator is not available in this build yet.");
      return true;
    case "shell":
    case "pane.mode":
      if (!ws.state.termViews) toast(TERMINAL_VIEWS_OFF);
      return true;
    case "find":
      return keyHooks.openFind();
    case "split":
    case "split.close":
      return nav.view === "session" && !!nav.selected;
    case "session.n":
    case "session.step": {
      const list = SHOWN_SESSIONS();
      if (!list.length) return true;
      let target: string | undefined;
      if (id === "session.n") target = list[index];
      else {
        const at = nav.selected ? list.indexOf(nav.selected) : -1;
        target = list[(at + (index === 0 ? -1 : 1) + list.length) % list.length];
      }
      if (target) selectSession(target);
      return true;
    }
    default:
      return true;
  }
}

function consume(ev: KeyboardEvent): void {
  ev.preventDefault();
  ev.stopPropagation();
}

function onKey(ev: KeyboardEvent): void {
  if (!shortcuts.enabled || ev.defaultPrevented) return;
  if (ev.key === "Escape" && document.querySelector(".ui-menu:not(.is-inline)")) {
    closeMenu(true);
    return consume(ev);
  }
  if (isPaletteOpen()) return;
  const target = ev.target as Element | null;
  if (target?.closest?.(".ui-veil")) return;
  const terminal = keyHooks.terminalFocused();
  if (terminal && shortcuts.matches("terminal.clear", ev) && keyHooks.clearTerminal()) return consume(ev);
  const hit = shortcuts.matchApp(ev, terminal);
  if (!hit) return;
  if ((hit.id === "queen" || hit.id === "conversation.new") && (terminal || keyHooks.findFocused()) && keyHooks.findStep(hit.id === "conversation.new"))
    return consume(ev);
  if (runShortcut(hit.id, hit.index)) consume(ev);
}

export function installKeyHandler(): void {
  window.addEventListener("keydown", onKey, true);
  // The file may have changed while the window was elsewhere.
  window.addEventListener("focus", () => {
    if (hasBridge()) void loadKeys();
  });
}

export function keysErrorToast(message: string | null): void {
  if (message) showToast(message, undefined, { error: true });
}

