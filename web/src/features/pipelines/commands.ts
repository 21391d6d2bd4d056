// The core's pipelines poll, typed.
import { invoke } from "../../core/ipc";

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
  size?: { lines: number; added?: number; deleted?: number; excluded_lines?: number; cap: number; over: boolean; override_label: boolean; split?: string | null };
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

export interface PollAnswer {
  ok: boolean;
  reason?: string;
  forge?: string;
  sign?: string;
  repo?: string;
  listed?: number;
  complete?: boolean;
  mrs?: Mr[];
  merged?: Array<{ number: number; ref: string; sha: string; pipeline: string | null; size_override?: number }>;
  refused?: Array<{ number: number; ref: string; sha: string; reason: string }>;
  size_refused?: Array<{ number: number; ref: string; sha: string; reason: string }>;
  updated?: Array<{ number: number; ref: string; branch: string; target: string; sha: string; head: string; resolved: string[] }>;
  update_conflicts?: Array<{ number: number; ref: string; branch: string; target: string; sha: string; files: string[] }>;
  update_failed?: Array<{ number: number; ref: string; target: string; sha: string; reason: string }>;
}

export function pipelinesPoll(cwd: string, host: string | null, auto: boolean): Promise<PollAnswer> {
  return invoke<PollAnswer>("pipelines_poll", { cwd, host, auto });
}
