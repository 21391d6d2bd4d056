import { describe, expect, it, vi } from "vitest";

const answers: Record<string, unknown> = { "/w/app/src": "/w/app", "/w/gone": "-", "/w/new": "-" };
const ws = { state: { rootMemo: { "/w/gone": "/w" } as Record<string, string> } };
let saves = 0;
vi.mock("../../../src/app/state", () => ({ ws, persist: () => void saves++ }));
vi.mock("../../../src/features/project/commands", () => ({ projectRoot: async (cwd: string) => answers[cwd] }));

const { knownRoot, rootReady } = await import("../../../src/features/project/roots");

describe("project roots of folders", () => {
  it("keeps a root found, and uses the kept one when the command has no answer", async () => {
    await Promise.all(["/w/app/src", "/w/gone", "/w/new"].map(rootReady));
    expect(ws.state.rootMemo).toEqual({ "/w/gone": "/w", "/w/app/src": "/w/app" });
    expect(saves).toBe(1);
    expect(["/w/app/src", "/w/gone", "/w/new"].map(knownRoot)).toEqual(["/w/app", "/w", null]);
  });
});
