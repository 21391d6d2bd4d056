// The core's git panel commands, typed.
import { invoke } from "../../core/ipc";

export interface StatusEntry {
  path: string;
  orig: string | null;
  x: string;
  y: string;
  staged: boolean;
  unstaged: boolean;
  untracked: boolean;
  conflict: boolean;
  submodule: boolean;
  nested: boolean;
}

export interface Worktree {
  path: string;
  branch: string | null;
  head: string | null;
  detached: boolean;
  locked: boolean;
  prunable: boolean;
  bare: boolean;
}

export interface RepoOverview {
  repo: boolean;
  root?: string;
  branch?: { head: string | null; oid: string | null; upstream: string | null; ahead: number; behind: number };
  merging?: boolean;
  files?: StatusEntry[];
  worktrees?: Worktree[];
  remotes?: Array<{ name: string; url: string; host: string; kind: string }>;
  defaultBranch?: string | null;
  log?: Array<{ sha: string; subject: string; author: string; at: number }>;
  tools?: { gh: boolean; glab: boolean; curl: boolean };
}

export type Side = { text: string } | { binary: true; size: number } | { too_large: true; size: number } | null;
export interface FileSides {
  before: Side;
  after: Side;
  abs?: string;
}

export interface PullRequestInfo {
  url: unknown;
  number: unknown;
  state: unknown;
  title: unknown;
  draft: unknown;
}

export const gitOverview = (cwd: string) => invoke<RepoOverview>("git_overview", { cwd });
export const gitFile = (cwd: string, path: string, staged: boolean, orig: string | null) => invoke<FileSides>("git_file", { cwd, path, staged, orig });
export const gitStage = (cwd: string, paths: string[]) => invoke<string>("git_stage", { cwd, paths });
export const gitUnstage = (cwd: string, paths: string[]) => invoke<string>("git_unstage", { cwd, paths });
export const gitDiscard = (cwd: string, paths: string[], untracked: string[]) => invoke<string>("git_discard", { cwd, paths, untracked, confirm: "discard" });
// With an author, the repository learns who commits before the commit.
export const gitCommit = (cwd: string, message: string, author?: { name: string; email: string }) =>
  invoke<string>("git_commit", author ? { cwd, message, name: author.name, email: author.email } : { cwd, message });
export const gitFetch = (cwd: string) => invoke<string>("git_fetch", { cwd });
export const gitPull = (cwd: string) => invoke<string>("git_pull", { cwd });
export const gitPush = (cwd: string) => invoke<string>("git_push", { cwd });
export const gitPublish = (cwd: string, remote: string | null) => invoke<string>("git_push", { cwd, setUpstream: true, remote });
export const gitPrStatus = (cwd: string, kind: string) => invoke<PullRequestInfo | null>("git_pr_status", { cwd, kind });
export const gitPrCreate = (a: { cwd: string; kind: string; title: string; body: string; base: string | null; draft: boolean }) =>
  invoke<{ url?: string | null; output?: string }>("git_pr_create", a);
