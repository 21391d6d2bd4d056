// What the Log view holds from the start, before its code loads (it loads
// when the view first opens): the day and mode shown, the day's read, the
// Orchestrator's memory (the navigation's line reads it too) and the
// logbook's hooks.
import { logbookMemory } from "./commands";
import { MemoryCache, dayKey, type Statement } from "./logic";

export type Load = { kind: "loading" } | { kind: "ok"; statements: Statement[]; provenance: string } | { kind: "error"; reason: string };

export const state = {
  mode: "day" as "day" | "round",
  day: "",
  result: null as { day: string; at: number; load: Load } | null,
  loading: null as string | null,
  counter: 0,
};

export const memory = new MemoryCache(logbookMemory);

// The sessions waiting now, and which sessions are open, from the logbook;
// opening a shared task, from the Tasks page.
export const hooks = {
  waiting: (): Statement[] => [],
  isOpen: (_key: string): boolean => false,
  openTask: (_n: number): void => undefined,
};

export function setTaskOpener(fn: (n: number) => void): void {
  hooks.openTask = fn;
}

export function setLiveHooks(h: { waiting: () => Statement[]; isOpen: (key: string) => boolean }): void {
  hooks.waiting = h.waiting;
  hooks.isOpen = h.isOpen;
}

export function today(): string {
  return dayKey(new Date());
}

// Shows today next time the view is drawn, read afresh, in the mode it had.
export function resetToToday(): void {
  state.day = today();
  state.result = null;
}
