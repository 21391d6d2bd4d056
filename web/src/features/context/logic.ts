// What the context card says: the fill of a session's context, its cost,
// its receipts, a project's overlays and checkpoints, and which way the
// answers came.
import type { AnswerOf } from "../../core/ipc";

export type Via = "service" | "cli" | null;

// A read as the core answers it, its document (the companion tool's own,
// always an object) read as `T`.
type Read = AnswerOf<"context_session">;
export type LocalRead<T = Record<string, unknown>> = Exclude<Read, { state: "ok" }> | (Extract<Read, { state: "ok" }> & { doc: T });

// Which way a read came; none for a read that did not happen.
export const viaOf = (a: LocalRead | undefined): Via => (a && a.state !== "unsupported" ? a.via : null);

// The name under which a project folder's overlay and checkpoint lists, and
// the ways its actions came, are kept: the folder without its trailing "/"
// characters, so the card (the session's folder as it was stored) and the
// file list's menu find and drop the same entries.
export const folderKey = (folder: string): string => folder.replace(/\/+$/, "") || folder;

export const REMOTE_NOTE =
  "This project runs on a remote computer: its context and checkpoints are that computer's and are not offered here yet.";

type Obj = Record<string, unknown>;
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

// The fill in percent, rounded; null when the document gives neither the
// pressure nor both token counts.
export function fillPercent(doc: Obj): number | null {
  const p = num(doc.pressure);
  if (p != null) return Math.round(p * 100);
  const used = num(doc.used_tokens);
  const win = num(doc.window_tokens);
  if (used != null && win) return Math.round((used / win) * 100);
  return null;
}

// The window a transcript's own count is measured against: only the
// long-context models name theirs.
export function transcriptWindow(model: string | null): number | null {
  return model?.toLowerCase().includes("[1m]") ? 1_000_000 : null;
}

// The figure's label: the fill, the window and the tokens in short form.
export function figureLabel(shown: number, used: number | null, win: number | null): string {
  return `${shown}%${win ? ` of ${shortTokens(win)}` : ""}${used != null ? ` · ${shortTokens(used)} tokens` : ""}`;
}

export function shortTokens(n: number): string {
  if (n >= 1_000_000) return `${+(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${Math.round(n / 1000)}k`;
  return String(n);
}

export function dollars(v: number): string {
  if (v === 0) return "$0.00";
  if (v < 0.01) return "<$0.01";
  return `$${v.toFixed(2)}`;
}

// The "Cost" row's text and title, or null when the answer hides it.
export function costLine(a: LocalRead | undefined): { text: string; title: string } | null {
  if (!a) return { text: "Checking…", title: "" };
  if (a.state !== "ok" || !a.doc) return null;
  const d = a.doc;
  if (d.available === false)
    return {
      text: "Not measured",
      title:
        "The Ondrel proxy saw no request from this session. A Claude subscription login goes to Anthropic directly; with an Anthropic API key the app routes Claude through the proxy.",
    };
  const turns = Array.isArray(d.turns) ? (d.turns as Obj[]) : [];
  const last = turns.length ? num(turns[turns.length - 1]!.cost_usd) : null;
  let text = dollars(num(d.total_usd) ?? 0);
  if (turns.length) text += ` · last turn ${dollars(last ?? 0)}`;
  let title = `${num(d.requests) ?? 0} requests.`;
  if (Array.isArray(d.per_model) && (d.per_model as Obj[]).some((m) => m && m.pricing_estimated === true))
    title += " Some prices are estimated.";
  if (!turns.length) title += " Per turn: Ondrel does not report turns yet.";
  return { text, title };
}

export function priorityName(p: unknown): string {
  const v = num(p);
  if (v == null) return "";
  if (Math.abs(v - 0.9) <= 0.005) return "High";
  if (Math.abs(v - 0.5) <= 0.005) return "Normal";
  if (Math.abs(v - 0.1) <= 0.005) return "Low";
  return v.toFixed(2);
}

export interface Overlay {
  path: string;
  state?: string;
  view?: string;
  priority?: number;
  outdated?: boolean;
  target?: string;
  scope?: string;
  stale?: boolean;
  set_by?: string;
  set_at?: string;
}

// The views Ondrel can give agents of a file, with what each gives.
export const VIEWS: ReadonlyArray<[string, string]> = [
  ["full", "The whole file"],
  ["aggressive", "The whole file, compressed"],
  ["entropy", "The parts that carry the most"],
  ["map", "Its structure"],
  ["signatures", "Its API only"],
  ["diff", "What changed since the last read"],
  ["reference", "A pointer, read on demand"],
];

export const PRIORITIES: ReadonlyArray<[string, number, string]> = [
  ["High", 0.9, "Kept longest when the context fills"],
  ["Normal", 0.5, "Ondrel's own weighing"],
  ["Low", 0.1, "Given up first when the context fills"],
];

export const capitalised = (t: string): string => t.charAt(0).toUpperCase() + t.slice(1);

// The rows of a file's "Controls…" dialog: what Ondrel holds on it now.
export function controlsSummary(o: Overlay | null, when: (at: string) => string = (at) => at): Array<[string, string]> {
  if (!o) return [];
  const rows: Array<[string, string]> = [
    [
      "Reading",
      o.state === "pinned"
        ? "Pinned: always read in full"
        : o.state === "excluded"
          ? "Kept out: agents get its signatures only"
          : "As Ondrel reads it on its own",
    ],
    ["View", o.view ? capitalised(o.view) : "Auto"],
    ["Priority", typeof o.priority === "number" ? priorityName(o.priority) : "Normal"],
  ];
  if (o.outdated) rows.push(["Outdated", "Marked outdated; Ondrel reads it fresh"]);
  if (o.set_at || o.set_by)
    rows.push([
      "Last change",
      [o.set_at ? when(o.set_at) : "", o.set_by ? `by ${o.set_by}` : "", o.scope ? `(${o.scope})` : ""].filter(Boolean).join(" "),
    ]);
  if (o.stale) rows.push(["File", "The file changed since this was set"]);
  return rows;
}

export function overlaySummary(o: Overlay): string {
  const parts: string[] = [];
  if (o.view) parts.push(`view ${o.view}`);
  if (typeof o.priority === "number") parts.push(`priority ${priorityName(o.priority).toLowerCase()}`);
  if (o.outdated) parts.push("outdated");
  return parts.join(" · ");
}

export function overlayGroups(doc: Obj | undefined): { pinned: Overlay[]; excluded: Overlay[]; adjusted: Overlay[] } {
  const all = (Array.isArray(doc?.overlays) ? (doc!.overlays as Overlay[]) : []).filter((o) => o && typeof o.path === "string");
  return {
    pinned: all.filter((o) => o.state === "pinned"),
    excluded: all.filter((o) => o.state === "excluded"),
    adjusted: all.filter((o) => o.state === "none" && (o.view || typeof o.priority === "number" || o.outdated)),
  };
}

// The "Through" row from the ways the card's answers came.
export function throughLine(vias: Via[]): { text: string; title: string } | null {
  const service = vias.includes("service");
  const cli = vias.includes("cli");
  if (!service && !cli) return null;
  return {
    text: service && cli ? "Its service and command line" : service ? "Its service" : "Its command line",
    title: cli
      ? "Some answers came through the ondrel command line: Ondrel's local service does not offer them, or did not answer."
      : "Every answer came through Ondrel's local service.",
  };
}

// A file line's tooltip: the full path, its state, the summary, the scope,
// whether the file changed since, who set it and when.
export function overlayTooltip(o: Overlay, when: (at: string) => string = (at) => at): string {
  const summary = overlaySummary(o);
  return (
    [o.path, o.state === "excluded" ? "kept out" : (o.state ?? ""), summary, o.scope ?? ""].filter((p) => p).join(" · ") +
    (o.stale ? " · changed since it was set" : "") +
    (o.set_by ? ` by ${o.set_by}` : "") +
    (o.set_at ? ` ${when(o.set_at)}` : "")
  );
}

export function checkpointTime(created: unknown): string {
  const d = new Date(typeof created === "string" || typeof created === "number" ? created : NaN);
  if (Number.isNaN(d.getTime())) return String(created ?? "");
  const month = d.toLocaleString("en", { month: "short" });
  const hh = String(d.getHours()).padStart(2, "0");
  const mm = String(d.getMinutes()).padStart(2, "0");
  return `${month} ${d.getDate()}, ${hh}:${mm}`;
}

// A receipt line's tooltip: the session, both chains with their evidence,
// the saved tokens and what was kept out.
export function receiptTooltip(r: Obj): string {
  const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const chain = (name: string, verdict: unknown, evidence: unknown): string => {
    const v = (verdict ?? {}) as Obj;
    const e = (evidence ?? {}) as Obj;
    const parts = [`${name}: ${v.intact === false ? "BROKEN" : "intact"}`];
    const entries = num(e.entries);
    if (entries !== null) parts.push(`${entries} ${entries === 1 ? "entry" : "entries"}`);
    if (typeof e.last_hash === "string" && e.last_hash) parts.push(`last hash ${e.last_hash}`);
    return parts.join(" · ");
  };
  const lines = [
    `Session ${String(r.session_id ?? "")}`,
    chain("Savings ledger", r.ledger, r.ledger_evidence),
    chain("Audit trail", r.audit, r.audit_evidence),
    `${num(r.tokens_saved) ?? 0} of ${num(r.tokens_baseline) ?? 0} tokens saved`,
  ];
  if (r.security && typeof r.security === "object") {
    const kept = Object.values(r.security as Obj).reduce<number>((sum, v) => sum + (num(v) ?? 0), 0);
    lines.push(`${kept} kept out (secrets, blocked commands or paths, injections)`);
  }
  return lines.join("\n");
}
