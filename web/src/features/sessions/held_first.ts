// First messages of host sessions that were held back because their files
// did not reach the host: each waits with its files in a box of its own in
// the session's view, also after a restart, until the person sends it.
import { persist, ws } from "../../app/state";
import { rawErrorText } from "../../core/errors";
import { attrs, esc } from "../../core/escape";
import { button } from "../../ui/components";
import * as files from "../chat_files/view";
import { remoteAttach } from "../chat_files/commands";
import { heldForSave, heldFromSaved, messageWithFiles, withLead, type Held, type Item } from "../chat_files/logic";

let held: Record<string, Held> | null = null;

function sessionIds(): Set<string> {
  return new Set(ws.state.sessions.map((s) => s.id).filter((id): id is string => typeof id === "string"));
}

// The held messages, read from the workspace once it is loaded.
function table(): Record<string, Held> {
  if (held) return held;
  if (!ws.loaded) return {};
  held = heldFromSaved(ws.state.carried.heldFirst, sessionIds());
  for (const [id, h] of Object.entries(held)) files.setItems(id, h.files);
  return held;
}

function save(): void {
  const t = table();
  const live = sessionIds();
  for (const id of Object.keys(t)) if (!live.has(id)) delete t[id];
  for (const [id, h] of Object.entries(t)) h.files = files.items(id);
  ws.state.carried.heldFirst = heldForSave(t);
  persist();
}

export function hasHeldForTests(id: string): boolean {
  return Object.hasOwn(table(), id);
}

// Holds a session's first message with its files marked as they failed.
export function holdFirst(id: string, text: string, items: Item[]): void {
  table()[id] = { text, files: items };
  files.setItems(id, items);
  save();
}

export function dropHeld(id: string): void {
  const t = table();
  if (!Object.hasOwn(t, id)) return;
  delete t[id];
  files.setItems(id, []);
  save();
}

export function heldBoxMarkup(id: string): string {
  const h = table()[id];
  if (!h) return "";
  return (
    `<form class="sess-held" data-held="${esc(id)}">` +
    `<div class="cf-chips">${files.chipsMarkup(id)}</div>` +
    `<textarea${attrs({ class: "ui-input sess-held-input", rows: 2, "aria-label": "First message" })}>${esc(h.text)}</textarea>` +
    `<p class="sess-held-drop" hidden>Drop to attach</p>` +
    button({ label: "Attach files", icon: "plus", size: "sm", data: { "held-attach": "" } }) +
    button({ label: "Send", icon: "reply", variant: "primary", size: "sm", type: "submit" }) +
    `</form>`
  );
}

export interface HeldSend {
  // The host alias, which also names the host in the failure sentences.
  host: string;
  // The session's name, for the notice once its files are ready.
  name: string;
  // Whether the session's box still shows.
  shown: () => boolean;
  // Puts the message into the session as the person would send it.
  submit: (text: string, images: number) => Promise<void>;
  notice: (text: string, error?: boolean) => void;
  redraw: () => void;
}

// Held messages on their way: a second press of Send waits for nothing.
const sendingHeld = new Set<string>();

// Sends a held message: its files go to the host first; a failed copy
// keeps everything in the box.
export async function sendHeld(id: string, text: string, how: HeldSend): Promise<boolean> {
  if (sendingHeld.has(id)) return false;
  sendingHeld.add(id);
  try {
    return await sendHeldNow(id, text, how);
  } finally {
    sendingHeld.delete(id);
  }
}

async function sendHeldNow(id: string, text: string, how: HeldSend): Promise<boolean> {
  const t = table();
  if (!t[id]) return false;
  t[id].text = text;
  const check = files.checkForSend(id);
  if (check.kind === "wait") {
    // Sent by itself once the files have settled, if the box still shows.
    await files.whenSettled(id);
    if (!table()[id]) return false;
    if (how.shown()) return sendHeldNow(id, table()[id].text, how);
    how.notice(`Your files are ready. Open ${how.name || "the session"} and send your message.`, false);
    return false;
  }
  if (check.kind === "refused") {
    how.notice(check.text);
    return false;
  }
  let paths = check.paths;
  if (!text.trim() && !paths.length) {
    dropHeld(id);
    return true;
  }
  let sent = files.items(id);
  if (paths.length) {
    files.setItems(
      id,
      sent.map((x) => ({ ...x, state: "loading" as const, error: undefined })),
    );
    how.redraw();
    // Chips the person removes during the upload stay out of the message.
    const all = sent;
    const kept = (i: number) => files.items(id).some((x) => x.path === all[i]?.path);
    try {
      const copied = await remoteAttach(how.host, id, paths);
      if (copied.length !== paths.length) throw new Error("The computer did not take every file.");
      paths = copied.filter((_, i) => kept(i));
      sent = all.filter((_, i) => kept(i));
      // Files attached during the upload stay for the next message.
      files.setItems(
        id,
        files.items(id).filter((x) => !all.some((y) => y.path === x.path)),
      );
    } catch (e) {
      const error = withLead(`Did not reach ${how.host}`, rawErrorText(e));
      files.setItems(
        id,
        files.items(id).map((x) => (all.some((y) => y.path === x.path) ? { ...x, state: "error" as const, retry: true, error } : x)),
      );
      save();
      how.redraw();
      how.notice(`The files did not reach ${how.host}. Your message is still in the box: send it again.`);
      return false;
    }
  } else files.setItems(id, []);
  try {
    await how.submit(messageWithFiles(text, paths), sent.filter((x) => x.image).length);
  } catch (e) {
    files.setItems(id, [...sent, ...files.items(id)]);
    save();
    how.redraw();
    how.notice(withLead("The message was not sent", rawErrorText(e)));
    return false;
  }
  // The box stays while files attached meanwhile wait in it.
  if (files.items(id).length) {
    t[id].text = "";
    save();
  } else dropHeld(id);
  how.redraw();
  return true;
}

// The box's files as the person attaches more, kept for a restart.
export function heldFilesChanged(id: string): void {
  if (Object.hasOwn(table(), id)) save();
}

// The box's text as the person edits it, kept for a restart.
export function noteHeldText(id: string, text: string): void {
  const h = table()[id];
  if (!h || h.text === text) return;
  h.text = text;
  save();
}

export function removeHeldFile(id: string, index: number): void {
  files.removeAt(id, index);
  save();
}
