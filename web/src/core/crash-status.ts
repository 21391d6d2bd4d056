// The crash-report status the interface asked for at its start, kept for
// the error reporter and Settings › Help & privacy; replaced when the person
// changes the choice.

export interface CrashStatus {
  enabled: boolean;
  endpoint: string | null;
  destination: string | null;
  reconfirm: boolean;
  release_build: boolean;
  decided_at: string | null;
  sent: number;
  support: string;
}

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
