import { describe, expect, it, vi } from "vitest";

const answers: Record<string, unknown> = { "/w/app/src": "/w/app", "/w/gone": "-", "/w/new": "-", "/w/plain": null };
const ws = { state: { rootMemo: { "/w/gone": "/w" } as Record<string, string> } };
let saves = 0;
const infoCalls: string[] = [];
let infoFails = false;
vi.mock("../../../src/app/state", () => ({ ws, persist: () => void saves++ }));
vi.mock("../../../src/features/project/commands", () => ({
  projectRoot: async (cwd: string) => {
    if (cwd === "/w/app/broken") throw new Error("git failed");
    return answers[cwd];
  },
  projectInfo: async (root: string) => {
    infoCalls.push(root);
    if (infoFails) throw new Error("git failed");
    return { exists: true, repo: true, branch: "main", worktrees: 1, worktree_paths: [root] };
  },
}));

const { filingRoot, knownRoot, rootReady } = await import("../../../src/features/project/roots");
const { projectFacts, projectShown } = await import("../../../src/features/project/info");

describe("project roots of folders", () => {
  it("keeps a root found, and uses the kept one when the command has no answer", async () => {
    const folders = ["/w/app/src", "/w/gone", "/w/new", "/w/plain", "/w/app/broken"];
    await Promise.all(folders.map(rootReady));
    expect(ws.state.rootMemo).toEqual({ "/w/gone": "/w", "/w/app/src": "/w/app" });
    expect(saves).toBe(1);
    expect(folders.map(knownRoot)).toEqual(["/w/app", "/w", null, null, "/w/app/broken"]);
    // For filing: no answer leaves the folder to its path, null is outside
    // any project, a failed lookup makes the folder its own root.
    expect(folders.map((f) => filingRoot(f).root)).toEqual(["/w/app", "/w", undefined, null, "/w/app/broken"]);
    expect(filingRoot("/w/unasked")).toEqual({ asked: false, root: undefined });
  });
});

describe("project facts", () => {
  it("asks once a minute per root, never twice at once, and waits out a failure too", async () => {
    const redraws = vi.fn();
    projectShown("/w/app", redraws, 0);
    projectShown("/w/app", redraws, 70_000); // the first call still runs
    await vi.waitFor(() => expect(redraws).toHaveBeenCalledTimes(1));
    expect(projectFacts("/w/app")?.branch).toBe("main");
    projectShown("/w/app", redraws, 59_000);
    expect(infoCalls).toEqual(["/w/app"]);

    infoFails = true;
    projectShown("/w/app", redraws, 60_000);
    await Promise.resolve();
    await Promise.resolve();
    projectShown("/w/app", redraws, 61_000);
    expect(infoCalls).toEqual(["/w/app", "/w/app"]);
    expect(projectFacts("/w/app")?.branch).toBe("main");
    projectShown("/w/app", redraws, 120_000);
    expect(infoCalls).toEqual(["/w/app", "/w/app", "/w/app"]);
  });
});
