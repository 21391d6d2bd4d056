// The core's pipelines poll, typed.
import { command } from "../../core/ipc";

export interface FailedJob {
  name: string;
  stage?: string;
  reason: string;
  log?: string;
  log_error?: string;
}

export interface Pipeline {
  id: string;
  status: string;
  sha: string;
  failed_jobs?: FailedJob[];
  jobs_error?: string;
}

export interface Mr {
  number: number;
  ref: string;
  title: string;
  url: string;
  branch: string;
  labels: string[];
  draft: boolean;
  conflicts: boolean | null;
  sha: string;
  pipeline: Pipeline | null;
  merge_refused?: string;
  merge_retry?: string;
  squash: boolean;
  target: string;
  update_conflict?: string[];
  update_failed?: string;
  update_retry?: string;
  size?: {
    lines: number;
    added?: number;
    deleted?: number;
    cap: number;
    over: boolean;
    excluded_lines?: number;
    override_label?: boolean;
    split?: string | null;
  };
  size_unknown?: string;
  fork?: boolean;
  author?: string;
  author_name?: string;
  created?: string;
  updated?: string;
  agent?: boolean;
  agent_name?: string;
  review?: string;
}

// A project's last poll, as the pipeline watcher keeps it.
export interface PollState {
  ok: boolean;
  mrs: Mr[];
  at: number;
  complete?: boolean;
  listed?: number | null;
  reason?: string;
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
