// The core's git panel commands, typed.
import { command } from "../../core/ipc";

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

export const gitOverview = (cwd: string) => command("git_overview", { cwd }) as Promise<RepoOverview>;
export const gitFile = (cwd: string, path: string, staged: boolean, orig: string | null) =>
  command("git_file", { cwd, path, staged, orig }) as Promise<FileSides>;
export const gitStage = (cwd: string, paths: string[]) => command("git_stage", { cwd, paths }) as Promise<string>;
export const gitUnstage = (cwd: string, paths: string[]) => command("git_unstage", { cwd, paths }) as Promise<string>;
export const gitDiscard = (cwd: string, paths: string[], untracked: string[]) =>
  command("git_discard", { cwd, paths, untracked, confirm: "discard" }) as Promise<string>;
// With an author, the repository learns who commits before the commit.
export const gitCommit = (cwd: string, message: string, author?: { name: string; email: string }) =>
  command("git_commit", author ? { cwd, message, name: author.name, email: author.email } : { cwd, message }) as Promise<string>;
export const gitFetch = (cwd: string) => command("git_fetch", { cwd }) as Promise<string>;
export const gitPull = (cwd: string) => command("git_pull", { cwd }) as Promise<string>;
export const gitPush = (cwd: string) => command("git_push", { cwd }) as Promise<string>;
export const gitPublish = (cwd: string, remote: string | null) =>
  command("git_push", { cwd, setUpstream: true, remote }) as Promise<string>;
export const gitPrStatus = (cwd: string, kind: string) => command("git_pr_status", { cwd, kind }) as Promise<PullRequestInfo | null>;
export const gitPrCreate = (a: { cwd: string; kind: string; title: string; body: string; base: string | null; draft: boolean }) =>
  command("git_pr_create", a) as Promise<{ url?: string | null; output?: string }>;
