// How features of the interface write to the logbook: one event, never
// failing their caller (a refused event is written to the console).
import type { AnswerOf } from "../../core/ipc";
import { logbookAppend } from "./commands";
import type { LogbookEvent } from "./logic";

// Told of every stored event (today's count goes up by one).
let stored: (t: number) => void = () => undefined;
export function onAppended(fn: (t: number) => void): void {
  stored = fn;
}

export async function appendToLogbook(event: Partial<LogbookEvent> & { kind: string }): Promise<AnswerOf<"logbook_append"> | null> {
  try {
    const done = await logbookAppend({ t: Date.now(), ...event });
    stored(done.t);
    return done;
  } catch (err) {
    console.warn("logbook", err);
    return null;
  }
}
