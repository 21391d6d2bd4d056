// The Review view's commands: who is signed in on a project's forge, one
// request in detail, verdicts, the reviewed merge and self-check shots; and
// the pipelines poll while no watcher feeds the list.
import { invoke, invokeOptional } from "../../core/ipc";
import type { Detail, PollState } from "./logic";

export interface Place {
  cwd: string;
  host: string | null;
}

export type Failure = { ok: false; reason: string };

function args(p: Place, rest: Record<string, unknown> = {}): Record<string, unknown> {
  return { cwd: p.cwd, ...(p.host ? { host: p.host } : {}), ...rest };
}

// A rejected call answers as a failure with the error's text.
async function answer<T>(cmd: string, a: Record<string, unknown>): Promise<T | Failure> {
  try {
    return await invoke<T | Failure>(cmd, a);
  } catch (e) {
    return { ok: false, reason: e instanceof Error ? e.message : String(e) };
  }
}

export const reviewMe = (p: Place) => answer<{ ok: true; me: string }>("pr_review_me", args(p));

export const reviewDetail = (p: Place, number: number) => answer<Detail>("pr_review_detail", args(p, { number }));

export const reviewVerdict = (p: Place, number: number, sha: string, accept: boolean, reason: string | null) =>
  answer<{ ok: true }>("pr_review_verdict", args(p, { number, sha, accept, reason }));

export const reviewMerge = (p: Place, number: number, sha: string) => answer<{ ok: true }>("pr_review_merge", args(p, { number, sha }));

export const reviewUpload = (p: Place, secret: string, file: string) =>
  answer<{ ok: true; png: string }>("pr_review_upload", args(p, { secret, file }));

// One pass of the pipelines poll without automatic merging; none when this
// build has no poll.
export async function pollOnce(p: Place): Promise<PollState | null> {
  try {
    const r = await invokeOptional<Record<string, unknown>>("pipelines_poll", args(p, { auto: false }));
    if (!r) return null;
    const at = Date.now();
    const v = r.value;
    if (v.ok !== true) return { ok: false, mrs: [], at, reason: typeof v.reason === "string" ? v.reason : "The poll failed." };
    const merged = new Set(((v.merged as Array<{ number?: number }>) ?? []).map((m) => m.number));
    return {
      ok: true,
      mrs: ((v.mrs as PollState["mrs"]) ?? []).filter((m) => !merged.has(m.number)),
      at,
      complete: v.complete === true,
      listed: typeof v.listed === "number" ? v.listed : null,
    };
  } catch (e) {
    return { ok: false, mrs: [], at: Date.now(), reason: e instanceof Error ? e.message : String(e) };
  }
}
