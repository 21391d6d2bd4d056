import { describe, expect, it } from "vitest";

import {
  NeedsYouStore,
  choiceMessage,
  confirmationOf,
  kindLabel,
  optionLabel,
  readItems,
  ruleDraftOf,
  sendChoice,
  shorten,
  whereText,
  type NeedsYouViewItem,
} from "../../../src/features/needs_you/logic";

const raw = (id: string, extra: Record<string, unknown> = {}) => ({ id, title: `Title ${id}`, ...extra });
const read = (items: unknown[]) => readItems({ ok: true, items, reasons: {} });
const NOW = Date.parse("2026-03-15T12:00:00Z");

describe("reading items", () => {
  it("skips what the view cannot show and applies the kinds' rules", () => {
    const items = read([
      raw("a", { options: ["merge", "", 7, "wait"], url: "http://x" }),
      raw("live-overlap::p:a+b"),
      { title: "no id" },
      "bare",
      raw("c", { kind: "decision-conflict" }),
      raw("l", {
        kind: "landing-overlap",
        options: ["land-4-first", "land-5-first"],
        recommendation: "x",
        units: ["  ", "parse\n  tokens", 3, ...Array.from({ length: 14 }, (_, n) => `u${n}`)],
      }),
    ]);
    expect(items.map((i) => i.id)).toEqual(["a", "c", "l"]);
    expect(items[0]!.options).toEqual(["merge", "wait"]);
    expect(items[0]!.url).toBeNull();
    expect(items[1]!.options).toEqual(["fix-change", "supersede-decision", "override-once"]);
    expect(items[2]!.options).toEqual(["open-both"]);
    expect(items[2]!.recommendation).toBeNull();
    // Units are shortened to one line; empty ones and others drop out before the 12 are taken.
    expect(items[2]!.units).toEqual(["parse tokens", ...Array.from({ length: 11 }, (_, n) => `u${n}`)]);
    expect(readItems({ ok: false, items: [raw("a")], reasons: {} })).toEqual([]);
  });

  it("shortens at a blank", () => {
    expect(shorten("word ".repeat(40), 20)).toBe("word word word\u2026");
    expect(shorten("  a \n b ", 20)).toBe("a b");
  });
});

describe("labels", () => {
  it.each([
    ["land-12-first", "Land !12 first"],
    ["open-3", "Open !3"],
    ["ignore-4h", "Ignore for 4 h"],
    ["deploy_prod", "Deploy production"],
    ["retry-pipeline", "Retry pipeline"],
    ["_open--both-", "Open both"],
  ])("%s", (option, label) => expect(optionLabel(option, { ref: null })).toBe(label));

  it("names kinds and places", () => {
    expect(optionLabel("close", { ref: "!4" })).toBe("Close MR");
    expect(kindLabel("ci-red")).toBe("Pipeline red");
    expect(kindLabel("queen-cloud_note")).toBe("Orchestrator Computer note");
    expect(kindLabel("deploy-prod")).toBe("Deploy production");
    expect(kindLabel("ignore-2h")).toBe("Ignore for 2 h");
    expect(kindLabel("constructor")).toBe("Constructor");
    expect(kindLabel("__proto__")).toBe("Proto");
    expect(kindLabel("cloudflare-down")).toBe("Cloudflare down");
    expect(whereText({ repo: "api", ref: "!4" })).toBe("api!4");
    expect(whereText({ repo: "api", ref: "main" })).toBe("api · main");
    expect(whereText({ repo: null, ref: "-" })).toBe("");
  });
});

describe("choices", () => {
  const item = read([raw("q1", { kind: "merge-conflict", repo: "api", ref: "!4", options: ["close", "rebase"] })])[0]!;

  it("asks before a dangerous option", () => {
    expect(confirmationOf("close", item)).toEqual({
      title: "Close MR api!4?",
      line: "It is closed without merging. It can be reopened on the forge, where the merge request is kept.",
    });
    expect(confirmationOf("force-push", item)?.line).toBe("This cannot be undone from Ondrel.");
    expect(confirmationOf("revert_merge", item)?.line).toBe("The change is undone with a new commit.");
    expect(confirmationOf("rebase", item)).toBeNull();
    expect(confirmationOf("dropdown-fix", item)).toBeNull();
  });

  it("posts four lines in the needs-you thread and holds the item", async () => {
    const store = new NeedsYouStore();
    store.set([item], NOW);
    const posts: Record<string, unknown>[] = [];
    // [open items, posts sent] when the view is told the item is held.
    const atHold: number[][] = [];
    const r = await sendChoice(store, item, "rebase", {
      projectOnHost: () => null,
      hostLabel: (h) => h,
      post: async (a) => void posts.push(a),
      held: () => atHold.push([store.open().length, posts.length]),
    });
    expect(r).toEqual({ ok: true, text: "Sent: rebase" });
    expect(atHold).toEqual([[0, 0]]);
    expect(posts[0]).toMatchObject({ thread: "needs-you", to: [], projectRoot: null, host: null });
    expect(posts[0]!.message).toBe(choiceMessage(item, "rebase"));
    expect(String(posts[0]!.message).split("\n")).toEqual([
      "Needs you: Title q1",
      "Decision: rebase",
      "Item: q1 (merge-conflict, api!4)",
      "Chosen by the person in the app.",
    ]);
    expect(store.open()).toEqual([]);
    // Held while it stays with the same options; shown again when they change.
    store.set([item], NOW);
    expect(store.open()).toEqual([]);
    store.set([{ ...item, options: ["rebase"] }], NOW);
    expect(store.open().length).toBe(1);
  });

  it("shows the item again when the post fails, and refuses a host without a project", async () => {
    const store = new NeedsYouStore();
    store.set([item], NOW);
    const failed = await sendChoice(store, item, "rebase", {
      projectOnHost: () => null,
      hostLabel: (h) => h,
      post: async () => {
        throw new Error("Ondrel did not answer.");
      },
    });
    expect(failed.ok).toBe(false);
    expect(failed.text).toMatch(/^Not sent\. Ondrel did not answer/);
    expect(store.open().length).toBe(1);
    for (const [thrown, text] of [
      [
        new Error("bus_post: connect /run/user/1000/ondrel.sock: Connection refused (os error 111)"),
        "Not sent. Ondrel is not running or refused the connection.",
      ],
      [{ code: "x" }, "Not sent."],
    ] as const) {
      const again = await sendChoice(store, item, "rebase", {
        projectOnHost: () => null,
        hostLabel: (h) => h,
        post: async () => {
          throw thrown;
        },
      });
      expect(again.text).toBe(text);
    }

    const remote: NeedsYouViewItem = { ...item, host: "box" };
    let posted = false;
    const refused = await sendChoice(store, remote, "rebase", {
      projectOnHost: () => null,
      hostLabel: () => "Build box",
      post: async () => void (posted = true),
    });
    expect(refused).toEqual({ ok: false, text: "Open a project on Build box to send this choice from here." });
    expect(posted).toBe(false);
  });
});

describe("resolved items", () => {
  it("lists recent superseded items once, newest first", () => {
    const items = read([
      raw("open"),
      raw("s1", { resolved_at: "2026-03-15T11:00:00Z", superseded: { by: "abc123", note: "Merged" } }),
      raw("s2", { resolved_at: "2026-03-14T10:00:00Z", superseded_by: "def" }),
      raw("s3", { resolved_at: "2026-03-15T11:30:00Z", superseded_by: "x" }),
      raw("open", { resolved_at: "2026-03-15T11:40:00Z", superseded_by: "y" }),
    ]);
    const store = new NeedsYouStore();
    store.set(items, NOW);
    expect(store.open().map((i) => i.id)).toEqual(["open"]);
    expect(store.moot.map((i) => i.id)).toEqual(["s3", "s1"]);
    expect(store.moot[1]!.superseded).toEqual({ by: "abc123", note: "Merged" });
  });
});

describe("the rule draft of a choice", () => {
  it("takes the title, recommendation and why, with the item's link or its id as the source", () => {
    const [withUrl, bare] = read([
      raw("a", { recommendation: "Keep the old API", why: "Clients still call it", url: "https://forge.example/x/1" }),
      raw("b"),
    ]);
    expect(ruleDraftOf(withUrl!)).toEqual({
      title: "Title a",
      statement: "Keep the old API",
      rationale: "Clients still call it",
      source: { kind: "owner-answer", ref: "https://forge.example/x/1" },
    });
    expect(ruleDraftOf(bare!)).toEqual({
      title: "Title b",
      statement: "",
      rationale: "",
      source: { kind: "owner-answer", ref: "needs-you:b" },
    });
  });
});
