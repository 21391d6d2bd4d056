// A start that did not happen lets go of the worktree it asked for.
import { describe, expect, it, vi } from "vitest";

const released: unknown[][] = [];

vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions: [] } }, persist: () => undefined }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));
vi.mock("../../../src/features/terminals/view", () => ({ terminalState: () => null, showInTerminal: () => undefined }));
vi.mock("../../../src/features/conversation/commands", () => ({ transcript: async () => null }));
vi.mock("../../../src/features/roles/commands", () => ({ rolesLoad: async () => null }));
const offers: string[] = [];
vi.mock("../../../src/features/sessions/holder", () => ({
  offerHolderClear: (e: Error, where: { host?: string }) => void offers.push(`${where.host ?? "here"} ${e.message}`),
}));
vi.mock("../../../src/features/sessions/hosts", () => ({ hostLabelOf: (h: string) => h }));
vi.mock("../../../src/features/sessions/records", () => ({ records: () => [] }));
vi.mock("../../../src/features/sessions/commands", () => ({
  worktreeRelease: async (...args: unknown[]) => void released.push(args),
}));

const { offerHeldClear, releaseOwnWorktree } = await import("../../../src/features/sessions/own_worktree");
const { CommandError } = await import("../../../src/core/errors");

describe("releaseOwnWorktree", () => {
  it("lets go of the worktree whether the start made it, found it or moved the worker into it", async () => {
    const r = { id: "w1", name: "W", kind: "agent" as const, cwd: "/r/app" };
    const cases: Array<[{ created: boolean; moved: { claudeSessionId: string } | null }, boolean]> = [
      [{ created: true, moved: null }, true],
      [{ created: false, moved: { claudeSessionId: "c" } }, false],
      [{ created: false, moved: null }, false],
    ];
    for (const [own, drop] of cases) {
      released.length = 0;
      await releaseOwnWorktree(r, { path: "/r/app-wt/x", branch: "feat/x", ...own });
      expect(released).toEqual([["/r/app-wt/x", "w1", drop, undefined]]);
    }
  });
});

describe("offerHeldClear", () => {
  it("offers to clear only a holder that still runs there, on the session's host", () => {
    const held = "The worktree /r/app-wt/x is held by B, which still runs there; a session writes only its own.";
    const r = { id: "w1", name: "W", kind: "agent" as const, cwd: "/r/app", host: "box" };
    offerHeldClear(r, new CommandError(held, "held"));
    offerHeldClear(r, new CommandError("The worktree /r/app-wt/x is held by B, which is starting; try again in up to 2 minutes."));
    offerHeldClear(r, new Error(held));
    expect(offers).toEqual([`box ${held}`]);
  });
});
