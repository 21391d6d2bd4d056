// The core's logbook commands: appends, queries, the interface's logbook
// state and the Orchestrator's memory of the logbook. One typed function
// per command.
import { type AnswerOf, command } from "../../core/ipc";
import type { LogbookEvent, LogbookMemory, LogbookQuery, QueryResult } from "./logic";

export function logbookAppend(event: Partial<LogbookEvent> & { kind: string }): Promise<AnswerOf<"logbook_append">> {
  return command("logbook_append", { event });
}

export function logbookQuery(q: LogbookQuery): Promise<QueryResult> {
  return command("logbook_query", { ...q });
}

export function logbookStateLoad(): Promise<Record<string, unknown>> {
  return command("logbook_state_load");
}

export function logbookStateSave(value: Record<string, unknown>): Promise<null> {
  return command("logbook_state_save", { value });
}

export function logbookMemory(force: boolean): Promise<LogbookMemory> {
  return command("logbook_memory", { force });
}

// The auto-take store's text ("" when there is none).
export function autoAnswerLoad(): Promise<string> {
  return command("auto_answer_load");
}

export function autoAnswerSave(text: string): Promise<null> {
  return command("auto_answer_save", { json: text });
}
