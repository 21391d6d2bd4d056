// The core's pipelines poll, typed.
import type { ErrorCode } from "../../core/errors";
import { type AnswerOf, command } from "../../core/ipc";

// One open request and its pipeline, as the core writes them: the record
// the review's detail declares, which the poll answers too.
export type Mr = Extract<AnswerOf<"pr_review_detail">, { ok: true }>["mr"];
export type Pipeline = NonNullable<Mr["pipeline"]>;
export type FailedJob = NonNullable<Pipeline["failed_jobs"]>[number];

// A project's last poll, as the pipeline watcher keeps it.
export interface PollState {
  ok: boolean;
  mrs: Mr[];
  at: number;
  complete?: boolean;
  listed?: number | null;
  reason?: string;
  code?: ErrorCode | ""; // why a failed pass ended
  forge?: string; // the forge whose program the reason quotes
}

// What a poll pass did to one request.
export interface ReportItem {
  number: number;
  ref: string;
  title: string;
  sha: string;
}

export interface UpkeepItem extends ReportItem {
  branch: string;
  target: string;
}

export interface PollAnswer {
  ok: boolean;
  reason?: string;
  code?: ErrorCode | "";
  forge?: string;
  sign?: string;
  repo?: string;
  listed?: number;
  complete?: boolean;
  mrs?: Mr[];
  merged?: Array<ReportItem & { pipeline: string | null; size_override?: number }>;
  refused?: Array<ReportItem & { reason: string }>;
  size_refused?: Array<ReportItem & { branch: string; reason: string; split?: string | null }>;
  updated?: Array<UpkeepItem & { head: string; resolved: string[] }>;
  update_conflicts?: Array<UpkeepItem & { files: string[] }>;
  update_failed?: Array<UpkeepItem & { reason: string }>;
}

export function pipelinesPoll(cwd: string, host: string | null, auto: boolean): Promise<PollAnswer> {
  return command("pipelines_poll", { cwd, host, auto });
}
