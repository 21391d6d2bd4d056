// The Orchestrator's settings as the person chooses them: the choices of
// each control and what a stored value shows as. Pure of the page.

export const BATCH_MINUTES = [1, 2, 5, 10, 15, 20, 30];
export const COMPACT_AT = [0, 100000, 150000, 200000, 300000, 400000];
export const TICK_MINUTES = [5, 10, 15, 20, 30, 45, 60, 120, 240];
export const WORKING_SESSIONS = [2, 4, 6, 8, 10, 12, 16, 20, 24, 32];

export function everyText(minutes: number): string {
  return minutes >= 60 && minutes % 60 === 0 ? `Every ${minutes / 60} h` : `Every ${minutes} min`;
}

export function compactText(tokens: number): string {
  return tokens === 0 ? "Never" : `Above ${tokens / 1000}k tokens`;
}

// The pacemaker's minutes between checks and its working sessions as the
// stored record gives them, rounded into their bounds.
export function pacemakerChoice(record: unknown): { tickMin: number; total: number; allOn: boolean } {
  const r = (record && typeof record === "object" ? record : {}) as Record<string, unknown>;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? Math.round(v) : null);
  const tick = num(r.tickMin);
  const total = num(r.total);
  return {
    tickMin: tick === null ? 20 : Math.min(240, Math.max(5, tick)),
    total: total === null ? 8 : Math.min(64, Math.max(1, total)),
    allOn: r.allOn === true,
  };
}

// A choice list that also holds the stored value when it is none of the
// offered ones, so the control shows what is in force.
export function withCurrent(choices: readonly number[], current: number): number[] {
  return choices.includes(current) ? [...choices] : [...choices, current].sort((a, b) => a - b);
}
