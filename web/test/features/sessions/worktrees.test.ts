import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: Array<[string, string, string | undefined]> = [];
let answer: { removed: boolean; branch: string; kept: string } | Error = { removed: true, branch: "feat/x", kept: "" };
vi.mock("../../../src/features/sessions/commands", () => ({
  worktreeClose: async (path: string, id: string, host?: string) => {
    calls.push([path, id, host]);
    if (answer instanceof Error) throw answer;
    return answer;
  },
}));
const toasts: string[] = [];
vi.mock("../../../src/ui/toast", () => ({ toast: (t: string) => void toasts.push(t) }));

const { closeWorktree } = await import("../../../src/features/sessions/worktrees");

describe("a closed session's worktree", () => {
  beforeEach(() => {
    calls.length = 0;
    toasts.length = 0;
  });

  it("is closed after the program ended, in the folder where it ran", async () => {
    let end!: () => void;
    const ended = new Promise<void>((done) => (end = done));
    const closing = closeWorktree({ id: "s1", name: "Export", branch: "feat/x", cwd: "/w/app-wt/x" }, ended);
    await Promise.resolve();
    expect(calls).toEqual([]);
    end();
    await closing;
    expect(calls).toEqual([["/w/app-wt/x", "s1", undefined]]);
    expect(toasts).toEqual([]);
    await closeWorktree({ id: "s2", branch: "feat/y", cwd: "/local", host: "box", rcwd: "/srv/app-wt/y" }, Promise.resolve());
    expect(calls.at(-1)).toEqual(["/srv/app-wt/y", "s2", "box"]);
  });

  it("says why a worktree was kept, and nothing for sessions without a branch or a failed call", async () => {
    answer = { removed: false, branch: "", kept: "feat/x has uncommitted changes" };
    await closeWorktree({ id: "s1", name: "Docs-writer-7f2a", branch: "feat/x", cwd: "/w/x" }, Promise.reject(new Error("gone")));
    expect(toasts).toEqual(["7f2a closed. Its worktree /w/x was kept: feat/x has uncommitted changes."]);
    await closeWorktree({ id: "s3", cwd: "/w/z" }, Promise.resolve());
    answer = new Error("invalid host or folder");
    await closeWorktree({ id: "s4", branch: "feat/z", cwd: "/w/z" }, Promise.resolve());
    expect(calls.map((c) => c[1])).toEqual(["s1", "s4"]);
    expect(toasts.length).toBe(1);
  });
});
