import { describe, expect, it, vi } from "vitest";

let installAnswer: unknown = { ok: true, say: "Ondrel is installed. Ready." };
let versionReads = 0;
let localStatus: unknown = { state: "current" };
let statusReads = 0;
let statusHeld = Promise.resolve();
let installs = 0;
vi.mock("../../../src/features/companion/commands", () => ({
  instanceVersion: () => {
    versionReads++;
    return Promise.resolve("ondrel 3.12.15");
  },
  ondrelLocalStatus: () => {
    statusReads++;
    return statusHeld.then(() => localStatus);
  },
  ondrelLocalInstall: () => {
    installs++;
    return Promise.resolve(installAnswer);
  },
  setupCancel: () => Promise.resolve(null),
}));
vi.mock("../../../src/core/ipc", () => ({ listen: () => Promise.resolve(() => undefined) }));
vi.mock("../../../src/ui/toast", () => ({ ask: () => Promise.resolve(null), showToast: () => undefined }));

const view = await import("../../../src/features/companion/view");
const { UNREADABLE } = await import("../../../src/features/companion/install");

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

describe("the start screen shown for the first time", () => {
  const cases: Array<{ status: unknown; installs: number; start: object }> = [
    { status: { state: "missing" }, installs: 1, start: { phase: "failed", say: "Nothing was changed. No checksum." } },
    {
      status: { state: "unknown", reason: "ondrel --version printed nothing" },
      installs: 0,
      start: { phase: "failed", say: UNREADABLE, detail: "ondrel --version printed nothing", placed: false },
    },
    { status: { state: "ok" }, installs: 0, start: { phase: "idle" } },
  ];
  it.each(cases)("checks the status again, then installs only a missing tool, once: $status.state", async (c) => {
    view.companion.startShown = false;
    view.companion.start = { phase: "idle" };
    localStatus = c.status;
    installAnswer = { ok: false, say: "Nothing was changed. No checksum." };
    statusReads = installs = 0;
    view.startScreenShown();
    view.startScreenShown();
    await vi.waitFor(() => expect(view.companion.start).toMatchObject(c.start));
    await new Promise((r) => setTimeout(r, 0));
    expect(statusReads).toBe(1);
    expect(installs).toBe(c.installs);
  });
});

describe("two installations", () => {
  it("never run at once: the button pressed while the first start reads the status is the only one", async () => {
    view.companion.startShown = false;
    view.companion.start = { phase: "idle" };
    localStatus = { state: "missing" };
    let letStatus!: () => void;
    statusHeld = new Promise<void>((r) => (letStatus = r));
    let finish!: (a: unknown) => void;
    installAnswer = new Promise((r) => (finish = r));
    installs = 0;
    view.startScreenShown();
    const pressed = view.startScreenInstall(false);
    await vi.waitFor(() => expect(view.companion.start.phase).toBe("running"));
    letStatus();
    await new Promise((r) => setTimeout(r, 10));
    expect(installs).toBe(1);
    finish({ ok: false, say: "No checksum." });
    await pressed;
    expect(installs).toBe(1);
    expect(view.companion.start).toMatchObject({ phase: "failed", say: "No checksum." });
    statusHeld = Promise.resolve();
  });
});
