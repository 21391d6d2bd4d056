import { describe, expect, it } from "vitest";
import {
  dialogLines,
  fileLines,
  pendingContext,
  pointFor,
  shownError,
  undoNumberIn,
  type ChatItem,
} from "../../../src/features/rewind/logic";

const at = (s: number) => new Date(Date.UTC(2026, 0, 1, 0, 0, s)).toISOString();
const items: ChatItem[] = [
  { kind: "user", text: "one", ts: at(10) },
  { kind: "assistant", text: "ok", ts: at(12) },
  { kind: "user", text: "two", ts: at(30) },
  { kind: "work", text: "", ts: at(31) },
  { kind: "user", text: "three", ts: "not a time" },
];

describe("the point a message belongs to", () => {
  it.each([
    [
      "the earlier of two points in the window",
      0,
      [
        { n: 2, at: 20_000 },
        { n: 1, at: 9_000 },
      ],
      1,
    ],
    ["a point just under 1.5 s before the message", 0, [{ n: 1, at: 8_500 }], 1],
    ["none for a point more than 1.5 s before", 0, [{ n: 1, at: 8_499 }], null],
    ["none for a point inside the next message's tolerance", 0, [{ n: 1, at: 28_500 }], null],
    ["the last message with a time has no end", 2, [{ n: 4, at: 900_000 }], 4],
    ["none for a message without a time", 4, [{ n: 1, at: 30_000 }], null],
    ["none for the agent's answer", 1, [{ n: 1, at: 12_000 }], null],
  ])("%s", (_, i, pts, n) => {
    const base = Date.UTC(2026, 0, 1);
    const points = (pts as Array<{ n: number; at: number }>).map((p) => ({ n: p.n, at: base + p.at }));
    expect(pointFor(items, i as number, points)?.n ?? null).toBe(n);
  });

  it("gives a point within 1.5 s of the next message to that message", () => {
    // Messages 800 ms apart; a point 200 ms before the first.
    const base = Date.UTC(2026, 0, 1);
    const quick: ChatItem[] = [
      { kind: "user", text: "one", ts: new Date(base + 10_000).toISOString() },
      { kind: "assistant", text: "ok", ts: new Date(base + 10_100).toISOString() },
      { kind: "user", text: "two", ts: new Date(base + 10_800).toISOString() },
    ];
    const points = [{ n: 1, at: base + 9_800 }];
    expect(pointFor(quick, 0, points)).toBeNull();
    expect(pointFor(quick, 2, points)?.n).toBe(1);
  });
});

describe("the confirmation", () => {
  it("pairs a rename back by letter case and names the other files", () => {
    expect(
      fileLines([
        { path: "Readme.md", status: "A" },
        { path: "README.md", status: "D" },
        { path: "gone.txt", status: "D" },
        { path: "new.txt", status: "A" },
        { path: "x.c", status: "M" },
      ]),
    ).toEqual(["Readme.md (renamed back from README.md)", "gone.txt (removed)", "new.txt (comes back)", "x.c (restored)"]);
  });
  it("shows 8 files, the count of the others, what is hidden and what stays", () => {
    const files = Array.from({ length: 11 }, (_, k) => ({ path: `f${k}`, status: "M" }));
    const lines = dialogLines({
      preview: { files, left: ["a", "b", "c", "d"], head_moved: true, busy: null },
      items,
      i: 2,
      claude: true,
      working: true,
    });
    expect(lines[0]).toBe("11 files go back to how they were:");
    expect(lines.slice(1, 9)).toHaveLength(8);
    expect(lines[9]).toBe("and 3 more");
    expect(lines.slice(10)).toEqual([
      "2 messages of yours and 0 answers are hidden, kept in the session's history. Nothing is deleted.",
      "Left as they are (not in the saved state): a, b, c …",
      "Commits made since then stay; only the files go back.",
      "The agent's current turn is stopped first.",
    ]);
    const none = dialogLines({
      preview: { files: [], left: [], head_moved: false, busy: null },
      items,
      i: 0,
      claude: false,
      working: false,
    });
    expect(none).toEqual(["No file in the folder changes.", "3 messages of yours and 1 answer are hidden. Nothing is deleted."]);
    const one = dialogLines({
      preview: { files: [{ path: "x.md", status: "D" }], left: [], head_moved: false, busy: null },
      items,
      i: 0,
      claude: false,
      working: false,
    });
    expect(one[0]).toBe("1 file goes back to how it was:");
  });
});

describe("the context a fresh conversation starts with", () => {
  it("holds the turns before the message, and nothing at the first", () => {
    expect(pendingContext(items, 0)).toBe("");
    expect(pendingContext(items, 2)).toBe(
      "For context only, the conversation so far (this session started again from this point):\n\nPerson: one\n\nAgent: ok\n\n---\n\n",
    );
  });
  it("keeps the last 24,000 characters", () => {
    const long: ChatItem[] = [
      { kind: "user", text: "x".repeat(30_000), ts: at(1) },
      { kind: "user", text: "y", ts: at(2) },
    ];
    const ctx = pendingContext(long, 1);
    expect(ctx).toContain("\n\n…xxx");
    expect(ctx.length).toBeLessThan(24_200);
  });
  it("counts characters, not halves of a pair", () => {
    const long: ChatItem[] = [
      { kind: "user", text: "😀".repeat(30_000), ts: at(1) },
      { kind: "user", text: "y", ts: at(2) },
    ];
    const body = pendingContext(long, 1).split("\n\n")[1]!;
    expect(body.startsWith("…😀")).toBe(true);
    expect(Array.from(body)).toHaveLength(24_001);
  });
});

describe("error texts", () => {
  it.each([
    ["Could not go back (undo-7).", 7],
    ["Could not go back (undo-7)", 7],
    ["Could not go back (undo-0).", null],
    ["(undo-7) happened earlier.", null],
  ])("%s names undo %s", (text, k) => expect(undoNumberIn(text)).toBe(k));
  it("drops a leading Error:", () => expect(shownError("Error:  bad session id")).toBe("bad session id"));
});
