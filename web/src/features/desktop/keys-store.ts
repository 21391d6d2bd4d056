// The person's own shortcuts as keys.json holds them: read when the
// platform is known and whenever the window comes back, changed from
// Settings, and handed to the shortcut table.
import { KEYS, changeable, chordLabel, chordText, keyEntry, parseChord } from "../../app/shortcuts";
import { shortcuts } from "../../app/state";
import { errorSentence, errorText, rawErrorText } from "../../core/errors";
import { hasBridge } from "../../core/ipc";
import { showToast, toast } from "../../ui/toast";
import * as commands from "./commands";
import { EMPTY_KEYS_TEXT, checkKeysText, chordRule, keysTextWith, twoPositions, type KeysContent } from "./keys-file";

export const keyStore = {
  path: "",
  text: "",
  content: { own: new Map(), messages: [], broken: null, conflicts: [] } as KeysContent,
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
    answer = await commands.keysFileLoad();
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
    await commands.keysFileSave(text);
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
      const other = KEYS.find((k) => k.id !== id && shortcuts.chords(k.id).includes(n));
      if (other) return `${chordLabel(n, shortcuts.control)} is already “${other.what}”.`;
      if (normal.includes(n)) {
        if (id === "session.step") return twoPositions(n, shortcuts.control);
        continue;
      }
      normal.push(n);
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
    // A file that could not be read may well have text: it is never
    // written over, only shown where it was last found.
    if (keyStore.readError && !keyStore.path) return `keys.json could not be read. ${keyStore.readError}`;
    try {
      if (!keyStore.readError && keyStore.text === "") {
        await commands.keysFileSave(EMPTY_KEYS_TEXT);
        await readNow();
      }
    } catch (e) {
      console.warn("keys.json", e);
      return "keys.json could not be created.";
    }
    // `reveal` opens folders only: the file is shown in its folder.
    return commands.openLink(keyStore.path, null, null, true).then(
      () => null,
      (e: unknown) => errorSentence("Could not show it in the folder", e),
    );
  });
}

export function keysErrorToast(message: string | null): void {
  if (message) showToast(message, undefined, { error: true });
}
