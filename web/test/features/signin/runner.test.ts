// The one sign-in runner the dialog and the Account screen share: a start
// while a run goes is left alone, a connected run that went back to idle
// starts anew, another address waits for the next start, a failure line is
// not the end of a run, lines of an older run and its late answer are
// dropped, also while a cancelled run's tool still prints.
import { beforeEach, describe, expect, it, vi } from "vitest";

type Outcome = { status: number | null; events: number; stderr: string; problem: string | null };
const calls: Array<{ run: number; url?: string }> = [];
const cancels: number[] = [];
const pending = new Map<number, (o: Outcome) => void>();
let emit: (line: string) => void = () => undefined;
const toasts: string[] = [];
// A cancel makes the run answer at once, unless the test holds its answer.
const held = { cancel: false };
const status = { current: null as unknown };

vi.mock("../../../src/features/signin/commands", () => ({
  cloudTrialStart: (run: number, url?: string) => {
    calls.push(url ? { run, url } : { run });
    return new Promise<Outcome>((resolve) => pending.set(run, resolve));
  },
  cloudTrialCancel: async (run: number) => {
    cancels.push(run);
    if (!held.cancel) pending.get(run)?.({ status: null, events: 0, stderr: "", problem: "cancelled" });
  },
  openInBrowser: async () => undefined,
  onSignInLine: async (fn: (line: string) => void) => {
    emit = fn;
    return () => undefined;
  },
}));
vi.mock("../../../src/ui/toast", () => ({ toast: (t: string) => toasts.push(t) }));
vi.mock("../../../src/features/tasks/store", () => ({
  store: {
    computer: {
      get status() {
        return status.current;
      },
    },
  },
  readComputerStatus: async () => undefined,
}));

const { runner, startSignIn, chooseAddress } = await import("../../../src/features/signin/runner");
const { shownOf } = await import("../../../src/features/signin/logic");

const tick = () => new Promise((r) => setTimeout(r, 0));
const last = () => calls[calls.length - 1]!;

describe("the shared sign-in runner", () => {
  beforeEach(async () => {
    // Each test begins with the runner idle: a run left going is cancelled.
    if (runner.going) pending.get(runner.run)?.({ status: null, events: 0, stderr: "", problem: "cancelled" });
    await tick();
    calls.length = cancels.length = toasts.length = 0;
    held.cancel = false;
    chooseAddress(null);
    status.current = null;
  });

  it("a second start while the run goes changes nothing; its code and failure read per view", async () => {
    const first = startSignIn();
    await tick();
    expect(await startSignIn()).toBeNull();
    expect(calls).toHaveLength(1);
    emit(JSON.stringify({ event: "code", user_code: "WDJB-MJHT", verification_uri: "https://other.example/activate" }));
    expect(shownOf(runner, "screen")).toMatchObject({
      title: "Continue in your browser",
      reason: "Code WDJB-MJHT",
      link: "https://other.example/activate",
      actions: [{ id: "copy" }, { id: "cancel" }],
    });
    expect(shownOf(runner, "dialog")!.actions.map((a) => a.id)).toEqual(["copy"]);
    pending.get(last().run)!({ status: 1, events: 1, stderr: "", problem: null });
    await first;
    expect(runner.phase).toBe("failed");
    expect(shownOf(runner, "screen")).toMatchObject({ title: "Not signed in", body: "Sign-in was interrupted. Try again." });
    expect(shownOf(runner, "dialog")).toMatchObject({
      title: "Not connected",
      body: "Sign-in was interrupted. Close this and connect again.",
    });
  });

  it("a connected run goes back to idle and says the team; a new start then cancels it and runs anew", async () => {
    status.current = { ok: true, connected: true, workspace: "Acme" };
    void startSignIn();
    await tick();
    const first = last().run;
    emit(JSON.stringify({ event: "connected" }));
    expect(shownOf(runner, "screen")).toMatchObject({ title: "Signed in", body: "Checking your Ondrel sign-in." });
    await tick();
    expect(toasts).toEqual(["Connected to Acme"]);
    expect(runner.phase).toBe("idle");
    expect(shownOf(runner, "screen")).toBeNull();
    expect(shownOf(runner, "dialog")).toMatchObject({ title: "Connected" });
    void startSignIn();
    await tick();
    expect(cancels).toEqual([first]);
    expect(calls.map((c) => c.run)).toEqual([first, last().run]);
    expect(last().run).toBeGreaterThan(first);
    expect(runner.phase).toBe("starting");
  });

  it("a run started anew after a connect listens only once the old run has answered", async () => {
    void startSignIn();
    await tick();
    const first = last().run;
    emit(JSON.stringify({ event: "connected" }));
    await tick();
    expect(runner.phase).toBe("idle");
    held.cancel = true;
    void startSignIn();
    await tick();
    expect(cancels).toEqual([first]);
    expect(calls.map((c) => c.run)).toEqual([first]);
    // The old tool's last words reach every listener; none is the new run's yet.
    for (const l of [{ event: "error", code: "denied", message: "" }, { event: "connected" }]) emit(JSON.stringify(l));
    expect(runner.phase).toBe("starting");
    expect(runner.connected).toBe(false);
    pending.get(first)!({ status: null, events: 0, stderr: "", problem: "cancelled" });
    await tick();
    expect(calls).toHaveLength(2);
    expect(runner.run).toBe(last().run);
    emit(JSON.stringify({ event: "code", user_code: "WDJB-MJHT", verification_uri: "https://other.example/activate" }));
    expect(shownOf(runner, "screen")).toMatchObject({ title: "Continue in your browser", reason: "Code WDJB-MJHT" });
  });

  it("another address goes with the next start only, and lines of an older run are dropped", async () => {
    const first = startSignIn();
    await tick();
    const old = last().run;
    const oldEmit = emit;
    chooseAddress("https://eu.ondrel.example");
    await tick();
    // The run going keeps its address and is not started again.
    expect(calls).toEqual([{ run: old }]);
    expect(cancels).toEqual([]);
    expect(runner.run).toBe(old);
    pending.get(old)!({ status: null, events: 0, stderr: "", problem: "cancelled" });
    await first;
    void startSignIn();
    await tick();
    expect(last()).toEqual({ run: runner.run, url: "https://eu.ondrel.example" });
    expect(runner.run).toBeGreaterThan(old);
    oldEmit(JSON.stringify({ event: "error", code: "denied", message: "" }));
    expect(runner.phase).toBe("starting");
    emit(JSON.stringify({ event: "connected" }));
    await tick();
    expect(runner.address).toBeNull();
  });

  it.each([
    {
      name: "a connected line after an error",
      lines: [{ event: "error", code: "denied", message: "" }, { event: "connected" }],
      screen: { title: "Signed in", body: "Checking your Ondrel sign-in." },
    },
    {
      name: "a new code after an error",
      lines: [
        { event: "error", code: "interrupted", message: "" },
        { event: "code", user_code: "QRST-UVWX", verification_uri: "https://other.example/activate" },
      ],
      screen: { title: "Continue in your browser", reason: "Code QRST-UVWX" },
    },
  ])("$name of the same run is still shown", async ({ lines, screen }) => {
    void startSignIn();
    await tick();
    for (const l of lines) emit(JSON.stringify(l));
    expect(shownOf(runner, "screen")).toMatchObject(screen);
  });
});
