// The "Costs" rows from the core's model spend answer: today, the last seven
// recorded days, all time and the costliest models.
import type { AnswerOf } from "../../core/ipc";

export type SpendOut = AnswerOf<"access_costs">;
export type ModelSpend = SpendOut["per_model"][number];

export const NOTHING_MEASURED =
  "Nothing measured yet. Spend shows once model calls go through the Ondrel proxy. A Claude subscription login goes to Anthropic directly; with an Anthropic API key the app routes Claude through the proxy.";

export const COSTS_NOTE =
  "Every model call through the Ondrel proxy, at list price. Subscription calls count too, though they aren't billed per token. Per session and per project: unknown until Ondrel on this computer records them.";

// The local calendar date as "YYYY-MM-DD".
export function localDate(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

// "$12.30" below 100 dollars, "$1,234" from 100 on.
export function money(usd: number): string {
  if (usd >= 100) return "$" + Math.round(usd).toLocaleString("en-US");
  return "$" + usd.toFixed(2);
}

export interface CostRow {
  title: string;
  sub?: string;
  value: string;
  child?: boolean;
}

export function costRows(s: SpendOut, today: string): CostRow[] {
  const first = s.days[0]?.date;
  const todayUsd = s.days.find((d) => d.date === today)?.usd ?? 0;
  const week = s.days.slice(-7).reduce((sum, d) => sum + (d.usd ?? 0), 0);
  const rows: CostRow[] = [
    { title: "Today", sub: first === today ? "Since Ondrel started counting today." : undefined, value: money(todayUsd) },
    { title: "Last 7 days", sub: first ? `Counted by Ondrel since ${first}.` : undefined, value: money(week) },
    { title: "All time", sub: "Since the proxy started measuring.", value: money(s.total_usd ?? 0) },
  ];
  for (const m of s.per_model.slice(0, 5)) {
    let sub = `${m.requests.toLocaleString("en-US")} requests`;
    if ((m.measured_cost_usd ?? 0) > 0) sub += ` · ${money(m.measured_cost_usd!)} billed by the provider`;
    if (m.pricing_estimated) sub += " · estimated price";
    rows.push({ title: m.model, sub, value: money(m.cost_usd ?? 0), child: true });
  }
  return rows;
}
