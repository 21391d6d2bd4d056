// Side conversations, the pure part: ids, when one is offered, which
// conversation a question resumes, and how answers and refusals read.
import type { AnswerOf } from "../../core/ipc";

export type SideAnswer = AnswerOf<"side_ask">;

export type SideErrorKind = "refused" | "failed" | "stopped";
export interface SideError {
  kind: SideErrorKind;
  message: string;
}

export interface SideAskArgs {
  sideId: string;
  turn: number;
  cwd: string;
  resumeSid: string;
  fork: boolean;
  question: string;
}

export const STOPPED = "Stopped before an answer.";
export const EMPTY_FAILURE = "The side conversation failed.";

// "side-" + the time in base 36 + "-" + a counter.
export function newSideId(nowMs: number, counter: number): string {
  return `side-${Math.floor(nowMs).toString(36)}-${counter}`;
}

export interface OfferFacts {
  claude: boolean;
  host: string;
  hasConversation: boolean;
}

// Why a session gets no side conversation, or null when it does.
export function offerRefusal(f: OfferFacts): string | null {
  if (!f.claude) return "Side conversations work with Claude Code sessions.";
  if (f.host && f.host !== "local") return "Side conversations work with sessions on this computer.";
  if (!f.hasConversation) return "This session has no conversation yet: send it a first message.";
  return null;
}

// The first question forks the session's conversation; later ones continue
// the copy that answered.
export function askArgs(o: {
  sideId: string;
  turn: number;
  cwd: string;
  sessionSid: string;
  copy: string | null;
  question: string;
}): SideAskArgs {
  return {
    sideId: o.sideId,
    turn: o.turn,
    cwd: o.cwd,
    resumeSid: o.copy ?? o.sessionSid,
    fork: o.copy === null,
    question: o.question,
  };
}

// What the panel shows for an answer.
export function answerShown(a: SideAnswer): { text: string; error: boolean } {
  if (a.is_error) return { text: a.text || EMPTY_FAILURE, error: true };
  return { text: a.text, error: false };
}

// The copy to resume next: the answer's conversation when it is not the
// session's own.
export function copyAfter(a: SideAnswer, sessionSid: string, previous: string | null): string | null {
  if (a.session_id && a.session_id.toLowerCase() !== sessionSid.toLowerCase()) return a.session_id;
  return previous;
}

// A rejection of side_ask: the JSON text of {kind, message}, or any other
// failure as a failed run.
export function parseSideError(e: unknown): SideError {
  const raw = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  try {
    const v = JSON.parse(raw) as Partial<SideError>;
    if (v && typeof v.message === "string" && (v.kind === "refused" || v.kind === "failed" || v.kind === "stopped")) {
      return { kind: v.kind, message: v.message };
    }
  } catch {
    // Not one of ours: the text as it is.
  }
  return { kind: "failed", message: raw };
}

export function rejectionText(e: SideError): string {
  return e.kind === "stopped" ? STOPPED : e.message || EMPTY_FAILURE;
}
