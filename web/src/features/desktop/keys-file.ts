// keys.json: the person's own shortcuts. Reading with its checks and
// messages, the chord rules, and writing the file in its fixed layout.
import {
  KEYS,
  RESERVED,
  Shortcuts,
  changeable,
  chordLabel,
  chordText,
  keyEntry,
  parseChord,
  type Chord,
  type KeyEntry,
} from "../../app/shortcuts";

export interface KeysContent {
  own: Map<string, string[]>; // command id → chords, for the entries that apply
  messages: string[];
  broken: string | null; // why the whole file applies nothing
  conflicts: string[]; // app commands left on one chord, one line per chord
}

const RESERVED_NAMES_MAC: Record<string, string> = RESERVED;

// The offset of the first syntax error in a JSON text (the engines' own
// messages do not all say where it lies).
export function jsonErrorOffset(t: string): number {
  let i = 0;
  const ws = () => {
    while (i < t.length && " \t\n\r".includes(t[i]!)) i++;
  };
  const fail = (): never => {
    throw i;
  };
  const lit = (w: string) => (t.startsWith(w, i) ? (i += w.length) : fail());
  const str = () => {
    i++;
    while (i < t.length && t[i] !== '"') {
      if (t.charCodeAt(i) < 0x20) fail();
      if (t[i] === "\\") {
        i++;
        if (t[i] === "u") {
          if (!/^[0-9a-fA-F]{4}$/.test(t.slice(i + 1, i + 5))) fail();
          i += 4;
        } else if (!'"\\/bfnrt'.includes(t[i] ?? "x")) fail();
      }
      i++;
    }
    if (i >= t.length) fail();
    i++;
  };
  const value = (): void => {
    ws();
    const c = t[i];
    if (c === "{") {
      i++;
      ws();
      if (t[i] === "}") return void i++;
      for (;;) {
        ws();
        if (t[i] !== '"') fail();
        str();
        ws();
        if (t[i] !== ":") fail();
        i++;
        value();
        ws();
        if (t[i] === ",") i++;
        else if (t[i] === "}") return void i++;
        else fail();
      }
    } else if (c === "[") {
      i++;
      ws();
      if (t[i] === "]") return void i++;
      for (;;) {
        value();
        ws();
        if (t[i] === ",") i++;
        else if (t[i] === "]") return void i++;
        else fail();
      }
    } else if (c === '"') str();
    else if (c === "t") lit("true");
    else if (c === "f") lit("false");
    else if (c === "n") lit("null");
    else {
      const m = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/.exec(t.slice(i));
      if (!m) fail();
      i += m![0].length;
    }
  };
  try {
    value();
    ws();
    if (i < t.length) fail();
    return -1;
  } catch (at) {
    return typeof at === "number" ? at : -1;
  }
}

function jsonPosition(text: string): { line: number; col: number } | null {
  const at = jsonErrorOffset(text);
  if (at < 0) return null;
  const lines = text.slice(0, at).split("\n");
  return { line: lines.length, col: lines[lines.length - 1]!.length + 1 };
}

export function parseKeysJson(text: string): { value: unknown } | { error: string } {
  try {
    return { value: JSON.parse(text) as unknown };
  } catch {
    const p = jsonPosition(text);
    return { error: p ? `It is not valid JSON at line ${p.line}, column ${p.col}.` : "It is not valid JSON." };
  }
}

export const NEEDS_KEYS_OBJECT = 'It needs a "keys" object, as in { "keys": { "palette": "mod+p" } }.';

function keysObject(v: unknown): Record<string, unknown> | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const k = (v as Record<string, unknown>).keys;
  if (!k || typeof k !== "object" || Array.isArray(k)) return null;
  return k as Record<string, unknown>;
}

// Named keys written as one symbol; they type no character.
const NAMED_SYMBOL_KEYS = new Set(["↩", "↑", "↓", "←", "→", "⌫"]);

// The reason a chord cannot be one of the person's keys for this entry, or null.
export function chordRule(c: Chord, entry: KeyEntry, control: boolean): string | null {
  const k = chordLabel(chordText(c), control);
  const text = chordText(c);
  const reserved = RESERVED_NAMES_MAC[text];
  if (reserved) return `${k} is ${reserved} on macOS.`;
  const arrow = ["↑", "↓", "←", "→"].includes(c.key);
  if (c.mod && !c.ctrl && !c.alt && (((c.key === "⌫" || c.key === "delete") && !c.shift) || arrow))
    return `${k} moves through or selects text in every text box.`;
  if (entry.scope === "app") {
    if (!c.mod || c.ctrl || c.alt) return control ? "App keys use Ctrl, with or without Shift." : "App keys use ⌘, with or without ⇧.";
  } else if (!c.mod && !c.ctrl && !c.alt && !c.shift) {
    return control ? "Use a key with Ctrl, Alt or Shift." : "Use a key with ⌘, ⌥, ⌃ or ⇧.";
  }
  if (c.shift && (c.key === "tab" || arrow)) return `${k} moves focus or selects text in the message box.`;
  if (c.key === "↩" && (c.shift || c.alt) && !c.mod && !c.ctrl) return `${k} starts a new line in the message box.`;
  if ((entry.id === "followup.steer" || entry.id === "followup.edit") && c.key === "↩" && !c.shift && !c.alt && c.mod !== c.ctrl)
    return `${k} sends the message.`;
  if (c.ctrl && !c.mod && /^[a-z]$/.test(c.key)) return `${k} edits text in the message box on macOS.`;
  if (!c.mod && !c.ctrl && (c.key === "space" || ([...c.key].length === 1 && !NAMED_SYMBOL_KEYS.has(c.key))))
    return `${k} types a character; use ${control ? "Ctrl" : "⌘"} or an arrow key.`;
  return null;
}

// Why one chord cannot be both of the step's positions.
export const twoPositions = (chord: string, control: boolean) =>
  `${chordLabel(chord, control)} is on two positions; each needs its own key.`;

// Reads the file's text: the own keys that apply and a message for each fault.
export function checkKeysText(text: string, control: boolean): KeysContent {
  const out: KeysContent = { own: new Map(), messages: [], broken: null, conflicts: [] };
  // Only an empty text is no file; white space alone is not JSON.
  if (text === "") return out;
  const parsed = parseKeysJson(text);
  if ("error" in parsed) {
    out.broken = parsed.error;
    return out;
  }
  const keys = keysObject(parsed.value);
  if (!keys) {
    out.broken = NEEDS_KEYS_OBJECT;
    return out;
  }
  for (const [id, value] of Object.entries(keys)) {
    const r = checkEntry(id, value, control);
    if ("message" in r) out.messages.push(r.message);
    else out.own.set(id, r.chords);
  }
  out.conflicts = conflictsOf(out.own, control);
  return out;
}

// App commands that the own keys leave on one chord: only the first in the
// table runs. Each is said of the entry the file gave the chord to.
function conflictsOf(own: Map<string, string[]>, control: boolean): string[] {
  const table = new Shortcuts(control);
  table.own = own;
  return table.conflicts().map(({ chord, ids }) => {
    const mine = [...ids].reverse().find((id) => own.has(id)) ?? ids[ids.length - 1]!;
    const other = ids.find((id) => id !== mine)!;
    return `"${mine}": ${chordLabel(chord, control)} is already “${keyEntry(other)!.what}”.`;
  });
}

function checkEntry(id: string, value: unknown, control: boolean): { chords: string[] } | { message: string } {
  const entry = keyEntry(id);
  if (!entry) return { message: `"${id}" is no command.` };
  if (!changeable(entry)) return { message: `"${id}" (${entry.what}) keeps its key.` };
  let list: string[];
  if (value === null) list = [];
  else if (typeof value === "string") list = [value];
  else if (Array.isArray(value) && value.every((v) => typeof v === "string")) list = value as string[];
  else return { message: `"${id}": write a key as "mod+p", a list of keys, or [] for none.` };
  if (id === "session.step" && list.length && list.length !== 2) return { message: `"${id}" needs 2 keys, one per position.` };
  const chords: string[] = [];
  for (const t of list) {
    const c = parseChord(t);
    if (!c) return { message: `"${id}": "${t}" is no key.` };
    const why = chordRule(c, entry, control);
    if (why) return { message: `"${id}": ${why}` };
    const n = chordText(c);
    if (chords.includes(n)) {
      if (id === "session.step") return { message: `"${id}": ${twoPositions(n, control)}` };
      continue;
    }
    chords.push(n);
  }
  return { chords };
}

// The file's text with one entry changed (chords) or removed (null): known
// entries in the table's order, unknown ones after them, as they were.
export function keysTextWith(text: string, id: string | null, chords: string[] | null): string {
  let keys: Record<string, unknown> = {};
  if (text !== "") {
    const parsed = parseKeysJson(text);
    if ("value" in parsed) keys = keysObject(parsed.value) ?? {};
  }
  if (id !== null) {
    if (chords === null) delete keys[id];
    else keys[id] = chords.length === 1 && id !== "session.step" ? chords[0] : chords;
  }
  return layoutKeys(keys);
}

export function layoutKeys(keys: Record<string, unknown>): string {
  const ordered: Record<string, unknown> = {};
  for (const e of KEYS) if (Object.hasOwn(keys, e.id)) ordered[e.id] = keys[e.id];
  for (const [k, v] of Object.entries(keys)) if (!Object.hasOwn(ordered, k)) ordered[k] = v;
  return JSON.stringify({ keys: ordered }, null, 2) + "\n";
}

export const EMPTY_KEYS_TEXT = layoutKeys({});
