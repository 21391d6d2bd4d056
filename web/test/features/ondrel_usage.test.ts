import { describe, expect, it, vi } from "vitest";

import {
  commandPreview,
  compact,
  hintKey,
  noteRefusal,
  pickHint,
  readStore,
  showsSaved,
  trimStore,
  usageFigures,
  type SessionUsage,
  type WasteItem,
} from "../../src/features/ondrel_usage/logic";

const base: SessionUsage = {
  found: true,
  reads: 0,
  searches: 0,
  shell: 0,
  recalls: 0,
  edits: 0,
  other: 0,
  kept_out: 0,
  all_calls: 0,
  saved: null,
  original: null,
  qv_ids: [],
  waste: [],
  stats: "ok",
  stats_why: null,
};

describe("the Ondrel card's figures", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1234, "1.2K"],
    [9999, "10.0K"],
    [12345, "12K"],
    [1234567, "1.2M"],
    [12345678, "12M"],
  ])("compact %d is %s", (n, s) => expect(compact(n)).toBe(s));

  it("says what is missing before figures", () => {
    expect(usageFigures(null)).toEqual({ line: "Checking…" });
    expect(usageFigures({ ...base, found: false })).toEqual({ line: "No conversation yet." });
    expect(usageFigures({ ...base, all_calls: 9 })).toEqual({ line: "No Ondrel steps in this conversation yet." });
  });

  it("lists saved, steps and each class that is not 0", () => {
    const f = usageFigures({
      ...base,
      reads: 3,
      shell: 1200,
      kept_out: 2,
      all_calls: 4000,
      saved: 45_000,
      original: 90_000,
      qv_ids: ["a"],
    });
    expect("figures" in f && f.figures.map((x) => [x.label, x.value])).toEqual([
      ["Saved", "45K · 50% of 90K"],
      ["Steps", "1,203 of 4,000"],
      ["Reads", "3"],
      ["Shell", "1,200"],
      ["Stored aside", "2"],
    ]);
    expect("figures" in f && f.figures[0]!.tip).toBe(
      "Ondrel's own count for the session it ran here: 45,000 of 90,000 tokens kept out of the context.",
    );
    // No original count: the percentage is left out; a missing one drops the figure.
    const zero = usageFigures({ ...base, edits: 1, saved: 5, original: 0 });
    expect("figures" in zero && zero.figures[0]!.value).toBe("5");
    const none = usageFigures({ ...base, edits: 1, saved: 5, original: null });
    expect("figures" in none && none.figures.map((x) => x.label)).toEqual(["Edits"]);
    // Whether the card's "Saved" shows, which the session metrics block follows.
    expect(
      [
        null,
        { ...base, saved: 5, original: 9 },
        { ...base, edits: 1, saved: 5, original: 0 },
        { ...base, edits: 1, saved: 5, original: null },
      ].map(showsSaved),
    ).toEqual([false, false, true, false]);
  });
});

describe("the hint under the conversation", () => {
  const now = Date.parse("2026-12-28T12:00:00Z");
  const at = (min: number) => new Date(now - min * 60_000).toISOString();
  const item = (kind: string, count: number, ts: string): WasteItem => ({ kind, target: "src/a.ts", count, ts });

  it("buckets so that a dismissed hint comes back at the next step", () => {
    expect([4, 7, 8, 15, 16].map((n) => hintKey("c", item("reread", n, "")).split("|")[3])).toEqual(["0", "0", "1", "1", "2"]);
    expect([3, 5, 6, 11, 12].map((n) => hintKey("c", item("failing", n, "")).split("|")[3])).toEqual(["0", "0", "1", "1", "2"]);
  });

  it("shows the first fresh one not dismissed", () => {
    const old = item("reread", 4, at(31));
    const blank = item("reread", 9, "");
    const dismissed = item("failing", 6, at(5));
    const fresh = item("reread", 8, at(1));
    const u = { ...base, waste: [old, blank, dismissed, fresh] };
    expect(pickHint(u, "c", [hintKey("c", dismissed)], now)).toEqual(fresh);
    expect(pickHint(u, "c", [hintKey("c", dismissed), hintKey("c", fresh)], now)).toBeNull();
    // A clock that runs ahead: a time after now is less than half an hour ago.
    const ahead = item("failing", 3, at(-40));
    expect(pickHint({ ...base, waste: [ahead] }, "c", [], now)).toEqual(ahead);
  });

  it.each([
    [undefined, "This session has ended."],
    [{ state: "ended", activity: "ended" }, "This session has ended."],
    [{ state: "running", activity: "working" }, "The session is working — send it when it's ready."],
    [{ state: "running", activity: "permission" }, null],
    [{ state: "running", activity: "input" }, null],
    [{ state: "running", activity: "idle" }, null],
    [{ state: "running", activity: "running" }, null],
    [{ state: "starting", activity: "starting" }, null],
  ])("a note to %o is refused with %s", (live, why) => expect(noteRefusal(live)).toBe(why));

  it("cuts a command to one line of 60", () => {
    expect(commandPreview("npm test\n  --watch")).toBe("npm test --watch");
    expect(commandPreview("x".repeat(61))).toBe(`${"x".repeat(59)}…`);
    expect(commandPreview("🙂".repeat(60))).toBe("🙂".repeat(60));
    expect(commandPreview("🙂".repeat(61))).toBe(`${"🙂".repeat(59)}…`);
  });
});

describe("the stored ids and dismissed hints", () => {
  it("reads a damaged entry as empty and keeps the last 300", () => {
    expect(readStore("{not json")).toEqual({ ids: {}, dismissed: [] });
    expect(readStore('{"ids": {"a": ["x", 1]}, "dismissed": ["k", 2]}')).toEqual({ ids: { a: ["x"] }, dismissed: ["k"] });
    const ids: Record<string, string[]> = {};
    for (let i = 0; i < 305; i++) ids[`s${i}`] = ["q"];
    const kept = trimStore({ ids, dismissed: Array.from({ length: 305 }, (_, i) => `d${i}`) });
    expect(Object.keys(kept.ids)).toHaveLength(300);
    expect(Object.keys(kept.ids)[0]).toBe("s5");
    expect(kept.dismissed[0]).toBe("d5");
  });
});

// The hint's file link hands the file to the page's opener chain, which
// finds the viewer or program for it; a failure is told.
const opened: unknown[] = [];
let openFails = false;
vi.mock("../../src/app/openers", () => ({
  openFileRequest: (req: unknown) => {
    opened.push(req);
    return openFails ? Promise.reject(new Error("Nothing here can open this file.")) : Promise.resolve();
  },
}));
const toasts: string[] = [];
vi.mock("../../src/ui/toast", () => ({ toast: (text: string) => toasts.push(text) }));
vi.mock("../../src/app/frame", () => ({ inspectorSection: () => null }));
vi.mock("../../src/features/sessions/view", () => ({ sessionTools: { current: () => "s1" }, sessionRenaming: () => false }));
vi.mock("../../src/features/sessions/lifecycle_api", () => ({
  sessionLifecycle: { record: () => ({ kind: "agent", claudeSessionId: "c1", cwd: "/w/p", host: null }), live: () => [] },
}));
const usage: SessionUsage = {
  ...base,
  reads: 4,
  all_calls: 4,
  waste: [{ kind: "reread", target: "/w/p/docs/plan.pdf", count: 4, ts: new Date().toISOString() }],
  stats: "none",
};
vi.mock("../../src/features/ondrel_usage/commands", () => ({ ondrelUsage: () => Promise.resolve(usage) }));

// A page with the conversation pane: the hint's element is made and kept there.
const made: Record<string, { innerHTML?: string; parentElement?: unknown; listeners: Array<(ev: unknown) => void> }> = {};
const pane = { append: (el: { parentElement?: unknown }) => (el.parentElement = pane) };
vi.stubGlobal("localStorage", { getItem: () => null, setItem: () => undefined });
vi.stubGlobal("document", {
  hidden: false,
  getElementById: (id: string) => (id === "conv-pane" ? pane : (made[id] ?? null)),
  querySelector: () => null,
  createElement: () => {
    const el = {
      listeners: [] as Array<(ev: unknown) => void>,
      dataset: {},
      setAttribute: () => undefined,
      addEventListener: (_: string, fn: (ev: unknown) => void) => el.listeners.push(fn),
      set id(v: string) {
        made[v] = el;
      },
    };
    return el;
  },
});

const { runRenderers } = await import("../../src/app/registry");
const { icon } = await import("../../src/ui/icons");
const { mountUsage } = await import("../../src/features/ondrel_usage/view");

function clickFile(path: string): void {
  const link = { dataset: { ouFile: path } };
  const target = { closest: (sel: string) => (sel === "[data-ou-file]" ? link : null) };
  for (const fn of made["ou-hint"]!.listeners) fn({ target });
}

describe("the hint's file link", () => {
  it("opens the file through the opener chain and tells when nothing could", async () => {
    vi.useFakeTimers({ toFake: ["setInterval"] });
    mountUsage();
    runRenderers();
    await vi.waitFor(() => expect(made["ou-hint"]?.innerHTML).toContain("plan.pdf"));
    // The shared callout of the information tone, with the hint's buttons in it.
    const box = made["ou-hint"]!.innerHTML!;
    expect(box).toContain(`<div class="ui-callout is-info"><div class="ui-callout-h">${icon("info", 14)}`);
    expect(box).toMatch(
      /Read <button[^>]*data-ou-file="\/w\/p\/docs\/plan.pdf">plan.pdf<\/button> 4 times since its last change\.<\/p><\/div>.*Dismiss.*<\/div><\/div><\/div>$/,
    );
    clickFile("/w/p/docs/plan.pdf");
    await vi.waitFor(() => expect(opened).toHaveLength(1));
    expect(opened[0]).toMatchObject({ folder: "/w/p", host: null, path: "/w/p/docs/plan.pdf" });
    expect(toasts).toEqual([]);

    openFails = true;
    clickFile("/w/p/docs/plan.pdf");
    await vi.waitFor(() => expect(toasts).toEqual(["Could not open /w/p/docs/plan.pdf. Nothing here can open this file."]));
    vi.useRealTimers();
  });
});
