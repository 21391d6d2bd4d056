// Settings › Ondrel › "Savings" and "Receipts", the pure side: the rows of
// today's savings, of the savings and spend report, of the two chain checks
// and of the receipts export, and the states that decide when to ask.
import type { AnswerOf } from "../../core/ipc";
import { localDate, shortCount, thousands, type CardRow } from "../support/savings-logic";

// ------------------------------------------------------------------ answers

export type DaySavings = AnswerOf<"ondrel_today">;

// The tool's own entries per day and per project, read as objects (any
// other entry reads as an empty one).
type Entry = Record<string, unknown>;
const entry = (v: unknown): Entry => (typeof v === "object" && v !== null ? (v as Entry) : {});

export type EvidenceReport = AnswerOf<"qv_report">;

export type VerifyAnswer = AnswerOf<"qv_verify">;
export type ChainVerdict = NonNullable<VerifyAnswer["audit"]>;

export type ExportAnswer = AnswerOf<"qv_export">;

const ASKING = "Asking Ondrel on this computer.";

const money = (n: number) => `$${n.toFixed(2)}`;
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const plural = (n: number, one: string, many: string) => `${thousands(n)} ${n === 1 ? one : many}`;

// The last part of a path ("/a/b/" gives "b").
export function lastSegment(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

// ------------------------------------------------------------------ today

// The day's short form: from a million, millions with one decimal (none
// from ten million) and "M"; from a thousand, thousands likewise and "K".
export function dayCount(n: number): string {
  for (const [size, unit] of [
    [1e6, "M"],
    [1e3, "K"],
  ] as const) {
    if (n < size) continue;
    const v = n / size;
    return (v < 10 ? v.toFixed(1) : String(Math.round(v))) + unit;
  }
  return String(Math.trunc(n));
}

export function todayRows(a: DaySavings | null): CardRow[] {
  const title = "Saved today";
  const equals = (sub: string, value: string, dim = false): CardRow => ({
    id: "ev-today-usd",
    title: "Equals",
    sub,
    value,
    ...(dim ? { dim } : {}),
  });
  const noPrice = equals("Ondrel gave no price for today.", "—", true);
  if (!a) return [{ id: "ev-today", title, sub: ASKING, value: "Loading…", dim: true }, noPrice];
  if (!a.ok) return [{ id: "ev-today", title, sub: a.error || "Ondrel did not answer.", value: "Unknown", dim: true }, noPrice];
  const calls = a.commands && a.commands > 0 ? `, over ${thousands(a.commands)} calls` : "";
  let value = "Unknown";
  if (isNum(a.saved)) {
    value = dayCount(a.saved);
    if (isNum(a.input) && a.input > 0) value += ` · ${Math.round((a.saved / a.input) * 100)}% of ${dayCount(a.input)}`;
  }
  const saved: CardRow = {
    id: "ev-today",
    title,
    sub: `Tokens Ondrel kept out of every session's context on this computer today${calls}.`,
    value,
    tip: isNum(a.saved) ? `${thousands(a.saved)} tokens` : undefined,
    ...(isNum(a.saved) ? {} : { dim: true }),
  };
  if (a.usd !== null) return [saved, equals("Priced by Ondrel's own daily document.", a.usd)];
  if (a.source === "stats") return [saved, equals("Update to Ondrel 3.12.6 or newer to price the day here.", "—", true)];
  return [saved, noPrice];
}

// ------------------------------------------------------------------ report

function totalRow(r: EvidenceReport): CardRow {
  const t = r.totals;
  const base = { id: "ev-total", title: "Saved in total" };
  if (!t) return { ...base, sub: "Ondrel gave no gain document.", value: "—" };
  if (!t.tokens_saved)
    return {
      ...base,
      sub: "Nothing saved yet. Ondrel saves when an agent reads files or runs commands through its tools; a turn that read nothing through Ondrel saves nothing.",
      value: "0",
    };
  let sub = "Tokens Ondrel kept out of agents' contexts on this computer";
  if (isNum(t.commands)) sub += `, over ${plural(t.commands, "call", "calls")}`;
  if (isNum(t.rate_pct)) sub += `: ${Math.round(t.rate_pct)}% of the input tokens`;
  sub += ".";
  if (isNum(t.avoided_usd) && t.avoided_usd > 0) sub += ` Worth ${money(t.avoided_usd)}.`;
  if (isNum(t.avoided_usd) && t.avoided_usd < 0) sub += " Overhead so far exceeds the savings.";
  return { ...base, sub, value: shortCount(t.tokens_saved), tip: `${thousands(t.tokens_saved)} tokens` };
}

function costRow(r: EvidenceReport): CardRow {
  const s = r.spend;
  const base = { id: "ev-cost", title: "Model cost" };
  if (!s) return { ...base, sub: "Ondrel gave no spend document.", value: "—" };
  if (!s.available)
    return { ...base, sub: "Ondrel measures model cost in its proxy, and no agent on this computer has gone through it yet.", value: "—" };
  const top = s.per_model.slice(0, 3).map((m) => `${m.model} ${money(m.cost_usd)}${m.estimated ? " (estimated)" : ""}`);
  return {
    ...base,
    sub: `Measured by the Ondrel proxy.${top.length ? ` ${top.join(", ")}.` : ""}`,
    value: isNum(s.total_usd) ? money(s.total_usd) : "—",
  };
}

function dayLine(d: Entry): string {
  const date = typeof d["date"] === "string" ? d["date"] : "?";
  const saved = isNum(d["tokens_saved"]) ? shortCount(d["tokens_saved"]) : "0";
  const calls = isNum(d["commands"]) ? `, ${plural(d["commands"], "call", "calls")}` : "";
  const usd = isNum(d["saved_usd"]) ? `, ${money(d["saved_usd"])}` : "";
  return `${date}: ${saved} saved${calls}${usd}`;
}

function daysRow(r: EvidenceReport): CardRow {
  const base = { id: "ev-days", title: "By day" };
  if (!r.daily) return { ...base, sub: "Update Ondrel to see the savings of each day." };
  if (!r.daily.length)
    return {
      ...base,
      sub: r.totals?.tokens_saved ? `Nothing saved in the last ${plural(r.days, "day", "days")}.` : "Nothing saved on any day yet.",
    };
  const lines = r.daily
    .slice(-7)
    .reverse()
    .map((d) => dayLine(entry(d)));
  return { ...base, sub: "", lines };
}

const text = (e: Entry | undefined, key: string) => (typeof e?.[key] === "string" && e[key] !== "" ? (e[key] as string) : null);

// A project's cost in the spend by project, matched on its root, name or key.
function projectCost(p: Entry, spend: readonly unknown[] | null): number | null {
  for (const s of (spend ?? []).map(entry)) {
    const same = ["project_root", "project", "project_key"].some((k) => text(p, k) !== null && text(p, k) === text(s, k));
    if (!same) continue;
    const cost = s["cost_usd"] ?? s["total_usd"];
    return isNum(cost) ? cost : null;
  }
  return null;
}

function projectsRow(r: EvidenceReport): CardRow {
  const base = { id: "ev-projects", title: "By project" };
  const lines = (r.projects ?? []).slice(0, 6).map((v) => {
    const p = entry(v);
    const root = text(p, "project_root");
    const name = root ? lastSegment(root) : "A folder this computer no longer has";
    const saved = isNum(p["tokens_saved"]) ? shortCount(p["tokens_saved"]) : "0";
    const cost = projectCost(p, r.spend_projects);
    return `${name}: ${saved} saved${cost !== null ? `, ${money(cost)} spent` : ""}`;
  });
  return { ...base, sub: "", lines };
}

export type ReportShown = { report: EvidenceReport } | { error: string } | null;

export function reportRows(shown: ReportShown): CardRow[] {
  if (!shown) return [{ id: "ev-total", title: "Saved in total", sub: ASKING }];
  if ("error" in shown) return [{ id: "ev-total", title: "Saved in total", sub: shown.error }];
  const r = shown.report;
  return [
    totalRow(r),
    costRow(r),
    daysRow(r),
    projectsRow(r),
    { id: "ev-agents", title: "By agent", sub: "Ondrel does not report savings per agent." },
  ];
}

// ------------------------------------------------------------------ receipts

// "just now", "5 minutes ago", "2 hours ago".
export function agoText(at: number, now: number): string {
  const minutes = Math.floor(Math.max(0, now - at) / 60_000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${plural(minutes, "minute", "minutes")} ago`;
  const hours = Math.floor(minutes / 60);
  return `${plural(hours, "hour", "hours")} ago`;
}

export function verdictRow(id: string, title: string, v: ChainVerdict | null, at: number, now: number): CardRow {
  const when = ` Checked ${agoText(at, now)}.`;
  const count = isNum(v?.entries) ? ` ${plural(v.entries, "entry", "entries")}.` : "";
  if (v?.valid === true && v.entries === 0)
    return {
      id,
      title,
      sub: `Nothing recorded yet: Ondrel writes here once an agent reads files or runs commands through its tools.${when}`,
      value: "Intact",
    };
  if (v?.valid === true) return { id, title, sub: `${count.trim()}${when}`.trim(), value: "Intact" };
  if (v?.valid === false) {
    const where =
      v.first_invalid_at !== null && v.first_invalid_at !== undefined
        ? ` at entry ${String(typeof v.first_invalid_at === "object" ? JSON.stringify(v.first_invalid_at) : v.first_invalid_at)}`
        : "";
    return {
      id,
      title,
      sub: `The chain is broken${where}: an entry was changed or removed after it was written.${count}${when}`,
      value: "Chain broken",
    };
  }
  if (v?.present === false) return { id, title, sub: `Nothing recorded yet.${when}` };
  return { id, title, sub: `Ondrel could not say.${when}` };
}

export function receiptsRows(v: VerifyAnswer | null, now: number): CardRow[] {
  let sub = "Checks that no entry of the audit trail or the savings ledger on this computer was changed.";
  if (v?.error) sub += ` ${v.error}`;
  else if (v?.via === "value") sub += " Checked with ondrel value: this Ondrel has no verify document yet.";
  else if (v) sub += " Checked with ondrel audit verify and savings verify.";
  const rows: CardRow[] = [{ id: "ev-receipts", title: "Receipts", sub }];
  if (v)
    rows.push(verdictRow("ev-audit", "Audit trail", v.audit, v.at, now), verdictRow("ev-ledger", "Savings ledger", v.ledger, v.at, now));
  return rows;
}

// The notice after a check.
export function verifyNotice(result: { answer: VerifyAnswer } | { error: string }): { text: string; error: boolean } {
  if ("error" in result) return { text: `Could not verify: ${result.error}`, error: true };
  const a = result.answer;
  if (a.error) return { text: a.error, error: true };
  if (a.audit?.valid === false || a.ledger?.valid === false) return { text: "Checked: a chain is broken. See Receipts.", error: true };
  return { text: "Checked: both chains are intact.", error: false };
}

// "ondrel-evidence-" and the local time, for example ondrel-evidence-2026-03-07-091502.
export function exportFolderName(d: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `ondrel-evidence-${localDate(d)}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}

export function writtenRow(a: ExportAnswer): CardRow {
  const files = a.files
    ? `${plural(a.files.length, "file", "files")}, each with its SHA-256.`
    : "This Ondrel names only the folder; a newer one lists each file with its SHA-256.";
  return { id: "ev-written", title: "Written to", sub: `${a.output}. ${files}`, value: lastSegment(a.output) };
}

export function exportNotice(result: { answer: ExportAnswer } | { error: string }): { text: string; error: boolean } {
  if ("error" in result) return { text: `The receipts were not written: ${result.error}`, error: true };
  return { text: `Receipts written to ${lastSegment(result.answer.output)}.`, error: false };
}

// ------------------------------------------------------------------ states

const MINUTE = 60_000;

export interface AskPorts<T> {
  ask: () => Promise<T>;
  now: () => number;
  changed: () => void;
  errorText: (e: unknown) => string;
}

// Today's savings: asked when there is no answer, the date changed or the
// answer is a minute old; one call at a time.
export function createTodayState(ports: {
  ask: (date: string) => Promise<DaySavings>;
  now: () => Date;
  changed: () => void;
  errorText: (e: unknown) => string;
}) {
  const state = { answer: null as DaySavings | null, date: "", at: 0, asking: false };
  function drawn(): void {
    const now = ports.now();
    const date = localDate(now);
    if (state.asking || (state.answer && state.date === date && now.getTime() - state.at < MINUTE)) return;
    state.asking = true;
    // While a call is out the row says it is asking, not an older figure.
    state.answer = null;
    ports
      .ask(date)
      .then(
        (a) => a,
        (e: unknown): DaySavings => ({
          ok: false,
          error: ports.errorText(e),
          date,
          input: null,
          saved: null,
          commands: null,
          usd: null,
          source: null,
        }),
      )
      .then((a) => {
        state.asking = false;
        state.answer = a;
        state.date = date;
        state.at = ports.now().getTime();
        ports.changed();
      });
  }
  return { state, drawn };
}

// The report: asked on each draw, at most once a minute (the time is
// forgotten when the companion tool's instance changes); one call at a time.
export function createReportState(ports: AskPorts<EvidenceReport> & { instance: () => string }) {
  const state = { shown: null as ReportShown, at: 0, instance: "", asking: false };
  function drawn(): void {
    const instance = ports.instance();
    if (instance !== state.instance) {
      state.instance = instance;
      state.at = 0;
    }
    if (state.asking || (state.at && ports.now() - state.at < MINUTE)) return;
    state.asking = true;
    ports
      .ask()
      .then(
        (report): ReportShown => ({ report }),
        (e: unknown): ReportShown => ({ error: ports.errorText(e) }),
      )
      .then((shown) => {
        state.asking = false;
        state.shown = shown;
        state.at = ports.now();
        ports.changed();
      });
  }
  function stale(): void {
    state.at = 0;
  }
  return { state, drawn, stale };
}
