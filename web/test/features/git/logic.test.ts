import { describe, expect, it } from "vitest";
import type { RepoOverview, StatusEntry } from "../../../src/features/git/commands";
import { diffRows, splitPairs } from "../../../src/features/git/diff";
import {
  ageText,
  checkRequestDraft,
  commitLabel,
  cutTitle,
  discardPlan,
  draftRequest,
  fileMark,
  isProtectedBranch,
  normFolder,
  planRequest,
  readableBranch,
  replanSteps,
  requestBlocker,
  requestLabel,
  sessionTurn,
  upstreamDiffersText,
  wordRequestError,
  type RequestStep,
  type RequestTask,
} from "../../../src/features/git/logic";

const entry = (path: string, o: Partial<StatusEntry> = {}): StatusEntry => ({
  path,
  orig: null,
  x: ".",
  y: ".",
  staged: false,
  unstaged: false,
  untracked: false,
  conflict: false,
  submodule: false,
  nested: false,
  ...o,
});

function repo(o: Partial<RepoOverview> & { head?: string | null; upstream?: string | null; ahead?: number } = {}): RepoOverview {
  return {
    repo: true,
    root: "/p",
    branch: {
      head: o.head === undefined ? "work" : o.head,
      oid: "abcdef0123",
      upstream: o.upstream === undefined ? "origin/work" : o.upstream,
      ahead: o.ahead ?? 0,
      behind: 0,
    },
    merging: false,
    files: o.files ?? [],
    worktrees: [],
    remotes: o.remotes ?? [{ name: "origin", url: "https://github.com/o/r.git", host: "github.com", kind: "github" }],
    defaultBranch: "main",
    log: o.log ?? [{ sha: "abc1234", subject: "Newest commit", author: "A", at: 0 }],
    tools: o.tools ?? { gh: true, glab: true, curl: true },
  };
}

const task = (o: Partial<RequestTask> = {}): RequestTask => ({
  no: 12,
  title: "",
  goal: null,
  summary: null,
  branch: "work",
  review: null,
  ...o,
});

describe("the tab's labels", () => {
  it("ages a commit from its time in milliseconds; one ahead of the clock by its date", () => {
    const now = new Date(2026, 11, 29, 23, 0, 30).getTime();
    const cases: Array<[number, string]> = [
      [now, "just now"],
      [now - 59_000, "just now"],
      [now + 30_000, "just now"],
      [now - 10 * 60_000, "10 min ago"],
      [now - 3 * 3_600_000, "3 h ago"],
      [now - 2 * 86_400_000, "2 d ago"],
      [new Date(2026, 11, 31, 9, 5).getTime(), "on 2026-12-31 09:05"],
    ];
    for (const [at, want] of cases) expect(ageText(at, now)).toBe(want);
  });
  it("marks files, counts staged files and names the request", () => {
    const cases: Array<[StatusEntry, "x" | "y", string]> = [
      [entry("a", { conflict: true, x: "M" }), "x", "U"],
      [entry("a", { untracked: true }), "y", "?"],
      [entry("a", { x: "C" }), "x", "A"],
      [entry("a", { x: "R" }), "x", "R"],
      [entry("a", { y: "T" }), "y", "M"],
      [entry("a", { y: "." }), "y", ""],
    ];
    for (const [e, side, want] of cases) expect(fileMark(e, side)).toBe(want);
    expect([commitLabel(0, false), commitLabel(1, false), commitLabel(2, false), commitLabel(2, true)]).toEqual([
      "Commit",
      "Commit 1 file",
      "Commit 2 files",
      "Committing…",
    ]);
    expect(requestLabel({ url: "u", number: 7, state: "MERGED", title: "t", draft: false }, "github")).toBe("PR #7 · merged");
    expect(requestLabel({ url: "u", number: 7, state: "OPEN", title: "t", draft: false }, "github")).toBe("PR #7");
    expect(requestLabel({ url: "u", number: 7, state: "opened", title: "t", draft: false }, "gitlab")).toBe("MR #7");
    expect(upstreamDiffersText("UPSTREAM_DIFFERS:origin/other")).toBe(
      "Not pushed: this branch tracks origin/other, a branch of another name. Use Publish to push it under its own name.",
    );
    expect(upstreamDiffersText("fatal: no")).toBeNull();
    expect(upstreamDiffersText(" UPSTREAM_DIFFERS:origin/other")).toBeNull();
  });

  it("words the discard confirmation and never offers conflicts or nested entries", () => {
    const one = discardPlan([entry("src/new.txt", { untracked: true, unstaged: true })], null)!;
    expect([one.title, one.button, one.lines]).toEqual([
      "Delete the new file new.txt?",
      "Delete",
      ["Deleted for good, not in git, no undo: src/new.txt"],
    ]);
    const many = Array.from({ length: 8 }, (_, i) => entry(`f${i}`, { unstaged: true }));
    const mixed = discardPlan(
      [...many, entry("n", { untracked: true }), entry("c", { conflict: true }), entry("s", { submodule: true })],
      "X is working in this worktree right now; its next edits may mix with this.",
    )!;
    expect(mixed.title).toBe("Discard 8 files and delete 1 new file?");
    expect(mixed.button).toBe("Discard and delete");
    expect(mixed.lines[0]).toBe("Put back as staged or last committed: f0, f1, f2, f3, f4, f5, and 2 more");
    expect(mixed.lines[2]).toMatch(/is working in this worktree/);
    expect(mixed.paths).not.toContain("c");
    expect(discardPlan([entry("a", { unstaged: true }), entry("b", { unstaged: true })], null)!.title).toBe(
      "Discard the changes to 2 files?",
    );
    expect(discardPlan([entry("c", { conflict: true }), entry("d", { nested: true })], null)).toBeNull();
  });
});

describe("the request's plan and texts", () => {
  it("commits only the staged files when some are staged, else stages everything first", () => {
    const files = [
      entry("a", { staged: true }),
      entry("b", { unstaged: true }),
      entry("c", { untracked: true }),
      entry("sub", { submodule: true, unstaged: true }),
    ];
    const p = planRequest(repo({ files }), "github");
    expect(p.steps[0]).toEqual({ id: "commit", text: "Commit 1 file", files: ["a"] });
    expect(p.steps.map((s) => s.text)).toEqual(["Commit 1 file", "Push to origin/work", "Open the pull request"]);
    const all = planRequest(repo({ files: files.slice(1) }), "github");
    expect(all.steps[0]).toMatchObject({ files: ["b", "c"], stage: ["b", "c"] });
  });

  it("publishes a branch without its own upstream, and only opens when nothing is left to push", () => {
    expect(planRequest(repo({ upstream: null }), "gitlab").steps.map((s) => s.text)).toEqual([
      "Publish work to origin",
      "Open the merge request",
    ]);
    expect(planRequest(repo({ upstream: "origin/other" }), "github").steps.map((s) => s.id)).toEqual(["publish", "create"]);
    expect(planRequest(repo({ remotes: [], upstream: null }), "github").steps[0]).toMatchObject({ id: "publish", remote: "origin" });
    expect(planRequest(repo(), "github").steps.map((s) => s.text)).toEqual(["Open the pull request"]);
    expect(planRequest(repo({ ahead: 1 }), "github").steps.map((s) => s.id)).toEqual(["push", "create"]);
  });

  it("plans a run started again from the fresh overview after the steps done", () => {
    const [commit, publish] = planRequest(repo({ upstream: null, files: [entry("a", { staged: true })] }), "github").steps;
    const ids = (done: RequestStep[], ov: RepoOverview) => replanSteps(done, ov, "github").map((s) => s.id);
    // Files left after the commit still call for a push, with nothing ahead.
    expect(ids([commit!], repo({ files: [entry("b", { unstaged: true })] }))).toEqual(["commit", "push", "create"]);
    expect(ids([commit!, publish!], repo({ files: [entry("b", { unstaged: true })] }))).toEqual(["commit", "publish", "push", "create"]);
    expect(ids([commit!], repo({ ahead: 1 }))).toEqual(["commit", "push", "create"]);
    expect(ids([commit!], repo())).toEqual(["commit", "create"]);
    // A commit made after a done push is pushed too.
    const pushed = planRequest(repo({ ahead: 1 }), "github").steps.slice(0, 1);
    expect(ids(pushed, repo({ files: [entry("b", { unstaged: true })] }))).toEqual(["push", "commit", "push", "create"]);
  });

  it("writes the title from the task, an ahead commit, the branch or the newest commit", () => {
    expect(readableBranch("feat/add-login_page")).toBe("feat: add login page");
    expect(readableBranch("fix-typo")).toBe("Fix typo");
    expect(readableBranch("me/some__thing")).toBe("Some thing");
    const long = "word ".repeat(20) + "end";
    const cut = cutTitle(long);
    expect(cut.endsWith("…")).toBe(true);
    expect([...cut].length).toBeLessThanOrEqual(72);
    expect(cut).not.toMatch(/ …$/);
    expect(cutTitle("a".repeat(100))).toBe("a".repeat(71) + "…");
    // Letters outside the first plane count as one character each.
    const a = "\u{1D49C}";
    expect(cutTitle(a.repeat(72))).toBe(a.repeat(72));
    expect(cutTitle(a.repeat(20) + " " + "b".repeat(60))).toBe(a.repeat(20) + " " + "b".repeat(50) + "…");
    expect(cutTitle(a.repeat(40) + " " + a.repeat(40))).toBe(a.repeat(40) + "…");
    const files = [entry("x", { unstaged: true })];
    expect(
      draftRequest(
        repo({ head: "feat/add-login_page", upstream: null, files }),
        planRequest(repo({ head: "feat/add-login_page", upstream: null, files }), "github"),
        null,
      ).title,
    ).toBe("feat: add login page");
    const ahead = repo({ ahead: 1, log: [{ sha: "1", subject: "The one commit", author: "a", at: 0 }] });
    expect(draftRequest(ahead, planRequest(ahead, "github"), null).title).toBe("The one commit");
  });

  it("writes the message and description from a task", () => {
    const ov = repo({ files: Array.from({ length: 12 }, (_, i) => entry(`f${i}`, { staged: true })) });
    const t = task({ title: "  Add   login ", summary: "\n Did the thing \nmore", review: { by: "Rae", reason: null } });
    const d = draftRequest(ov, planRequest(ov, "github"), t);
    expect(d.message).toBe("Add login\n\nDid the thing\n\nTask #12");
    expect(d.body).toBe(
      "## Summary\n\nDid the thing \nmore\n\n## Changes\n\n" +
        Array.from({ length: 10 }, (_, i) => `- f${i}`).join("\n") +
        "\n- and 2 more\n\n## Review\n\nReviewer accepted (Rae).\n\nTask #12",
    );
    const bare = repo({
      ahead: 2,
      log: [
        { sha: "1", subject: "two", author: "a", at: 0 },
        { sha: "2", subject: "one", author: "a", at: 0 },
      ],
    });
    expect(draftRequest(bare, planRequest(bare, "github"), null)).toEqual({
      message: "",
      title: "Work",
      body: "## Commits\n\n- two\n- one",
      base: "",
      draft: false,
    });
  });

  it("blocks in the order that names the first reason", () => {
    const cases: Array<[RepoOverview, RequestTask | null, string, string]> = [
      [{ repo: false }, null, "github", "Not a git repository"],
      [repo(), task({ branch: " " }), "github", "Ondrel does not know which branch this task's work is on"],
      [repo({ head: "(detached)" }), null, "github", "No branch checked out"],
      [repo({ head: "main" }), task({ branch: "main" }), "github", "main is a protected branch"],
      [repo(), task({ branch: "other" }), "github", "The work is on other"],
      [repo({ head: "release/1.2" }), null, "github", "release/1.2 is a protected branch"],
      [repo({ remotes: [] }), null, "github", "No remote"],
      [
        repo({ remotes: [{ name: "origin", url: "x", host: "git.example.org", kind: "other" }] }),
        null,
        "github",
        "Not a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote",
      ],
      [repo({ tools: { gh: false, glab: true, curl: true } }), null, "github", "GitHub CLI (gh) is not installed"],
      [repo({ files: [entry("c", { conflict: true })] }), null, "github", "Merge conflicts"],
      [repo({ files: [entry("s", { submodule: true, staged: true })] }), null, "github", "A submodule change is staged"],
    ];
    for (const [ov, t, kind, title] of cases) expect(requestBlocker(ov, t, kind)?.title).toBe(title);
    expect(requestBlocker(repo(), task(), "github")).toBeNull();
    expect(isProtectedBranch("refs/heads/Trunk", null)).toBe(true);
    expect(isProtectedBranch("hotfix/x", null)).toBe(true);
    expect(isProtectedBranch("next", "next")).toBe(true);
    expect(isProtectedBranch("feature", "main")).toBe(false);
  });

  it("checks the fields before anything runs", () => {
    const d = { message: "m", title: "t", body: "", base: "", draft: false };
    expect(checkRequestDraft({ ...d, title: " " }, true, "work")?.kind).toBe("title");
    expect(checkRequestDraft({ ...d, message: "\n" }, true, "work")?.kind).toBe("message");
    expect(checkRequestDraft({ ...d, message: "" }, false, "work")).toBeNull();
    for (const base of ["-x", "+x", "a..b", "a b", "ä"])
      expect(checkRequestDraft({ ...d, base }, true, "work")?.title).toBe("That base branch name cannot be used");
    expect(checkRequestDraft({ ...d, base: " work " }, true, "work")?.title).toBe("The base branch is this branch");
    expect(checkRequestDraft({ ...d, base: " main " }, true, "work")).toBeNull();
  });

  it("words a failed step in the sheet's terms", () => {
    const cases: Array<[string, "commit" | "push" | "publish" | "create", string, string, string]> = [
      ["UPSTREAM_DIFFERS:origin/x", "push", "github", "upstream-differs", "This branch tracks another branch"],
      ["UPSTREAM_DIFFERS:origin/x", "publish", "github", "upstream-differs", "This branch tracks another branch"],
      ["GitLab CLI (glab) is not installed.", "create", "gitlab", "no-cli", "GitLab CLI (glab) is not installed"],
      ["bash: gh: command not found", "create", "github", "no-cli", "GitHub CLI (gh) is not installed"],
      ["remote: hook: glab: not found", "push", "github", "no-cli", "GitLab CLI (glab) is not installed"],
      ["curl was not found on the login PATH.", "create", "gitea", "no-cli", "curl is not installed"],
      ["No Bitbucket, Azure DevOps, Gitea or Forgejo remote was found.", "create", "gitea", "no-remote", "No remote for requests"],
      ["HTTP 401: Bad credentials", "create", "github", "auth", "Not signed in to GitHub"],
      ["HTTP 401", "create", "azure", "auth", "Not signed in to Azure DevOps"],
      ["Permission denied (publickey).", "push", "github", "auth", "The remote refused the sign-in"],
      [" ! [rejected] work -> work (fetch first)", "push", "github", "push-rejected", "The push was rejected"],
      ['a pull request for branch "work" already exists', "create", "github", "exists", "A pull request for this branch is already open"],
      ["GraphQL: No commits between main and work", "create", "github", "no-commits", "Nothing to open a request for"],
      ["Name the base branch: Ondrel does not know this remote's default branch.", "create", "bitbucket", "base", "Name the base branch"],
      [
        "The sign-in helper did not answer within 15 seconds and was stopped. If it shows a dialog (Keychain, Touch ID), allow it, then try again.",
        "create",
        "gitea",
        "other",
        "The sign-in helper did not answer",
      ],
      [
        "The sign-in helper is still answering an earlier request for gitea.com. Try again in a moment.",
        "create",
        "gitea",
        "other",
        "The sign-in helper is still busy",
      ],
      [
        "gitea.lan:3000 is reached over plain http: Ondrel sends a sign-in over HTTPS only. Switch the remote to its https:// address, then try again.",
        "create",
        "gitea",
        "other",
        "This remote is not HTTPS",
      ],
      [
        "No sign-in for bitbucket.org: authentication required. Ondrel uses the login git keeps for bitbucket.org over HTTPS (your credential helper); store an app password or access token there, then try again.",
        "create",
        "bitbucket",
        "auth",
        "Not signed in to Bitbucket",
      ],
      ["HTTP 403: authentication failed at dev.azure.com.", "create", "azure", "auth", "Not signed in to Azure DevOps"],
      ["curl was not found on the login PATH.", "create", "github", "no-cli", "curl is not installed"],
      [
        "Pull requests need a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote.",
        "create",
        "github",
        "no-remote",
        "No remote for requests",
      ],
      ["The login shell could not be started.", "create", "github", "other", "The pull request was not opened"],
      ["fatal: something odd", "commit", "github", "other", "The commit did not go through"],
      ["fatal: something odd", "create", "gitlab", "other", "The merge request was not opened"],
      ["fatal: something odd", "publish", "github", "other", "The push did not go through"],
      ["This folder is not a git repository.", "commit", "github", "other", "The commit did not go through"],
      ["This folder is not a git repository.", "push", "github", "other", "The push did not go through"],
      ["The command did not finish in time and was stopped.", "create", "gitlab", "other", "The merge request was not opened"],
    ];
    for (const [text, step, kind, want, title] of cases) {
      const e = wordRequestError(text, step, kind);
      expect([e.kind, e.title], text).toEqual([want, title]);
    }
    expect(wordRequestError("Name the base branch: x", "create", "bitbucket").body).toBe(
      "Ondrel does not know the default branch of this Bitbucket remote. Fill in Base branch, then try again.",
    );
    expect(wordRequestError("bash: gh: command not found", "create", "github").detail).toBe("");
    expect(wordRequestError("curl was not found on the login PATH.", "create", "github").body).toBe(
      "Bitbucket requests go through curl. Install it, then try again.",
    );
    expect(wordRequestError("fatal: something odd", "commit", "github").detail).toBe("fatal: something odd");
  });

  it("normalises folder keys", () => {
    const cases: Array<[string, string]> = [
      [" /a/./b//c/ ", "/a/b/c"],
      ["/a/../../b", "/b"],
      ["a/../..", ".."],
      ["", "."],
      ["/..", "/"],
    ];
    for (const [p, want] of cases) expect(normFolder(p)).toBe(want);
  });
});

describe("the diff view", () => {
  it("numbers both sides and pairs removals with the additions after them", () => {
    const rows = diffRows("a\nb\nc\n", "a\nB\nc\nd\n");
    expect(rows.map((r) => `${r.kind}:${r.a ?? "-"}:${r.b ?? "-"}:${r.text}`)).toEqual([
      "same:1:1:a",
      "del:2:-:b",
      "add:-:2:B",
      "same:3:3:c",
      "add:-:4:d",
    ]);
    const pairs = splitPairs(rows).map(([l, r]) => [l?.text ?? null, r?.text ?? null]);
    expect(pairs).toEqual([
      ["a", "a"],
      ["b", "B"],
      ["c", "c"],
      [null, "d"],
    ]);
  });
});

describe("what a session in a worktree is doing", () => {
  const pane = (working: boolean, ask: string | null = null) => ({ working, ask: ask ? { kind: ask } : null });
  it.each([
    // A terminal agent reads as its events said.
    ["terminal agent working", "working", false, undefined, "working"],
    ["terminal agent asks permission", "permission", false, undefined, "permission"],
    ["terminal agent stopped with an error", "error", false, undefined, "error"],
    ["terminal session with no agent events", undefined, false, undefined, "idle"],
    // A driven session's turn is in its pane.
    ["driven turn under way", undefined, true, pane(true), "working"],
    ["driven turn asks for a tool's permission", undefined, true, pane(true, "perm"), "permission"],
    ["driven turn asks a question", "working", true, pane(false, "ask"), "input"],
    ["driven turn ended", "working", true, pane(false), "idle"],
    ["driven session with an error", "error", true, pane(false), "error"],
    ["driven session never shown", undefined, true, undefined, "idle"],
  ] as const)("%s", (_name, agent, driven, p, want) => {
    expect(sessionTurn(agent, driven, p)).toBe(want);
  });
});
