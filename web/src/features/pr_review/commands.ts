// The Review view's commands: who is signed in on a project's forge, one
// request in detail, verdicts, the reviewed merge and self-check shots; and
// the pipelines poll while no watcher feeds the list.
import { type AnswerOf, invokeOptional, command } from "../../core/ipc";
import type { PollState } from "./logic";

export interface Place {
  cwd: string;
  host: string | null;
}

// The failed form every review answer has.
export type Failure = Extract<AnswerOf<"pr_review_me">, { ok: false }>;

function placeArgs(p: Place): { cwd: string; host?: string } {
  return p.host ? { cwd: p.cwd, host: p.host } : { cwd: p.cwd };
}

// A rejected call answers as a failure with the error's text.
async function settled<T>(call: Promise<T>): Promise<T | Failure> {
  try {
    return await call;
  } catch (e) {
    return { ok: false, reason: e instanceof Error ? e.message : String(e) };
  }
}

export const reviewMe = (p: Place) => settled(command("pr_review_me", placeArgs(p)));

export const reviewDetail = (p: Place, number: number) => settled(command("pr_review_detail", { ...placeArgs(p), number }));

export const reviewVerdict = (p: Place, number: number, sha: string, accept: boolean, reason: string | null) =>
  settled(command("pr_review_verdict", { ...placeArgs(p), number, sha, accept, reason }));

export const reviewMerge = (p: Place, number: number, sha: string) => settled(command("pr_review_merge", { ...placeArgs(p), number, sha }));

export const reviewUpload = (p: Place, secret: string, file: string) =>
  settled(command("pr_review_upload", { ...placeArgs(p), secret, file }));

// One pass of the pipelines poll without automatic merging; none when this
// build has no poll.
export async function pollOnce(p: Place): Promise<PollState | null> {
  try {
    const r = await invokeOptional<AnswerOf<"pipelines_poll">>("pipelines_poll", { ...placeArgs(p), auto: false });
    if (!r) return null;
    const at = Date.now();
    const v = r.value;
    if (!v.ok)
      return {
        ok: false,
        mrs: [],
        at,
        reason: v.reason,
      };
    const merged = new Set(v.merged.map((m) => m.number));
    return {
      ok: true,
      mrs: v.mrs.filter((m) => !merged.has(m.number)),
      at,
      complete: v.complete,
      listed: v.listed,
    };
  } catch (e) {
    return { ok: false, mrs: [], at: Date.now(), reason: e instanceof Error ? e.message : String(e) };
  }
}
