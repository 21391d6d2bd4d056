// The crash-report status the interface asked for at its start, kept for
// the error reporter and Settings › Help & privacy; replaced when the person
// changes the choice.
import type { AnswerOf } from "./ipc";

export type CrashStatus = AnswerOf<"crash_reports_status">;

const kept = { answer: null as CrashStatus | null };
const watchers: Array<() => void> = [];

export function crashStatus(): CrashStatus | null {
  return kept.answer;
}

export function keepCrashStatus(answer: CrashStatus | null): void {
  kept.answer = answer;
  for (const w of watchers) w();
}

export function onCrashStatus(fn: () => void): void {
  watchers.push(fn);
}
