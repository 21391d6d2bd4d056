// The core's pipelines poll, typed.
import { type AnswerOf, command } from "../../core/ipc";

// One open request and its pipeline, as the core writes them: the record
// the review's detail declares, which the poll answers too.
export type Mr = Extract<AnswerOf<"pr_review_detail">, { ok: true }>["mr"];

// A project's last poll, as the pipeline watcher keeps it.
export interface PollState {
  ok: boolean;
  mrs: Mr[];
  at: number;
  complete?: boolean;
  listed?: number | null;
  reason?: string;
}

// A poll pass: the requests and what it did to them, or why it ended early.
export type PollAnswer = AnswerOf<"pipelines_poll">;
export type PollDone = Extract<PollAnswer, { ok: true }>;

export function pipelinesPoll(cwd: string, host: string | null, auto: boolean): Promise<PollAnswer> {
  return command("pipelines_poll", { cwd, host, auto });
}
