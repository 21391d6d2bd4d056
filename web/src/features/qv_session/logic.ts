// The Ondrel card of a session's details, the pure part: how saved
// sessions and packages read, when the card asks again, and the reports.

import type { AnswerOf } from "../../core/ipc";

export type SessionAnswer = AnswerOf<"qv_session">;
export type PackageAnswer = AnswerOf<"qv_handoff">;
export type SavedRow = NonNullable<SessionAnswer["rows"]>[number];
// What a list action answers: always with its rows (and packages).
export type SessionList = SessionAnswer & { rows: SavedRow[]; more: number };
export type PackageList = PackageAnswer & { ledgers: string[] };

export const REMOTE_NOTE =
  "This project runs on a remote computer: its Ondrel sessions and packages are that computer's and are not offered here yet.";
export const ASK_AGAIN_MS = 30_000;

// One line a saved session: its id, the version after a "v", the calls and the task.
export function rowLine(r: SavedRow): string {
  const parts = [r.version === null ? r.id : `${r.id} v${r.version}`];
  if (r.calls !== null) parts.push(`${r.calls} calls`);
  if (r.task) parts.push(r.task);
  return parts.join(" · ");
}

export function savedCount(l: Pick<SessionList, "rows" | "more">): number {
  return l.rows.length + l.more;
}

// At most one call at a time, and not again within 30 s of the last answer.
export function mayAsk(s: { inFlight: boolean; answeredAt: number | null }, now: number): boolean {
  return !s.inFlight && (s.answeredAt === null || now - s.answeredAt >= ASK_AGAIN_MS);
}

// One read of the card (status, list or packages) and its last answer.
export interface Asking<T> {
  inFlight: boolean;
  answeredAt: number | null;
  value: T | null;
  error: string | null;
  again: boolean; // forced while a read was running: read once more after it
}

export function asking<T>(): Asking<T> {
  return { inFlight: false, answeredAt: null, value: null, error: null, again: false };
}

interface AskHooks {
  now: () => number;
  failed: (e: unknown) => string;
  done: () => void;
}

// Reads into `a` when it may ask, or when forced (after a change). A forced
// read while one is running follows it, since the running read may carry the
// state from before the change.
export function fetchInto<T>(a: Asking<T>, call: () => Promise<T>, force: boolean, hooks: AskHooks): void {
  if (a.inFlight) {
    a.again ||= force;
    return;
  }
  if (!force && !mayAsk(a, hooks.now())) return;
  a.inFlight = true;
  call()
    .then(
      (v) => ((a.value = v), (a.error = null)),
      (e) => ((a.error = hooks.failed(e)), (a.value = null)),
    )
    .finally(() => {
      a.inFlight = false;
      a.answeredAt = hooks.now();
      if (a.again) {
        a.again = false;
        fetchInto(a, call, true, hooks);
      }
      hooks.done();
    });
}

export function mergeAllowed(checked: number): boolean {
  return checked >= 2 && checked <= 8;
}

// A tick counts only while its package is in the list read last.
export function listedTicks(checked: ReadonlySet<string>, ledgers: readonly string[]): string[] {
  return ledgers.filter((p) => checked.has(p));
}

export function savedReport(text: string, cwd: string): string {
  return text.trim() || `Ondrel session saved for ${cwd}.`;
}

// A signed or an unsigned transfer bundle, by the export's own lines.
export function exportReport(text: string): string {
  const signed = /^\s*signed_by:\s*(.+?)\s*$/m.exec(text);
  if (signed) return `Exported a signed transfer bundle (signed by ${signed[1]}).`;
  const unsigned = /^\s*WARNING: bundle not signed:\s*(.+?)\s*$/m.exec(text);
  if (unsigned) return `Exported a transfer bundle that is not signed: ${unsigned[1]}`;
  return "Exported the package.";
}

export function createdReport(a: PackageAnswer, what: string): string {
  const path = a.fields?.path;
  return path ? `${what} ${path}` : `${what} a package.`;
}

export function importedReport(a: PackageAnswer): string {
  const n = a.fields?.imported_knowledge;
  return n ? `Imported the bundle: ${n} facts taken in.` : "Imported the bundle.";
}
