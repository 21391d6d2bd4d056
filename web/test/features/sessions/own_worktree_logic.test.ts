import { describe, expect, it } from "vitest";
import {
  heldWorktreeRefusal,
  ownBranchName,
  restartMessage,
  sameFolder,
  writesInRepo,
} from "../../../src/features/sessions/own_worktree_logic";

describe("a worker's own worktree", () => {
  it.each([
    [["own_worktree"], true],
    [["sandbox", "spec"], true],
    [["sandbox", "review_records"], false],
    [[], false],
  ])("a role writing %j writes in the repository: %s", (write, yes) => {
    expect(writesInRepo({ profile: { write } })).toBe(yes);
  });

  it.each([
    ["feat/login", 7, "feat/login"],
    ["  ", 7, "feat/task-7-ab12"],
    [undefined, undefined, "feat/work-ab12"],
  ])("the branch from %j and task %j is %s", (branch, task, name) => {
    expect(ownBranchName(branch, task, "ab12")).toBe(name);
  });

  it("compares folders without their trailing slashes", () => {
    expect(sameFolder("/r/app-wt/x/", "/r/app-wt/x")).toBe(true);
    expect(sameFolder("/r/app", "/r/app-wt/x")).toBe(false);
  });

  it("refuses a worktree another live worker of the same computer works in or below", () => {
    const other = (folder: string, o: Partial<{ host: string | null; live: boolean; id: string }> = {}) => ({
      id: "b",
      name: "Bea",
      folder,
      host: null,
      live: true,
      ...o,
    });
    const refused =
      "/r/app-wt/x is Bea's worktree; a session writes only its own. Give this one another branch (cloud_start_session branch) or close Bea first.";
    const cases: Array<[ReturnType<typeof other>, string | null]> = [
      [other("/r/app-wt/x/"), refused],
      [other("/r/app-wt/x/sub"), refused],
      [other("/r/app-wt/xy"), null],
      [other("/r/app-wt/x", { live: false }), null],
      [other("/r/app-wt/x", { host: "box" }), null],
      [other("/r/app-wt/x", { id: "a" }), null],
    ];
    for (const [o, want] of cases) expect(heldWorktreeRefusal("/r/app-wt/x", "a", [o], null)).toBe(want);
  });

  it("words the restart's first message from the earlier conversation, cut where it is long", () => {
    const text = restartMessage({
      role: "developer",
      folder: "/r/app-wt/x",
      branch: "feat/x",
      oldFolder: "/r/app",
      goal: `  ${"g".repeat(1501)} `,
      lastReply: "r".repeat(1201),
      changed: Array.from({ length: 32 }, (_, i) => `/r/app/f${i}`),
    });
    const paras = text.split("\n\n");
    expect(paras[0]).toBe(
      "You were restarted as developer and now work in your own worktree /r/app-wt/x on branch feat/x. Your earlier conversation stays in /r/app; this is a fresh start with what you need to go on.",
    );
    expect(paras[1]).toBe(`Your goal:\n${"g".repeat(1500)} …`);
    expect(paras[2]).toBe(`Where it stood (your last reply, shortened):\n${"r".repeat(1200)}`);
    const files = paras[3]!.split("\n");
    expect(files[0]).toBe(
      "Files you had changed in /r/app (not in this worktree; carry over what is still needed, by a commit on your branch):",
    );
    expect(files.slice(1, 3)).toEqual(["- /r/app/f0", "- /r/app/f1"]);
    expect(files.length).toBe(32);
    expect(files.at(-1)).toBe("- … and 2 more");
    expect(paras[4]).toBe("Go on from here in /r/app-wt/x. Ask the Rovur on the Ondrel bus if something is unclear.");
    // Without a goal, a reply or changed files only the first and last paragraphs stay.
    const bare = restartMessage({ role: "tester", folder: "/w", branch: "b", oldFolder: "/o", goal: null, lastReply: " ", changed: [] });
    expect(bare.split("\n\n").length).toBe(2);
    // A task worker whose conversation says no goal is left its shared task.
    const base = { role: "tester", folder: "/w", branch: "b", oldFolder: "/o", lastReply: null, changed: [], task: 7 };
    expect(restartMessage({ ...base, goal: null }).split("\n\n")[1]).toBe("Your goal:\nShared task #7");
    expect(restartMessage({ ...base, goal: "Fix it." }).split("\n\n")[1]).toBe("Your goal:\nFix it.");
  });
});
