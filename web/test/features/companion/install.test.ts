import { describe, expect, it } from "vitest";
import {
  UNREADABLE,
  accountRowTip,
  autoStartVerdict,
  backgroundRefusal,
  ondrelRow,
  refusalToast,
  sameOutcome,
  startOnAnswer,
  startOnEvent,
  startOnRejected,
  startRunning,
  statusCache,
} from "../../../src/features/companion/install";

function deferred() {
  let resolve!: (v: unknown) => void;
  const p = new Promise<unknown>((r) => (resolve = r));
  return { p, resolve };
}

describe("local status cache", () => {
  it("shares one call, reuses ok, asks again for a stale other state", async () => {
    let now = 1000;
    let calls = 0;
    let answer: unknown = { state: "missing", need: "3.12.15" };
    const gate = deferred();
    const cache = statusCache(
      async () => {
        calls++;
        await gate.p;
        return answer;
      },
      () => now,
    );
    expect(cache.wantsCheck(false)).toBe(true);
    const a = cache.get();
    const b = cache.get();
    expect(cache.wantsCheck(false)).toBe(false); // one under way
    gate.resolve(null);
    expect(await a).toEqual({ state: "missing", need: "3.12.15" });
    await b;
    expect(calls).toBe(1);
    expect(cache.action()).toBe("install");
    now += 30_000;
    expect(cache.wantsCheck(false)).toBe(false);
    now += 1;
    expect(cache.wantsCheck(false)).toBe(true);
    expect(cache.wantsCheck(true)).toBe(false); // an installation runs
    answer = { state: "ok" };
    await cache.get();
    await cache.get();
    expect(calls).toBe(2);
    now += 60_000;
    expect(cache.wantsCheck(false)).toBe(false);
    await cache.get(true);
    expect(calls).toBe(3);
  });

  it("keeps no status for a failed call or an answer without a state", async () => {
    for (const fetch of [() => Promise.reject("boom"), () => Promise.resolve({ version: "x" }), () => Promise.resolve("ok")]) {
      const cache = statusCache(fetch, () => 0);
      expect(await cache.get()).toBeNull();
      expect(cache.action()).toBeNull();
    }
  });
});

describe("the Ondrel row", () => {
  const old = { state: "old", need: "3.12.15" };
  it.each([
    [null, null, { badge: "Checking…", dim: true, dot: null, text: "Context, agent bus and hooks for every session." }],
    [
      null,
      old,
      {
        badge: "Checking…",
        text: "Older than this app needs. This app works with Ondrel 3.12.15 or newer.Context, agent bus and hooks for every session.",
      },
    ],
    [
      { ok: false, error: "ondrel not found on the login PATH." },
      null,
      { badge: "Unreachable", dot: "error", text: "ondrel not found on the login PATH." },
    ],
    [
      { ok: true, line: "ondrel 3.12.17" },
      { state: "ok" },
      { badge: "3.12.17", dot: "done", text: "Context, agent bus and hooks for every session." },
    ],
    [
      { ok: true, line: "ondrel 3.12.14" },
      old,
      {
        badge: "3.12.14",
        dot: "warn",
        tip: "Older than this app needs",
        text: "Older than this app needs. This app works with Ondrel 3.12.15 or newer.Context, agent bus and hooks for every session.",
      },
    ],
    [
      { ok: true, line: "WARNING: Modified redistribution of ondrel" },
      null,
      { badge: "Modified copy", dot: "warn", tip: "Not built from the official Ondrel source" },
    ],
  ] as const)("%j", (outcome, status, want) => {
    expect(ondrelRow(outcome as never, status as never)).toMatchObject(want);
  });

  it.each([
    [{ ok: true, line: "ondrel 3.12.17 (official, https://ondrel.dev/source)" }, "Ondrel 3.12.17 runs on this computer"],
    [{ ok: true, line: "ondrel v3.12.16-beta" }, "Ondrel 3.12.16-beta runs on this computer"],
    [{ ok: true, line: "something else" }, "Ondrel something else runs on this computer"],
    [{ ok: true, line: "WARNING: Modified redistribution of ondrel" }, "A modified copy of Ondrel runs on this computer"],
    [{ ok: false, error: "ondrel not found on the login PATH" }, "ondrel not found on the login PATH"],
  ] as const)("account row tip %j", (outcome, tip) => {
    expect(accountRowTip(outcome)).toBe(tip);
  });

  it("names the source and links only the official one", () => {
    expect(ondrelRow({ ok: true, line: "ondrel 3.12.17 (official, https://ondrel.dev/source)" }, null)).toMatchObject({
      badge: "3.12.17 · official source",
      link: { href: "https://ondrel.dev/source", official: true, prefix: " Source: " },
    });
    expect(ondrelRow({ ok: true, line: "ondrel 3.12.17 (fork, https://example.org/x)" }, null).link?.official).toBe(false);
    expect(sameOutcome({ ok: true, line: "a" }, { ok: true, line: "a" })).toBe(true);
    expect(sameOutcome({ ok: true, line: "a" }, { ok: false, error: "a" })).toBe(false);
    expect(sameOutcome(null, { ok: true, line: "a" })).toBe(false);
  });
});

describe("refusals", () => {
  it("words why an agent did not start", () => {
    expect(refusalToast({ state: "missing" }, "install")).toBe(
      "The agent did not start: Ondrel is not installed on this computer. Install Ondrel to start it, or choose Start without Ondrel.",
    );
    expect(refusalToast({ state: "old", need: "3.12.15", version: "ondrel 3.12.14", path: "~/.local/bin/ondrel" }, "update")).toBe(
      "The agent did not start: it needs Ondrel 3.12.15, and ~/.local/bin/ondrel is 3.12.14. Update Ondrel to start it, or choose Start without Ondrel.",
    );
    expect(refusalToast({ state: "old", need: "3.12.15" }, "update")).toBe(
      "The agent did not start: it needs Ondrel 3.12.15. Update Ondrel to start it, or choose Start without Ondrel.",
    );
    expect(refusalToast({ state: "old" }, "update")).toBe(
      "The agent did not start: the Ondrel on this computer is older than this app needs. Update Ondrel to start it, or choose Start without Ondrel.",
    );
    expect(backgroundRefusal("update")).toContain("Update it in Settings › Ondrel");
  });
});

describe("start screen installation", () => {
  it("follows the job's events", () => {
    let s = startRunning();
    expect(s).toEqual({ phase: "running", step: "Starting", percent: null, firm: false });
    s = startOnEvent(s, { kind: "progress", done: 0, total: 0 });
    expect(s).toEqual(startRunning()); // no total: nothing changes
    s = startOnEvent(s, { kind: "progress", done: 1048576 * 3, total: 1048576 * 12 });
    expect(s).toMatchObject({ percent: 25, step: "3.0 of 12.0 MB" });
    s = startOnEvent(s, { kind: "step", text: "Checking the checksum" });
    s = startOnEvent(s, { kind: "line", text: "noise" });
    s = startOnEvent(s, { kind: "firm" });
    expect(s).toEqual({ phase: "running", step: "Checking the checksum", percent: 25, firm: true });
  });

  it("ends with the job's answer", () => {
    expect(startOnAnswer({ ok: true, say: "Ondrel is installed.  It is 3.12.17." })).toEqual({ phase: "done", note: "It is 3.12.17." });
    expect(startOnAnswer({ ok: false, say: "  ", detail: "log", marks: ["path"] })).toEqual({
      phase: "failed",
      say: "It did not finish.",
      detail: "log",
      placed: true,
    });
    expect(startOnAnswer({ ok: false, say: "Checksum mismatch; nothing was installed.", marks: [] })).toMatchObject({ placed: false });
    // The core sends the marks keyed by name.
    expect(startOnAnswer({ ok: false, say: "", detail: "", marks: { path: "/home/u/.local/bin/ondrel" } })).toMatchObject({ placed: true });
    expect(startOnAnswer({ ok: false, say: "", detail: "", marks: { pathfix: "/home/u/.bashrc" } })).toMatchObject({ placed: false });
    expect(startOnRejected(true, "cancelled", "Cancelled. Nothing was installed.", "x")).toEqual({ phase: "idle" });
    expect(startOnRejected(false, "cancelled", "Cancelled. Nothing was installed.", "Cancelled.")).toMatchObject({
      phase: "failed",
      detail: "Cancelled. Nothing was installed.",
    });
    // After Stop, a failure of another kind is shown whatever its words.
    expect(startOnRejected(true, "", "Cancelled. Nothing was installed.", "x")).toMatchObject({ phase: "failed" });
  });

  it("starts by itself only for a missing tool; an unreadable one is never installed over", () => {
    expect(autoStartVerdict({ state: "missing" })).toBe("install");
    expect(autoStartVerdict({ state: "old" })).toBe("skip");
    expect(autoStartVerdict(null)).toBe("skip");
    expect(autoStartVerdict({ state: "unknown", reason: "ondrel --version printed no version (exit 1)" })).toEqual({
      failed: { phase: "failed", say: UNREADABLE, detail: "ondrel --version printed no version (exit 1)", placed: false },
    });
  });
});
