// A session's name, changed in place: a double click on its row in the
// sidebar or on its name in the session's head opens a field over the name;
// Enter or leaving the field keeps what was typed, Escape the name it had.
import { requestRender } from "../../app/frame";
import { persist, ws } from "../../app/state";
import { esc } from "../../core/escape";
import { renameTerminal } from "../terminals/view";
import { NAME_MAX, typedName } from "./groups";

// Where a name is being typed: the session and the field's place.
let editing: { id: string; where: "side" | "head"; focus: boolean } | null = null;

export function renaming(where: "side" | "head"): string | null {
  return editing?.where === where ? editing.id : null;
}

export const sessionRenaming = (): boolean => editing !== null;

// The session takes the name, and its conversation keeps it in the lists
// of past conversations.
export function renameSession(id: string, name: string): void {
  const rec = ws.state.sessions.find((x) => x.id === id);
  if (!rec || rec.name === name) return;
  rec.name = name;
  if (typeof rec.claudeSessionId === "string" && rec.claudeSessionId) ws.state.names[rec.claudeSessionId] = name;
  renameTerminal(id, name);
  persist();
  requestRender();
}

export function startRename(id: string, where: "side" | "head"): void {
  if (!ws.state.sessions.some((x) => x.id === id && x.queen !== true)) return;
  editing = { id, where, focus: true };
  requestRender();
}

// Once drawn, the field takes the keys: on the next frame, after what the
// click that opened it focused (the session's terminal).
export function focusNameField(root: HTMLElement): void {
  const e = editing;
  if (!e?.focus) return;
  const field = root.querySelector<HTMLInputElement>(`[data-session-edit="${CSS.escape(e.id)}"]`);
  if (!field) return;
  e.focus = false;
  const inside = root.id;
  requestAnimationFrame(() => {
    // Drawn again meanwhile, it is found afresh.
    const now = field.isConnected
      ? field
      : document.getElementById(inside)?.querySelector<HTMLInputElement>(`[data-session-edit="${CSS.escape(e.id)}"]`);
    if (editing !== e || !now) return;
    now.focus();
    now.select();
  });
}

// The second click of a double click on the same thing (`key`): its row
// may have been drawn again between the two, so the click's count is read,
// not "dblclick"; and only a count of clicks close in time, as a person's
// double click is (some input sources count clicks on one spot however far
// apart they are).
let lastClick = { key: "", at: 0 };
export function secondClick(ev: MouseEvent, key: string): boolean {
  const now = ev.timeStamp;
  const before = lastClick;
  lastClick = { key, at: now };
  return ev.detail === 2 && before.key === key && now - before.at < 800;
}

export function endRename(typed: string | null): void {
  const was = editing;
  if (!was) return;
  editing = null;
  const rec = ws.state.sessions.find((x) => x.id === was.id);
  if (rec && typed !== null) renameSession(was.id, typedName(typed, typeof rec.name === "string" ? rec.name : ""));
  requestRender();
}

export function nameField(id: string, name: string, cls: string): string {
  return `<input class="${cls}" type="text" data-session-edit="${esc(id)}" value="${esc(name)}" aria-label="Session name" maxlength="${NAME_MAX * 2}" spellcheck="false" autocomplete="off">`;
}

// The field's keys and its leaving, for the element that holds it.
export function wireNameField(root: HTMLElement): void {
  root.addEventListener("keydown", (ev) => {
    const field = (ev.target as Element).closest?.<HTMLInputElement>("[data-session-edit]");
    if (!field) return;
    if (ev.key === "Enter") {
      ev.preventDefault();
      endRename(field.value);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      endRename(null);
    }
  });
  root.addEventListener("focusout", (ev) => {
    const field = (ev.target as Element).closest?.<HTMLInputElement>("[data-session-edit]");
    if (field && editing?.id === field.dataset.sessionEdit) endRename(field.value);
  });
}
