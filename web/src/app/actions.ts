// What the frame's buttons, keys and palette share with the features that
// carry them out: the frame calls these, the features fill them in.
import { selectSession, navigate } from "./frame";

export const actions = {
  // The sidebar's "New session" button, Ctrl+T and the palette's entry.
  newSession: (): void => navigate("compose"),
};

// Who opens a session of theirs (the Orchestrator's conversations); the
// frame selects any other.
const openers: Array<(id: string) => boolean> = [];

export function onOpenSession(open: (id: string) => boolean): void {
  openers.push(open);
}

export function openSession(id: string): void {
  if (!openers.some((open) => open(id))) selectSession(id);
}
