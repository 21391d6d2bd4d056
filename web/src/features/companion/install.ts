// The companion tool's status as the page keeps it, the words of its
// Settings row, and the installation state of the start screen. Plain logic
// with an injected clock and command caller.
import type { ErrorCode } from "../../core/errors";
import type { AnswerOf } from "../../core/ipc";
import { neededAction, olderSentence, parseVersionLine, progressText, type LocalStatus, type NeededAction } from "./tool";

// ------------------------------------------------------------------ status cache

export const RECHECK_MS = 30_000;

function isStatus(v: unknown): v is LocalStatus {
  return !!v && typeof v === "object" && typeof (v as { state?: unknown }).state === "string";
}

// The last local status: an "ok" one is reused until a forced refresh; any
// other is asked again by a drawn button once it is 30 s old. Concurrent
// requests share one call.
export function statusCache(fetch: () => Promise<unknown>, now: () => number) {
  let status: LocalStatus | null = null;
  let at = 0;
  let asked = false;
  let pending: Promise<LocalStatus | null> | null = null;

  const request = (): Promise<LocalStatus | null> => {
    pending ??= fetch()
      .then(
        (v) => {
          status = isStatus(v) ? v : null;
        },
        () => {
          status = null;
        },
      )
      .then(() => {
        at = now();
        asked = true;
        pending = null;
        return status;
      });
    return pending;
  };

  return {
    get status(): LocalStatus | null {
      return status;
    },
    get busy(): boolean {
      return pending !== null;
    },
    get(force = false): Promise<LocalStatus | null> {
      if (!force && status?.state === "ok") return Promise.resolve(status);
      return request();
    },
    // For a button being drawn: whether the status should be asked again now.
    wantsCheck(blocked: boolean): boolean {
      if (pending || blocked) return false;
      if (!asked) return true;
      return status?.state !== "ok" && now() - at > RECHECK_MS;
    },
    action(): NeededAction {
      return neededAction(status);
    },
  };
}

// ------------------------------------------------------------------ version outcome

export type VersionOutcome = { ok: true; line: string } | { ok: false; error: string } | null;

export function sameOutcome(a: VersionOutcome, b: VersionOutcome): boolean {
  if (!a || !b) return a === b;
  return a.ok === b.ok && (a.ok ? a.line === (b as { line: string }).line : a.error === (b as { error: string }).error);
}

export const OFFICIAL_SOURCE = "https://ondrel.dev/source";

export interface OndrelRow {
  text: string;
  badge: string;
  dot: "idle" | "done" | "warn" | "error" | null;
  dim: boolean;
  tip?: string;
  // A source address the row names, and whether it is the official one.
  link?: { href: string; official: boolean; prefix: string };
}

// The row "Ondrel on <computer>" in Settings › Ondrel.
export function ondrelRow(outcome: VersionOutcome, status: LocalStatus | null): OndrelRow {
  if (outcome && !outcome.ok) return { text: outcome.error, badge: "Unreachable", dot: "error", dim: false };
  // The status may answer before the version does.
  const update = neededAction(status) === "update";
  const text = (update ? olderSentence(status?.need) : "") + "Context, agent bus and hooks for every session.";
  if (!outcome) return { text, badge: "Checking…", dot: null, dim: true };
  const v = parseVersionLine(outcome.line);
  if (v.modified)
    return {
      text,
      badge: "Modified copy",
      dot: "warn",
      dim: false,
      tip: "Not built from the official Ondrel source",
      link: { href: OFFICIAL_SOURCE, official: true, prefix: " This copy was not built from the official source; get Ondrel from " },
    };
  const row: OndrelRow = update
    ? { text, badge: v.short, dot: "warn", dim: false, tip: "Older than this app needs" }
    : { text, badge: v.short, dot: "done", dim: false };
  if (v.source) row.link = { href: v.source, official: v.source === OFFICIAL_SOURCE, prefix: " Source: " };
  return row;
}

// The tool tip of the side bar's account row: the error while Ondrel does
// not answer (its badge says the rest), else which Ondrel runs here.
export function accountRowTip(outcome: { ok: true; line: string } | { ok: false; error: string }): string {
  if (!outcome.ok) return outcome.error;
  const v = parseVersionLine(outcome.line);
  return v.modified ? "A modified copy of Ondrel runs on this computer" : `Ondrel ${v.version ?? outcome.line} runs on this computer`;
}

// ------------------------------------------------------------------ refusals

// The toast when a new agent session did not start because Ondrel needs an action.
export function refusalToast(status: LocalStatus, action: "install" | "update"): string {
  if (action === "install")
    return "The agent did not start: Ondrel is not installed on this computer. Install Ondrel to start it, or choose Start without Ondrel.";
  const where = status.path || "the Ondrel on this computer";
  const version = /\d+\.\d+\.\d+/.exec(status.version ?? "")?.[0];
  const why = status.need
    ? `it needs Ondrel ${status.need}${version ? `, and ${where} is ${version}` : ""}`
    : `${where} is older than this app needs`;
  return `The agent did not start: ${why}. Update Ondrel to start it, or choose Start without Ondrel.`;
}

// A background start cannot ask the person.
export function backgroundRefusal(action: "install" | "update"): string {
  return action === "install"
    ? "The agent did not start: Ondrel is not installed on this computer. Install it in Settings › Ondrel, or start an agent yourself and choose Start without Ondrel."
    : "The agent did not start: Ondrel on this computer is older than this app needs. Update it in Settings › Ondrel, or start an agent yourself and choose Start without Ondrel.";
}

// ------------------------------------------------------------------ job answers

export type SetupJobResult = Partial<AnswerOf<"ondrel_local_install">>;

export interface SetupEvent {
  job?: unknown;
  kind?: unknown;
  text?: unknown;
  done?: unknown;
  total?: unknown;
}

// ------------------------------------------------------------------ start screen

export type StartInstall =
  | { phase: "idle" }
  | { phase: "running"; step: string; percent: number | null; firm: boolean }
  | { phase: "done"; note: string }
  | { phase: "failed"; say: string; detail: string; placed: boolean };

export const UNREADABLE =
  "Ondrel seems to be on this computer, but its version could not be read, so nothing was installed over it. Try again in a moment.";

export function startRunning(): StartInstall {
  return { phase: "running", step: "Starting", percent: null, firm: false };
}

// One "remote-setup" event of the running job.
export function startOnEvent(s: StartInstall, p: SetupEvent): StartInstall {
  if (s.phase !== "running") return s;
  if (p.kind === "progress") {
    const pr = progressText(Number(p.done), Number(p.total));
    return pr ? { ...s, percent: pr.percent, step: pr.label } : s;
  }
  if (p.kind === "step" && typeof p.text === "string" && p.text) return { ...s, step: p.text };
  if (p.kind === "firm") return { ...s, firm: true };
  return s;
}

export function startOnAnswer(r: SetupJobResult | null | undefined): StartInstall {
  if (r?.ok) return { phase: "done", note: String(r.say ?? "").replace(/^Ondrel is installed\.\s*/, "") };
  const say = String(r?.say ?? "").trim();
  // The core keeps the marks by name ({"path": "/home/…/ondrel"}); a list of
  // names is taken too.
  const marks = r?.marks;
  const placed = Array.isArray(marks) ? marks.includes("path") : !!marks && typeof marks === "object" && "path" in marks;
  return { phase: "failed", say: say || "It did not finish.", detail: String(r?.detail ?? ""), placed };
}

// A rejected call: after Stop, a cancelled job goes back to idle.
export function startOnRejected(stopped: boolean, code: ErrorCode | "", raw: string, shown: string): StartInstall {
  if (stopped && code === "cancelled") return { phase: "idle" };
  return { phase: "failed", say: shown, detail: raw, placed: false };
}

// The automatic first start: only a status that says "missing" installs.
export function autoStartVerdict(status: LocalStatus | null): "install" | "skip" | { failed: StartInstall } {
  if (status?.state === "unknown")
    return { failed: { phase: "failed", say: UNREADABLE, detail: String(status.reason ?? ""), placed: false } };
  return status?.state === "missing" ? "install" : "skip";
}
