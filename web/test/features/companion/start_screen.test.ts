import { describe, expect, it, vi } from "vitest";

let installAnswer: unknown = { ok: true, say: "Ondrel is installed. Ready." };
let versionReads = 0;
vi.mock("../../../src/features/companion/commands", () => ({
  instanceVersion: () => {
    versionReads++;
    return Promise.resolve("ondrel 3.12.15");
  },
  ondrelLocalStatus: () => Promise.resolve({ state: "current" }),
  ondrelLocalInstall: () => Promise.resolve(installAnswer),
  setupCancel: () => Promise.resolve(null),
}));
vi.mock("../../../src/core/ipc", () => ({ listen: () => Promise.resolve(() => undefined) }));
vi.mock("../../../src/ui/toast", () => ({ ask: () => Promise.resolve(null), showToast: () => undefined }));

const view = await import("../../../src/features/companion/view");

describe("the start screen after its installation", () => {
  it("shows done until the sign-in state has been read again, then goes back to idle", async () => {
    let release!: () => void;
    const reads: string[] = [];
    view.setSignInCheck(() => {
      reads.push("sign-in");
      return new Promise<void>((r) => (release = r));
    });
    await view.startScreenInstall(false);
    expect(view.companion.start).toEqual({ phase: "done", note: "Ready." });
    expect(reads).toEqual(["sign-in"]);
    release();
    await vi.waitFor(() => expect(view.companion.start).toEqual({ phase: "idle" }), { timeout: 30_000 });
  });

  it("also leaves done when the sign-in read fails, and a failed answer stays as it is", async () => {
    view.setSignInCheck(() => Promise.reject(new Error("no answer")));
    await view.startScreenInstall(false);
    await vi.waitFor(() => expect(view.companion.start).toEqual({ phase: "idle" }), { timeout: 30_000 });

    let asked = 0;
    view.setSignInCheck(() => {
      asked++;
      return Promise.resolve();
    });
    installAnswer = { ok: false, say: "", detail: "x" };
    await view.startScreenInstall(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(asked).toBe(0);
    expect(view.companion.start).toMatchObject({ phase: "failed", say: "It did not finish." });
    // The version is read on its own schedule, not after this screen's installations.
    expect(versionReads).toBe(0);
  });
});
