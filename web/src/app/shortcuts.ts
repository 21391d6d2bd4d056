// The table of keyboard shortcuts, their labels and how a key press is
// matched. Chords are written with "mod", the Command key on macOS and the
// Control key on Linux and Windows.

export type Section = "Sessions" | "Views" | "Terminal" | "Writing" | "Approvals";

export interface KeyEntry {
  id: string;
  sec: Section;
  scope: "app" | "local";
  chords: string[];
  exact?: boolean;
  show?: string;
  what: string;
}

export const SECTIONS: Section[] = ["Sessions", "Views", "Terminal", "Writing", "Approvals"];

const digits = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0"].map((d) => `mod+${d}`);

export const KEYS: KeyEntry[] = [
  { id: "queen", sec: "Sessions", scope: "app", chords: ["mod+g"], what: "Open the Orchestrator chat you used last" },
  {
    id: "conversation.new",
    sec: "Sessions",
    scope: "app",
    chords: ["mod+shift+g"],
    what: "New session, like ⌘T (in a terminal: previous match)",
  },
  {
    id: "session.new",
    sec: "Sessions",
    scope: "app",
    chords: ["mod+t"],
    what: "New session: the Orchestrator plans the work and starts the agents",
  },
  { id: "shell", sec: "Sessions", scope: "app", chords: ["mod+shift+t"], what: "Shell of the session (its folder)" },
  { id: "session.n", sec: "Sessions", scope: "app", exact: true, chords: digits, show: "⌘1 … ⌘0", what: "Switch to session 1–10" },
  { id: "session.step", sec: "Sessions", scope: "app", chords: ["mod+[", "mod+]"], what: "Previous / next session" },
  { id: "needs.next", sec: "Sessions", scope: "app", chords: ["mod+j"], what: "Next session that needs you" },
  {
    id: "session.done",
    sec: "Sessions",
    scope: "app",
    chords: ["mod+shift+m"],
    what: "Mark the session done and remove it from the list (you can undo for 8 seconds)",
  },
  {
    id: "session.snooze",
    sec: "Sessions",
    scope: "app",
    chords: ["mod+shift+h"],
    what: "Snooze the session: it comes back at the time you pick, marked Back",
  },
  {
    id: "priority",
    sec: "Sessions",
    scope: "local",
    chords: ["alt+1", "alt+2", "alt+3"],
    what: "Set the session's priority: high, normal or low",
  },
  { id: "rename", sec: "Sessions", scope: "local", chords: [], show: "Double-click", what: "Rename a session or folder" },
  { id: "palette", sec: "Views", scope: "app", chords: ["mod+k", "mod+shift+k"], show: "⌘K", what: "Search sessions and commands" },
  { id: "sessions", sec: "Views", scope: "app", chords: ["mod+e"], what: "Sessions" },
  { id: "tasks", sec: "Views", scope: "app", chords: ["mod+shift+e"], what: "Tasks" },
  { id: "log", sec: "Views", scope: "app", chords: ["mod+shift+l"], what: "Log" },
  { id: "messages", sec: "Views", scope: "app", chords: ["mod+b"], what: "Messages" },
  { id: "settings", sec: "Views", scope: "app", chords: ["mod+,"], what: "Settings" },
  { id: "focus", sec: "Views", scope: "app", chords: ["mod+."], what: "Focus on this session — again to end focus" },
  { id: "pane.mode", sec: "Views", scope: "app", chords: ["mod+/"], what: "Switch between Chat and Terminal" },
  { id: "split", sec: "Views", scope: "app", chords: ["mod+d"], what: "Split the session view, or go to the other half" },
  { id: "split.close", sec: "Views", scope: "app", chords: ["mod+shift+d"], what: "Close this half of the split" },
  { id: "details", sec: "Views", scope: "app", chords: ["mod+i"], what: "Show or hide details" },
  { id: "sidebar", sec: "Views", scope: "app", chords: ["mod+\\"], what: "Show or hide the sidebar" },
  { id: "back", sec: "Views", scope: "local", chords: ["esc"], what: "Back to the session" },
  { id: "find", sec: "Terminal", scope: "app", exact: true, chords: ["mod+f"], what: "Find in the terminal" },
  { id: "find.step", sec: "Terminal", scope: "local", chords: ["↩", "shift+↩"], what: "Older / newer match" },
  {
    id: "find.next",
    sec: "Terminal",
    scope: "local",
    chords: ["mod+g", "mod+shift+g"],
    what: "Next / previous match, also when the find bar is closed",
  },
  { id: "terminal.restart", sec: "Terminal", scope: "local", chords: ["↩"], what: "Restart an ended session (in its terminal)" },
  { id: "find.close", sec: "Terminal", scope: "local", chords: ["esc"], what: "Close the find bar" },
  { id: "terminal.clear", sec: "Terminal", scope: "local", chords: ["mod+k"], what: "Clear the terminal (when it has focus)" },
  { id: "terminal.line", sec: "Terminal", scope: "local", chords: ["mod+←", "mod+→"], what: "Start / end of line" },
  { id: "terminal.word", sec: "Terminal", scope: "local", chords: ["alt+←", "alt+→"], what: "Word left / right" },
  { id: "terminal.delword", sec: "Terminal", scope: "local", chords: ["alt+⌫"], what: "Delete a word" },
  { id: "terminal.delline", sec: "Terminal", scope: "local", chords: ["mod+⌫"], what: "Delete to start of line" },
  { id: "chat.latest", sec: "Writing", scope: "local", chords: ["mod+↓"], what: "Jump to the latest message in the chat" },
  { id: "send", sec: "Writing", scope: "local", chords: ["↩"], what: "Send" },
  { id: "newline", sec: "Writing", scope: "local", chords: ["shift+↩"], what: "New line" },
  { id: "list.move", sec: "Writing", scope: "local", chords: ["↑", "↓"], what: "Move through search results and folders" },
  { id: "folder.use", sec: "Writing", scope: "local", chords: ["mod+↩"], what: "Use the folder shown in the folder picker" },
  {
    id: "followup.queue",
    sec: "Writing",
    scope: "local",
    chords: ["↩"],
    what: "While a session works: queue the message, it goes when the turn ends",
  },
  {
    id: "followup.steer",
    sec: "Writing",
    scope: "local",
    chords: ["mod+shift+↩"],
    what: "While a session works: steer now with the message, or with the oldest queued one",
  },
  {
    id: "followup.edit",
    sec: "Writing",
    scope: "local",
    chords: ["alt+↑"],
    what: "Edit the latest queued message (in an empty box); ↩ keeps the edit",
  },
  { id: "followup.unedit", sec: "Writing", scope: "local", chords: ["esc"], what: "Leave a queued message as it was while you edit it" },
  { id: "approval.allow", sec: "Approvals", scope: "local", chords: ["↩"], what: "Allow a session's action" },
  { id: "approval.deny", sec: "Approvals", scope: "local", chords: ["esc"], what: "Deny it" },
];

const BY_ID = new Map(KEYS.map((k) => [k.id, k]));

export function keyEntry(id: string): KeyEntry | undefined {
  return BY_ID.get(id);
}

// Entries the person may give their own keys.
export function changeable(e: KeyEntry): boolean {
  if (e.scope === "app") return e.id !== "session.n" && e.id !== "settings";
  return e.id === "followup.steer" || e.id === "followup.edit";
}

export const RESERVED: Record<string, string> = {
  "mod+q": "Quit",
  "mod+w": "Close window",
  "mod+h": "Hide",
  "mod+m": "Minimize",
  "mod+c": "Copy",
  "mod+v": "Paste",
  "mod+x": "Cut",
  "mod+a": "Select all",
  "mod+z": "Undo",
  "mod+shift+z": "Redo",
};

// ------------------------------------------------------------------ chords

export interface Chord {
  mod: boolean;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  key: string;
}

const MOD_NAMES: Record<string, "mod" | "ctrl" | "alt" | "shift"> = {
  mod: "mod",
  cmd: "mod",
  command: "mod",
  meta: "mod",
  "⌘": "mod",
  ctrl: "ctrl",
  control: "ctrl",
  "⌃": "ctrl",
  alt: "alt",
  option: "alt",
  opt: "alt",
  "⌥": "alt",
  shift: "shift",
  "⇧": "shift",
};

const KEY_NAMES: Record<string, string> = {
  enter: "↩",
  return: "↩",
  "↩": "↩",
  escape: "esc",
  esc: "esc",
  arrowup: "↑",
  up: "↑",
  "↑": "↑",
  arrowdown: "↓",
  down: "↓",
  "↓": "↓",
  arrowleft: "←",
  left: "←",
  "←": "←",
  arrowright: "→",
  right: "→",
  "→": "→",
  backspace: "⌫",
  "⌫": "⌫",
  space: "space",
  " ": "space",
  tab: "tab",
  delete: "delete",
  home: "home",
  end: "end",
  pageup: "pageup",
  pagedown: "pagedown",
};

// A chord text in any accepted spelling, or null when it cannot be read.
export function parseChord(text: string): Chord | null {
  if (typeof text !== "string" || !text.length) return null;
  let mods: string[];
  let keyText: string;
  if (text === "+") [mods, keyText] = [[], "+"];
  else if (text.endsWith("++")) [mods, keyText] = [text.length > 2 ? text.slice(0, -2).split("+") : [], "+"];
  else {
    const parts = text.split("+");
    keyText = parts.pop()!;
    mods = parts;
  }
  const c: Chord = { mod: false, ctrl: false, alt: false, shift: false, key: "" };
  for (const p of mods) {
    const m = MOD_NAMES[p.toLowerCase()];
    if (!m || c[m]) return null;
    c[m] = true;
  }
  // A key of blanks alone is the space bar; blanks are no part of any other name.
  const lower = keyText.trim() === "" ? (keyText.length ? " " : "") : keyText.toLowerCase();
  if (KEY_NAMES[lower]) c.key = KEY_NAMES[lower]!;
  else if (/^f([1-9]|1[0-9])$/.test(lower)) c.key = lower;
  else if ([...lower].length === 1) c.key = lower;
  else return null;
  return c;
}

export function chordText(c: Chord): string {
  const mods = [c.mod && "mod", c.ctrl && "ctrl", c.alt && "alt", c.shift && "shift"].filter(Boolean);
  return [...mods, c.key].join("+");
}

export function normalizeChord(text: string): string | null {
  const c = parseChord(text);
  return c ? chordText(c) : null;
}

// ------------------------------------------------------------------ platform and labels

export function guessControlPlatform(platform: string): boolean {
  return /linux|win/i.test(platform);
}

const SYMBOL_WORDS: Record<string, string> = { "↩": "Enter", esc: "Esc", "⌫": "Backspace" };

function keyLabel(key: string, control: boolean): string {
  if (control && SYMBOL_WORDS[key]) return SYMBOL_WORDS[key]!;
  if (key === "esc") return "Esc";
  if ([...key].length === 1) return key.toUpperCase();
  return key.charAt(0).toUpperCase() + key.slice(1);
}

export function chordLabel(text: string, control: boolean): string {
  const c = parseChord(text);
  if (!c) return text;
  if (control) {
    const parts: string[] = [];
    if (c.ctrl || c.mod) parts.push("Ctrl");
    if (c.alt) parts.push("Alt");
    if (c.shift) parts.push("Shift");
    parts.push(keyLabel(c.key, true));
    return parts.join("+");
  }
  return (c.ctrl ? "⌃" : "") + (c.alt ? "⌥" : "") + (c.shift ? "⇧" : "") + (c.mod ? "⌘" : "") + keyLabel(c.key, false);
}

// ⌘ and ⌥ in help texts, written for Control platforms.
export function platformText(text: string, control: boolean): string {
  if (!control) return text;
  return text
    .replace(/⇧⌘/g, "Ctrl+Shift+")
    .replace(/⌘/g, "Ctrl+")
    .replace(/⌥[- ]?click/gi, "Alt-click")
    .replace(/⌥/g, "Alt+");
}

// The shortcut table as this platform and the person's own keys make it.
export class Shortcuts {
  control: boolean;
  own: Map<string, string[]> = new Map();
  enabled = true;

  constructor(control: boolean) {
    this.control = control;
  }

  // Chords in effect: the person's own, else the defaults; on Control
  // platforms find and terminal.clear leave Ctrl+F and Ctrl+K to the terminal.
  chords(id: string): string[] {
    const e = keyEntry(id);
    if (!e) return [];
    const own = this.own.get(id);
    if (own) return own;
    if (this.control && (id === "find" || id === "terminal.clear"))
      return e.chords.map((t) => {
        const c = parseChord(t);
        if (c && c.mod && !c.shift) return chordText({ ...c, shift: true });
        return t;
      });
    return e.chords;
  }

  isDefault(id: string): boolean {
    return !this.own.has(id);
  }

  label(id: string, index?: number): string {
    const e = keyEntry(id);
    if (!e) throw new Error(`keys.json has no key "${id}"`);
    const chords = this.chords(id);
    if (index !== undefined) return chords[index] ? chordLabel(chords[index]!, this.control) : "";
    if (e.show && this.isDefault(id)) return platformText(e.show, this.control);
    return chords.map((c) => chordLabel(c, this.control)).join("  ");
  }

  // An entry's description as this platform writes it; a key another
  // entry is likened to is named as the person has it.
  describe(id: string): string {
    const e = keyEntry(id);
    if (!e) return "";
    const like = e.what.replace("⌘T", this.label("session.new") || "⌘T");
    return platformText(like, this.control);
  }

  // The label of a whole entry, or "" when it has no key (for buttons).
  kbd(id: string): string {
    try {
      return this.label(id);
    } catch {
      return "";
    }
  }

  // The web view's own key description of a chord.
  static eventForm(text: string, control: boolean): string {
    const c = parseChord(text);
    if (!c) return "";
    const names: Record<string, string> = {
      "↩": "Enter",
      "↑": "ArrowUp",
      "↓": "ArrowDown",
      "←": "ArrowLeft",
      "→": "ArrowRight",
      "⌫": "Backspace",
      esc: "Escape",
    };
    const parts: string[] = [];
    if (c.ctrl || (c.mod && control)) parts.push("Control");
    if (c.mod && !control) parts.push("Meta");
    if (c.alt) parts.push("Alt");
    if (c.shift) parts.push("Shift");
    parts.push(names[c.key] ?? c.key);
    return parts.join("+");
  }

  // Does one of the entry's chords equal the event exactly? (For local handlers.)
  matches(id: string, ev: KeyLike): boolean {
    if (!this.enabled) return false;
    return this.chords(id).some((t) => {
      const c = parseChord(t);
      if (!c) return false;
      if (!sameKey(c.key, ev)) return false;
      const metaWanted = c.mod && !this.control;
      const ctrlWanted = c.ctrl || (c.mod && this.control);
      return ev.metaKey === metaWanted && ev.ctrlKey === ctrlWanted && ev.shiftKey === c.shift && ev.altKey === c.alt;
    });
  }

  // Could the event be an app key? The platform's main modifier alone, with
  // or without Shift; in a focused terminal on Control platforms only with
  // Shift, so that Control keys reach the terminal.
  isAppKey(ev: KeyLike, terminalFocused: boolean): boolean {
    if (!this.enabled) return false;
    const main = this.control ? ev.ctrlKey && !ev.metaKey : ev.metaKey && !ev.ctrlKey;
    if (!main || ev.altKey) return false;
    return !(this.control && terminalFocused && !ev.shiftKey);
  }

  // Application-wide matching: the entry and the chord's index, or null.
  matchApp(ev: KeyLike, terminalFocused: boolean): { id: string; index: number } | null {
    if (!this.isAppKey(ev, terminalFocused)) return null;
    const keys = eventKeys(ev);
    let loose: { id: string; index: number } | null = null;
    for (const e of KEYS) {
      if (e.scope !== "app") continue;
      const chords = this.chords(e.id);
      for (let i = 0; i < chords.length; i++) {
        const c = parseChord(chords[i]!);
        if (!c || !c.mod || c.ctrl || c.alt || !keys.includes(c.key)) continue;
        if (c.shift === ev.shiftKey) return { id: e.id, index: i };
        if (ev.shiftKey && !c.shift && !e.exact && !loose) loose = { id: e.id, index: i };
      }
    }
    return loose;
  }

  // App entries that share a chord.
  conflicts(): Array<{ chord: string; ids: string[] }> {
    const seen = new Map<string, string[]>();
    for (const e of KEYS) {
      if (e.scope !== "app") continue;
      for (const c of this.chords(e.id)) {
        const list = seen.get(c) ?? [];
        if (!list.includes(e.id)) list.push(e.id);
        seen.set(c, list);
      }
    }
    return [...seen].filter(([, ids]) => ids.length > 1).map(([chord, ids]) => ({ chord, ids }));
  }
}

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const EVENT_KEYS: Record<string, string> = {
  enter: "↩",
  escape: "esc",
  arrowup: "↑",
  arrowdown: "↓",
  arrowleft: "←",
  arrowright: "→",
  backspace: "⌫",
  " ": "space",
};

// Punctuation whose character depends on the layout is also tried by its
// physical position.
const PHYSICAL: Record<string, string> = { BracketLeft: "[", BracketRight: "]", Slash: "/", Backslash: "\\", Comma: ",", Period: "." };

function eventKeys(ev: KeyLike): string[] {
  const k = ev.key.toLowerCase();
  const out = [EVENT_KEYS[k] ?? k];
  const phys = ev.code ? PHYSICAL[ev.code] : undefined;
  if (phys && !out.includes(phys)) out.push(phys);
  return out;
}

function sameKey(key: string, ev: KeyLike): boolean {
  return eventKeys(ev).includes(key);
}
