// The Git tab's and the request sheet's rules, free of the page: lists and
// marks of changed files, labels, the request's draft and steps, what blocks
// a request, the field checks and the wording of failures.
import { charCount, firstChars } from "../../core/text";
import type { PullRequestInfo, RepoOverview, StatusEntry } from "./commands";

export const FORGES = ["github", "gitlab", "bitbucket", "azure", "gitea"] as const;
export const WEB_FORGES = ["bitbucket", "azure", "gitea"];
export const FORGE_LIST = "GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo";

export function isKnownForge(kind: string | null | undefined): boolean {
  return !!kind && (FORGES as readonly string[]).includes(kind);
}

// "1 file", "2 files", "3 new files".
export function countOf(n: number, word = "file"): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

export function stagedList(files: StatusEntry[]): StatusEntry[] {
  return files.filter((f) => f.staged && !f.conflict);
}
export function changesList(files: StatusEntry[]): StatusEntry[] {
  return files.filter((f) => f.unstaged || f.conflict);
}
export function isDiscardable(f: StatusEntry): boolean {
  return !f.conflict && !f.submodule && !f.nested;
}

// The mark of an entry in the Staged (x) or Changes (y) tree.
export function fileMark(f: StatusEntry, side: "x" | "y"): string {
  if (f.conflict) return "U";
  if (f.untracked) return "?";
  const c = side === "x" ? f.x : f.y;
  if (!c || c === "." || c === " ") return "";
  if (c === "C") return "A";
  if ("ADRM".includes(c)) return c;
  return "M";
}

export function commitLabel(staged: number, committing: boolean): string {
  if (committing) return "Committing…";
  return staged > 0 ? `Commit ${countOf(staged)}` : "Commit";
}

export function preferredRemote(ov: RepoOverview | null | undefined): { name: string; kind: string; host?: string } | null {
  const list = ov?.remotes ?? [];
  return list.find((r) => r.name === "origin") ?? list[0] ?? null;
}

export function toolAvailable(ov: RepoOverview, kind: string): boolean {
  const t = ov.tools ?? { gh: false, glab: false, curl: false };
  if (kind === "github") return !!t.gh;
  if (kind === "gitlab") return !!t.glab;
  return WEB_FORGES.includes(kind) && !!t.curl;
}

export function isDetached(ov: RepoOverview): boolean {
  const h = ov.branch?.head;
  return !h || h === "(detached)";
}

export function branchLabel(ov: RepoOverview): string {
  return isDetached(ov) ? `detached at ${(ov.branch?.oid ?? "").slice(0, 7)}` : ov.branch!.head!;
}

// The upstream is the branch of the same name on some remote.
export function tracksOwnName(ov: RepoOverview): boolean {
  const up = ov.branch?.upstream;
  const head = ov.branch?.head;
  return !!up && !!head && up.endsWith("/" + head);
}

// "PR #7", "MR #3 · merged".
export function requestLabel(pr: PullRequestInfo, kind: string): string {
  const state = String(pr.state ?? "");
  const open = state === "OPEN" || state === "opened";
  return `${kind === "gitlab" ? "MR" : "PR"} #${String(pr.number ?? "")}${open || !state ? "" : " · " + state.toLowerCase()}`;
}

// A push refused because the branch tracks a branch of another name; its
// sentence names that branch after the marker.
export const UPSTREAM_DIFFERS = "UPSTREAM_DIFFERS:";
export function upstreamDiffersText(error: string): string | null {
  if (!error.startsWith(UPSTREAM_DIFFERS)) return null;
  return `Not pushed: this branch tracks ${error.slice(UPSTREAM_DIFFERS.length)}, a branch of another name. Use Publish to push it under its own name.`;
}

// "a, b, c, and 4 more" of the first six.
function pathList(paths: string[]): string {
  const head = paths.slice(0, 6).join(", ");
  return paths.length > 6 ? `${head}, and ${paths.length - 6} more` : head;
}

const lastSegment = (p: string) => p.split("/").filter(Boolean).pop() ?? p;

export interface DiscardPlan {
  paths: string[];
  untracked: string[];
  title: string;
  lines: string[];
  button: string;
}

export function discardPlan(entries: StatusEntry[], warning: string | null): DiscardPlan | null {
  const ok = entries.filter(isDiscardable);
  if (!ok.length) return null;
  const paths = ok.filter((f) => !f.untracked).map((f) => f.path);
  const untracked = ok.filter((f) => f.untracked).map((f) => f.path);
  const lines: string[] = [];
  if (paths.length) lines.push("Put back as staged or last committed: " + pathList(paths));
  if (untracked.length) lines.push("Deleted for good, not in git, no undo: " + pathList(untracked));
  if (warning) lines.push(warning);
  let title: string;
  if (ok.length === 1)
    title = untracked.length ? `Delete the new file ${lastSegment(untracked[0]!)}?` : `Discard the changes to ${lastSegment(paths[0]!)}?`;
  else if (paths.length && untracked.length)
    title = `Discard ${countOf(paths.length)} and delete ${countOf(untracked.length, "new file")}?`;
  else if (paths.length) title = `Discard the changes to ${countOf(paths.length)}?`;
  else title = `Delete ${countOf(untracked.length, "new file")}?`;
  const button = paths.length && untracked.length ? "Discard and delete" : untracked.length ? "Delete" : "Discard";
  return { paths, untracked, title, lines, button };
}

// A commit's age from its time (milliseconds, as the overview gives it).
// One more than a minute ahead of this computer's clock (made on a clock
// that is ahead) is named by its date and time, never "just now".
export function ageText(atMs: number, nowMs = Date.now()): string {
  const s = Math.floor((nowMs - atMs) / 1000);
  if (s < -60) {
    const d = new Date(atMs);
    const two = (n: number) => String(n).padStart(2, "0");
    return `on ${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  }
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

// ------------------------------------------------------------ the request sheet

export interface RequestTask {
  no: number;
  title: string;
  goal: string | null;
  summary: string | null;
  branch: string | null;
  review: { by: string | null; reason: string | null } | null;
}

export interface RequestDraft {
  message: string;
  title: string;
  body: string;
  base: string;
  draft: boolean;
}

export interface RequestStep {
  id: "commit" | "push" | "publish" | "create";
  text: string;
  files?: string[];
  stage?: string[];
  remote?: string;
}

export type ErrorKind =
  | "blocked"
  | "title"
  | "message"
  | "base"
  | "upstream-differs"
  | "no-cli"
  | "no-remote"
  | "auth"
  | "push-rejected"
  | "exists"
  | "no-commits"
  | "other";

export interface RequestError {
  kind: ErrorKind;
  title: string;
  body: string;
  detail: string;
}

export const requestWord = (kind: string) => (kind === "gitlab" ? "merge request" : "pull request");
export const RequestWord = (kind: string) => (kind === "gitlab" ? "Merge request" : "Pull request");
export const sheetTitle = (kind: string) => (kind === "gitlab" ? "Open merge request" : "Open pull request");

export function forgeName(kind: string): string {
  return (
    ({ gitlab: "GitLab", bitbucket: "Bitbucket", azure: "Azure DevOps", gitea: "Gitea or Forgejo" } as Record<string, string>)[kind] ??
    "GitHub"
  );
}

// Normalised folder key: "." and empty segments dropped, ".." resolved.
export function normFolder(p: string): string {
  const t = p.trim();
  const abs = t.startsWith("/");
  const out: string[] = [];
  for (const seg of t.split("/")) {
    if (!seg || seg === ".") continue;
    if (seg === "..") {
      if (out.length && out[out.length - 1] !== "..") out.pop();
      else if (!abs) out.push("..");
      continue;
    }
    out.push(seg);
  }
  const s = (abs ? "/" : "") + out.join("/");
  return s || (abs ? "/" : ".");
}

const PROTECTED = new Set([
  "main",
  "master",
  "trunk",
  "develop",
  "development",
  "dev",
  "default",
  "production",
  "prod",
  "stable",
  "release",
  "gh-pages",
]);
const normBranch = (s: string) =>
  s
    .trim()
    .replace(/^refs\/heads\//, "")
    .toLowerCase();

export function isProtectedBranch(name: string, defaultBranch: string | null | undefined): boolean {
  const n = normBranch(name);
  if (!n) return false;
  if (defaultBranch && n === normBranch(defaultBranch)) return true;
  return PROTECTED.has(n) || n.startsWith("release/") || n.startsWith("hotfix/");
}

const TYPES = new Set(["feat", "fix", "docs", "chore", "refactor", "test", "perf", "ci", "build", "style", "revert"]);

export function readableBranch(name: string): string {
  const parts = name.split("/").filter(Boolean);
  const words = (s: string) => s.replace(/[-_]+/g, " ");
  if (parts.length > 1 && TYPES.has(parts[0]!.toLowerCase())) return `${parts[0]!.toLowerCase()}: ${parts.slice(1).map(words).join(" ")}`;
  const last = words(parts[parts.length - 1] ?? "").trim();
  return last.replace(/^./u, (c) => c.toUpperCase());
}

// At most 72 characters: cut to 71, back to a space past the 37th, and "…".
export function cutTitle(text: string): string {
  let t = text.replace(/\s+/g, " ").trim();
  if (charCount(t) <= 72) return t;
  t = firstChars(t, 71);
  const sp = t.lastIndexOf(" ");
  if (sp >= 0 && charCount(t.slice(0, sp)) > 36) t = t.slice(0, sp);
  return t.replace(/[\s,;:.-]+$/, "") + "…";
}

export interface RequestPlan {
  files: StatusEntry[];
  stagedOnly: boolean;
  ahead: Array<{ subject: string }>;
  steps: RequestStep[];
}

function usable(f: StatusEntry): boolean {
  return !f.submodule && !f.nested && !f.conflict && (f.staged || f.unstaged || f.untracked);
}

export function planRequest(ov: RepoOverview, kind: string): RequestPlan {
  const all = (ov.files ?? []).filter(usable);
  const staged = all.filter((f) => f.staged);
  const stagedOnly = staged.length > 0;
  const files = stagedOnly ? staged : all;
  const own = tracksOwnName(ov);
  const ahead = own ? (ov.log ?? []).slice(0, ov.branch?.ahead ?? 0) : [];
  const steps: RequestStep[] = [];
  if (files.length) {
    const paths = files.map((f) => f.path);
    steps.push({ id: "commit", text: `Commit ${countOf(files.length)}`, files: paths, ...(stagedOnly ? {} : { stage: paths }) });
  }
  if (own) {
    if (files.length || (ov.branch?.ahead ?? 0) > 0) steps.push({ id: "push", text: `Push to ${ov.branch!.upstream}` });
  } else {
    const remote = preferredRemote(ov)?.name ?? "origin";
    steps.push({ id: "publish", text: `Publish ${isDetached(ov) ? "the branch" : ov.branch!.head} to ${remote}`, remote });
  }
  steps.push({ id: "create", text: `Open the ${requestWord(kind)}` });
  return { files, stagedOnly, ahead, steps };
}

// The steps of a run started again: the ones done stay, then the plan from
// the fresh overview, without its commit when one is done.
export function replanSteps(done: RequestStep[], ov: RepoOverview, kind: string): RequestStep[] {
  const committed = done.some((s) => s.id === "commit");
  return [...done, ...planRequest(ov, kind).steps.filter((s) => !(committed && s.id === "commit"))];
}

export function draftRequest(ov: RepoOverview, plan: RequestPlan, task: RequestTask | null): RequestDraft {
  const files = plan.files;
  const head = isDetached(ov) ? "" : ov.branch!.head!;
  const newest = ov.log?.[0]?.subject ?? "";
  const raw =
    [
      task?.title.trim() ?? "",
      !files.length && plan.ahead.length === 1 ? plan.ahead[0]!.subject : "",
      head ? readableBranch(head) : "",
      newest,
    ].find((s) => s.trim()) ?? "";
  const title = cutTitle(raw);
  const firstLine = (s: string | null | undefined) =>
    (s ?? "")
      .split("\n")
      .map((l) => l.trim())
      .find(Boolean) ?? "";
  const line = task ? firstLine(task.summary) || firstLine(task.goal) : "";
  let message = "";
  if (files.length) {
    message = title;
    if (task || line) message += "\n\n";
    if (line) message += line;
    if (line && task) message += "\n\n";
    if (task) message += `Task #${task.no}`;
  }
  const parts: string[] = [];
  const summary = (task?.summary ?? "").trim() || (task?.goal ?? "").trim();
  if (summary) parts.push(`## Summary\n\n${summary}`);
  const commits = plan.ahead.map((c) => `- ${c.subject}`);
  if (files.length) commits.push(`- ${title}`);
  if (commits.length >= 2 || (commits.length === 1 && !summary)) parts.push(`## Commits\n\n${commits.join("\n")}`);
  if (files.length) {
    const lines = files.slice(0, 10).map((f) => `- ${f.path}`);
    if (files.length > 10) lines.push(`- and ${files.length - 10} more`);
    parts.push(`## Changes\n\n${lines.join("\n")}`);
  }
  if (task?.review)
    parts.push(
      `## Review\n\nReviewer accepted${task.review.by ? ` (${task.review.by})` : ""}${task.review.reason ? `: ${task.review.reason}` : "."}`,
    );
  if (task) parts.push(`Task #${task.no}`);
  return { message, title, body: parts.join("\n\n"), base: "", draft: false };
}

export interface Blocker {
  id: string;
  title: string;
  text: string;
  tone: "warning" | "blocked";
}

function toolTexts(kind: string): [string, string] {
  if (kind === "gitlab")
    return ["GitLab CLI (glab) is not installed", "Install it (brew install glab), sign in with glab auth login, then try again."];
  if (WEB_FORGES.includes(kind))
    return ["curl is not installed", `${forgeName(kind)} requests go through curl. Install it, then try again.`];
  return ["GitHub CLI (gh) is not installed", "Install it (brew install gh), sign in with gh auth login, then try again."];
}

export function requestBlocker(ov: RepoOverview, task: RequestTask | null, kind: string): Blocker | null {
  const word = requestWord(kind);
  const b = (id: string, title: string, text: string, tone: Blocker["tone"] = "blocked"): Blocker => ({ id, title, text, tone });
  if (!ov.repo) return b("not-repo", "Not a git repository", "This folder is not a git repository, so there is nothing to push.");
  const taskBranch = task ? (task.branch ?? "").trim() : null;
  if (task && !taskBranch)
    return b(
      "no-branch",
      "Ondrel does not know which branch this task's work is on",
      `The task's result names no branch, so nothing runs: no commit, no push. Open the ${word} from the Git tab of the folder that has the work checked out.`,
      "warning",
    );
  if (isDetached(ov)) return b("detached", "No branch checked out", "Check out a branch first: a request is opened for a branch.");
  const head = ov.branch!.head!;
  const protectedBlock = (name: string) =>
    b(
      "default-branch",
      `${name} is a protected branch`,
      `Ondrel never commits to or pushes ${name}, the default or another long-lived branch. Create a branch for this work in the Git tab, then open the ${word} from it.`,
    );
  if (taskBranch && isProtectedBranch(taskBranch, ov.defaultBranch)) return protectedBlock(taskBranch);
  if (taskBranch && taskBranch !== head)
    return b(
      "other-branch",
      `The work is on ${taskBranch}`,
      `This folder has ${head} checked out, and no worktree of this project has ${taskBranch}. Check out ${taskBranch} in the Git tab, then open the ${word} again.`,
      "warning",
    );
  if (isProtectedBranch(head, ov.defaultBranch)) return protectedBlock(taskBranch ?? head);
  const remote = preferredRemote(ov);
  if (!remote)
    return b("no-remote", "No remote", `Pull requests go to a ${FORGE_LIST} remote. Add one, for example: git remote add origin <url>`);
  if (!isKnownForge(remote.kind))
    return b(
      "other-remote",
      `Not a ${FORGE_LIST} remote`,
      `${remote.name || "The remote"} is on ${remote.host || "another host"}. Pull requests are opened on ${FORGE_LIST}.`,
    );
  if (!toolAvailable(ov, kind)) {
    const [t, x] = toolTexts(kind);
    return b("no-cli", t, x);
  }
  const files = ov.files ?? [];
  if (files.some((f) => f.conflict && !f.submodule && !f.nested))
    return b(
      "conflict",
      "Merge conflicts",
      "Resolve the conflicts in the Git tab first; nothing is committed while files conflict.",
      "warning",
    );
  const subs = files.filter((f) => (f.submodule || f.nested) && f.staged);
  if (subs.length) {
    const one = subs.length === 1;
    const it = one ? "it" : "them";
    return b(
      "submodule-staged",
      one ? "A submodule change is staged" : "Submodule changes are staged",
      `Ondrel does not commit submodule pointers, and a commit would take ${subs.map((f) => f.path).join(", ")}. Unstage ${it} in the Git tab, or commit ${it} there yourself, then open the ${word} again.`,
      "warning",
    );
  }
  return null;
}

const err = (kind: ErrorKind, title: string, body = "", detail = ""): RequestError => ({ kind, title, body, detail });

export function checkRequestDraft(d: RequestDraft, commitToRun: boolean, head: string | null): RequestError | null {
  if (!d.title.trim()) return err("title", "Give the request a title");
  if (commitToRun && !d.message.trim()) return err("message", "Write a commit message");
  const base = d.base.trim();
  if (base && (!/^[A-Za-z0-9/._+@-]+$/.test(base) || /^[-+]/.test(base) || base.includes("..")))
    return err("base", "That base branch name cannot be used", "Leave it empty for the default branch.");
  if (base && head && base === head)
    return err("base", "The base branch is this branch", "Name the branch the work goes into, or leave it empty for the default branch.");
  return null;
}

export function signInTexts(kind: string): [string, string] {
  if (kind === "gitlab") return ["Not signed in to GitLab", "Sign in with glab auth login in a terminal, then try again."];
  if (!WEB_FORGES.includes(kind)) return ["Not signed in to GitHub", "Sign in with gh auth login in a terminal, then try again."];
  const what =
    kind === "azure"
      ? "a personal access token with Code (read and write)"
      : kind === "gitea"
        ? "an access token with repository write access"
        : "an app password or access token with pull request write access";
  return [
    `Not signed in to ${forgeName(kind)}`,
    `Ondrel uses the sign-in git keeps for this remote over HTTPS (your credential helper). Store ${what} there, then try again.`,
  ];
}

// A failed step in the sheet's terms, by the words of the command's error;
// `raw` is that error, shown as the detail where no text of ours says it.
export function wordRequestError(raw: string, step: RequestStep["id"], kind: string): RequestError {
  const text = raw.trim();
  const word = requestWord(kind);
  const has = (re: RegExp) => re.test(text);
  if (text.startsWith(UPSTREAM_DIFFERS))
    return err(
      "upstream-differs",
      "This branch tracks another branch",
      `It tracks ${text.slice(UPSTREAM_DIFFERS.length)}. Publish it under its own name in the Git tab, then try again.`,
    );
  // gh or glab missing, whichever step's output says so (a hook's too).
  if (has(/\b(gh|glab)\b[^\n]*not installed|command not found: (gh|glab)|(gh|glab): (command )?not found/i)) {
    const [t, b] = toolTexts(kind === "gitlab" || text.includes("glab") ? "gitlab" : "github");
    return err("no-cli", t, b);
  }
  if (has(/curl was not found/i)) {
    const [t, b] = toolTexts(WEB_FORGES.includes(kind) ? kind : "bitbucket");
    return err("no-cli", t, b);
  }
  if (
    has(
      /need a GitHub\b|No Bitbucket(,| or) Azure DevOps\b|No configured push destination|does not appear to be a git repository|No such remote|none of the git remotes/i,
    )
  )
    return err(
      "no-remote",
      "No remote for requests",
      `Pull requests go to a ${FORGE_LIST} remote. Add one, for example: git remote add origin <url>`,
      text,
    );
  if (has(/sign-in helper did not answer/i))
    return err(
      "other",
      "The sign-in helper did not answer",
      "Your credential helper may have a dialog open, for example Keychain or Touch ID. Allow it, then try again.",
      text,
    );
  if (has(/sign-in helper is still answering/i))
    return err("other", "The sign-in helper is still busy", "An earlier request is still waiting for it. Try again in a moment.", text);
  if (has(/over plain http/i))
    return err(
      "other",
      "This remote is not HTTPS",
      "Ondrel sends a sign-in over HTTPS only. Switch the remote to its https:// address, then try again.",
      text,
    );
  if (
    has(
      /\b(401|403)\b|auth(entication)? (failed|required)|not logged (in)?to|gh auth login|glab auth login|could not read Username|Permission denied \(publickey\)|bad credentials|HTTP Basic: Access denied|invalid (token|credentials)/i,
    )
  ) {
    if (step === "create") {
      const [t, b] = signInTexts(kind);
      return err("auth", t, b, text);
    }
    return err("auth", "The remote refused the sign-in", "Check your SSH key or access token for this remote, then try again.", text);
  }
  if (
    has(
      /\[rejected\]|\[remote rejected\]|non-fast-forward|fetch first|failed to push|protected branch|pre-receive hook declined|Updates were rejected/i,
    )
  )
    return err(
      "push-rejected",
      "The push was rejected",
      "The remote has commits this branch does not have, or the branch is protected. Pull in the Git tab, then try again. Nothing is forced.",
      text,
    );
  if (has(/already exists|Only one pull request may be open/i))
    return err("exists", `A ${word} for this branch is already open`, "Open it from the Git tab.", text);
  if (has(/No commits between|no commits|no changes to be pulled|is already up-to-date with branch|no changes between/i))
    return err("no-commits", "Nothing to open a request for", "The branch has no commits that the base branch lacks.", text);
  if (text.startsWith("Name the base branch"))
    return err(
      "base",
      "Name the base branch",
      `Ondrel does not know the default branch of this ${forgeName(kind)} remote. Fill in Base branch, then try again.`,
    );
  if (text.includes("Give the request a title")) return err("title", "Give the request a title");
  if (text.includes("Write a commit message")) return err("message", "Write a commit message");
  if (text.includes("base branch name cannot be used"))
    return err("base", "That base branch name cannot be used", "Leave it empty for the default branch.");
  const title =
    step === "commit" ? "The commit did not go through" : step === "create" ? `The ${word} was not opened` : "The push did not go through";
  return err("other", title, "", text);
}

// What a session is doing, for the "works here" warning and its status dot.
// A driven session's turn is in its pane (a pending ask needs the person);
// a terminal agent's is what its events said last.
export function sessionTurn(
  agent: string | undefined,
  driven: boolean,
  pane: { working: boolean; ask: { kind: string } | null } | undefined,
): string {
  if (agent === "permission" || agent === "input") return agent;
  if (!driven) return agent ?? "idle";
  if (pane?.ask) return pane.ask.kind === "perm" ? "permission" : "input";
  if (pane?.working) return "working";
  return agent === "error" || agent === "done" ? agent : "idle";
}
