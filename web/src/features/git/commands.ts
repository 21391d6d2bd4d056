// The core's git panel commands, typed.
import { command, type AnswerOf } from "../../core/ipc";

type FullOverview = Extract<AnswerOf<"git_overview">, { repo: true }>;
// Outside a repository only `repo` (false) comes.
export type RepoOverview = { repo: boolean } & Partial<Omit<FullOverview, "repo">>;
export type StatusEntry = FullOverview["files"][number];

// From gh and glab the values are theirs as printed, hence unknown.
export type PullRequestInfo = NonNullable<AnswerOf<"git_pr_status">>;

export const gitOverview = (cwd: string): Promise<RepoOverview> => command("git_overview", { cwd });
export const gitFile = (cwd: string, path: string, staged: boolean, orig: string | null) =>
  command("git_file", { cwd, path, staged, orig });
export const gitStage = (cwd: string, paths: string[]) => command("git_stage", { cwd, paths });
export const gitUnstage = (cwd: string, paths: string[]) => command("git_unstage", { cwd, paths });
export const gitDiscard = (cwd: string, paths: string[], untracked: string[]) =>
  command("git_discard", { cwd, paths, untracked, confirm: "discard" });
export const gitCommit = (cwd: string, message: string) => command("git_commit", { cwd, message });
export const gitFetch = (cwd: string) => command("git_fetch", { cwd });
export const gitPull = (cwd: string) => command("git_pull", { cwd });
export const gitPush = (cwd: string) => command("git_push", { cwd });
export const gitPublish = (cwd: string, remote: string | null) => command("git_push", { cwd, setUpstream: true, remote });
export const gitPrStatus = (cwd: string, kind: string) => command("git_pr_status", { cwd, kind });
export const gitPrCreate = (a: { cwd: string; kind: string; title: string; body: string; base: string | null; draft: boolean }) =>
  command("git_pr_create", a);
