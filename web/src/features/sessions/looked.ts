// Whether the person has looked at a session's finished turn: the session
// has been on screen (the window focused, the session view shown, that
// session selected) since its turn ended.
import { nav } from "../../app/frame";
import { waitsToBeSeen } from "./logic";

const finishedAt = new Map<string, number>();
const lookedAt = new Map<string, number>();

export function onScreen(id: string): boolean {
  return document.hasFocus() && nav.view === "session" && nav.selected === id;
}

// A session's new state: a turn that ends on screen is seen as it ends.
export function noteSessionState(id: string, state: string): void {
  if (state === "done") finishedAt.set(id, Date.now());
  if (onScreen(id)) lookedAt.set(id, Date.now());
}

// The session on screen now, if any, is looked at.
export function noteLook(): void {
  if (nav.selected && onScreen(nav.selected)) lookedAt.set(nav.selected, Date.now());
}

export function finishedUnseen(id: string): boolean {
  return !onScreen(id) && waitsToBeSeen(finishedAt.get(id), lookedAt.get(id));
}
