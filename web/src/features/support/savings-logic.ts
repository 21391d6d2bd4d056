// The "Monthly report" card, the pure side: the month list, shortened
// counts, the card's rows from the last answer, and the card's state (the
// chosen month, the last answer, one call at a time, answers for a month no
// longer chosen dropped).

import type { AnswerOf } from "../../core/ipc";

export type SavingsAnswer = AnswerOf<"savings_month">;

const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

export function monthKey(d: Date): string {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}`;
}

export function localDate(d: Date): string {
  return `${monthKey(d)}-${String(d.getDate()).padStart(2, "0")}`;
}

// "2025-05" as "May 2025"; another text as it is.
export function monthLabel(month: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(month);
  const name = m ? MONTHS[Number(m[2]) - 1] : undefined;
  return m && name ? `${name} ${m[1]}` : month;
}

// The current local month and the five before it.
export function monthChoices(now: Date): Array<{ value: string; label: string }> {
  const out = [];
  for (let i = 0; i < 6; i++) {
    const key = monthKey(new Date(now.getFullYear(), now.getMonth() - i, 1));
    out.push({ value: key, label: monthLabel(key) });
  }
  return out;
}

export function thousands(n: number): string {
  return Math.trunc(n)
    .toString()
    .replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// From 1000 up as k, M or B: one decimal below ten of the unit, none above.
export function shortCount(n: number): string {
  const units: Array<[number, string]> = [
    [1e9, "B"],
    [1e6, "M"],
    [1e3, "k"],
  ];
  for (const [size, unit] of units) {
    if (n < size) continue;
    const v = n / size;
    return (v < 10 ? v.toFixed(1) : String(Math.round(v))) + unit;
  }
  return String(Math.trunc(n));
}

// The answer of the interface's own making for a rejected call.
export function failedAnswer(month: string, error: string): SavingsAnswer {
  return {
    ok: false,
    error,
    month,
    source: null,
    days: [],
    input: 0,
    saved: 0,
    commands: 0,
    usd: null,
    digest: "",
    signature: null,
    verified: null,
  };
}

export interface CardRow {
  id: string;
  title: string;
  sub: string;
  value?: string;
  dim?: boolean; // the value is drawn dimmed
  tip?: string;
  lines?: string[]; // a short list below the row's text
}

export function signatureSentence(a: SavingsAnswer): string {
  const s = a.signature;
  if (s && a.verified?.valid === true)
    return `Signed and checked by Ondrel on this computer (${s.alg}, key ${s.key_id}). Anyone can check the figures are unchanged with ondrel report verify; compare the key with this computer's to confirm who signed.`;
  if (s) return `Signed by Ondrel on this computer (${s.alg}, key ${s.key_id}). This Ondrel cannot check signatures.`;
  if (a.verified && !a.verified.valid)
    return `Unsigned: Ondrel signed this report, but its own check failed (${a.verified.reason ?? "no reason given"}). The export carries a SHA-256 digest of its figures.`;
  return "Unsigned: this Ondrel cannot sign reports yet. The export carries a SHA-256 digest of its figures.";
}

// The rows below "Month" for the chosen month's answer (none: still asking).
export function savingsRows(a: SavingsAnswer | null, month: string): CardRow[] {
  const name = monthLabel(month);
  if (!a) return [{ id: "sv-saved", title: "Saved", sub: "Asking Ondrel on this computer.", value: "Loading…" }];
  if (!a.ok) return [{ id: "sv-saved", title: "Saved", sub: a.error || "Ondrel did not answer.", value: "Unknown" }];
  const exportRow: CardRow = {
    id: "sv-export-row",
    title: "Export",
    sub: `${signatureSentence(a)} JSON and CSV go to your Downloads folder.`,
  };
  if (!a.days.length || a.saved === 0)
    return [
      {
        id: "sv-saved",
        title: "Nothing saved yet",
        sub: `Ondrel recorded no savings in ${name}. Each session that reads through Ondrel adds to this report.`,
        value: "0",
      },
      exportRow,
    ];
  const calls = a.commands ? `, over ${thousands(a.commands)} calls` : "";
  const share = a.input ? ` · ${Math.round((a.saved / a.input) * 100)}% of ${shortCount(a.input)}` : "";
  const best = a.days.reduce((b, d) => (d.saved > b.saved ? d : b), a.days[0]!);
  const n = a.days.length;
  return [
    {
      id: "sv-saved",
      title: `Saved in ${name}`,
      sub: `Tokens Ondrel kept out of every session's context on this computer${calls}.`,
      value: shortCount(a.saved) + share,
      tip: `${a.saved} tokens`,
    },
    typeof a.usd === "number"
      ? { id: "sv-usd", title: "Equals", sub: "Priced by Ondrel's own daily figures.", value: `$${a.usd.toFixed(2)}` }
      : { id: "sv-usd", title: "Equals", sub: "This Ondrel gives no price for these days.", value: "—" },
    {
      id: "sv-days",
      title: "Days",
      sub: `${n} ${n === 1 ? "day" : "days"} with figures. Best: ${best.date}, ${shortCount(best.saved)} saved.`,
    },
    exportRow,
  ];
}

// The account page's "Plans" row: the running month's savings, only from
// an answer for that month that saved something.
export function plansSavedRow(a: SavingsAnswer | null, currentMonth: string): CardRow | null {
  if (!a || !a.ok || a.month !== currentMonth || !(a.saved > 0)) return null;
  const priced = typeof a.usd === "number" && a.usd > 0;
  return {
    id: "plans-saved",
    title: `Saved in ${monthLabel(currentMonth)}`,
    sub: `Measured by Ondrel on this computer: tokens it kept out of your sessions' context${priced ? ", and what they would have cost" : ""}.`,
    value: `${shortCount(a.saved)} tokens${priced ? ` · $${a.usd!.toFixed(2)}` : ""}`,
  };
}

// The toast after an export: the file name, or why it failed.
export function exportToast(result: { path: string } | { error: string }): { text: string; error: boolean } {
  if ("path" in result) return { text: `Report saved: ${result.path.split("/").pop() ?? result.path}`, error: false };
  return { text: `Could not export. ${result.error}`, error: true };
}

export interface SavingsPorts {
  ask: (month: string, today: string) => Promise<SavingsAnswer>;
  now: () => Date;
  changed: () => void;
  errorText: (e: unknown) => string;
}

// The card's state: the chosen month and its answer; at most one call runs.
export function createSavingsCard(ports: SavingsPorts) {
  const state = {
    month: monthKey(ports.now()),
    answer: null as SavingsAnswer | null,
    asking: false,
    exporting: false,
  };
  // Asks when no call runs and the last answer is not for the chosen month.
  function drawn(): void {
    if (state.asking || state.answer?.month === state.month) return;
    const month = state.month;
    state.asking = true;
    ports
      .ask(month, localDate(ports.now()))
      .then(
        (a) => a,
        (e: unknown) => failedAnswer(month, ports.errorText(e)),
      )
      .then((a) => {
        state.asking = false;
        if (month === state.month) state.answer = a.month === month ? a : { ...a, month };
        ports.changed();
      });
  }
  function choose(month: string): void {
    if (month === state.month) return;
    state.month = month;
    state.answer = null;
    ports.changed();
  }
  // The answer shown: only one for the chosen month.
  function shown(): SavingsAnswer | null {
    return state.answer?.month === state.month ? state.answer : null;
  }
  return { state, drawn, choose, shown };
}
