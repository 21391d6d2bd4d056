// A start that did not happen lets go of the worktree it asked for.
import { describe, expect, it, vi } from "vitest";

const released: unknown[][] = [];

vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions: [] } }, persist: () => undefined }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));
vi.mock("../../../src/features/terminals/view", () => ({ terminalState: () => null, showInTerminal: () => undefined }));
vi.mock("../../../src/features/conversation/commands", () => ({ transcript: async () => null }));
vi.mock("../../../src/features/roles/commands", () => ({ rolesLoad: async () => null }));
vi.mock("../../../src/features/sessions/holder", () => ({ offerHolderClear: () => undefined }));
vi.mock("../../../src/features/sessions/records", () => ({ records: () => [] }));
vi.mock("../../../src/features/sessions/commands", () => ({
  worktreeRelease: async (...args: unknown[]) => void released.push(args),
}));

const { releaseOwnWorktree } = await import("../../../src/features/sessions/own_worktree");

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
