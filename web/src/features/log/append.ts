// How features of the interface write to the logbook: one event, never
// failing their caller (a refused event is written to the console).
import type { AnswerOf } from "../../core/ipc";
import { logbookAppend } from "./commands";
import type { LogbookEvent } from "./logic";

export async function appendToLogbook(event: Partial<LogbookEvent> & { kind: string }): Promise<AnswerOf<"logbook_append"> | null> {
  try {
    return await logbookAppend(event);
  } catch (err) {
    console.warn("logbook", err);
    return null;
  }
}
