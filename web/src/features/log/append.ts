// How features of the interface write to the logbook: one event, never
// failing their caller (a refused event is written to the console).
import { logbookAppend } from "./commands";
import type { LogbookEvent } from "./logic";

export async function appendToLogbook(event: Partial<LogbookEvent> & { kind: string }): Promise<LogbookEvent | null> {
  try {
    return await logbookAppend(event);
  } catch (err) {
    console.warn("logbook", err);
    return null;
  }
}
