import { describe, expect, it } from "vitest";
import type { ReviewIndex, ReviewTurn } from "../../../src/features/review/commands";
import {
  ReviewMarks,
  ageText,
  cardPlaces,
  cardState,
  commentMessage,
  commentTurn,
  count,
  leftNames,
  nextBackoff,
  notShownText,
  pickTurn,
  projectRow,
  projectTurns,
  sideNotShown,
  undoCardNote,
  undoConfirmLines,
  undoTurnToast,
  LoadQueue,
  type Backoff,
  type TurnFile,
} from "../../../src/features/review/panel_logic";

const turn = (n: number, o: Partial<ReviewTurn> = {}): ReviewTurn => ({
  n,
  start: "a",
  end: "b",
  started: 10_000,
  ended: 20_000,
  files: 1,
  add: 1,
  del: 0,
  outside: 0,
  touched: [],
  uncertain: false,
  ...o,
});
const index = (turns: ReviewTurn[]): ReviewIndex => ({ id: "s", root: "/p", turns, base: null, next: 0, loose: [] });
const file = (path: string, o: Partial<TurnFile> = {}): TurnFile => ({
  path,
  status: "M",
  add: 1,
  del: 0,
  binary: false,
  special: false,
  own: true,
  ...o,
});

function memory(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return { m, getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
}

describe("turn-list load back-off", () => {
  it("waits 1 s, doubles per failure up to a minute", () => {
    let b: Backoff | undefined;
    const waits: number[] = [];
    for (let i = 0; i < 9; i++) {
      b = nextBackoff(b, 0);
      waits.push(b.wait);
    }
    // After three failures in a row the next load waits 4 s.
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]);
    expect(nextBackoff({ until: 0, wait: 1000 }, 5000).until).toBe(7000);
  });
});

describe("comment message", () => {
  it("names the turn, quotes trimmed and cut to 200 and indents every line of the text", () => {
    const text = commentMessage(8, [
      { path: "src/a.ts", line: 3, quote: "  const x = 1;  ", text: "Rename x.\nIt is unclear." },
      { path: "b.md", line: 1, quote: "", text: "Shorter." },
      { path: "d.txt", line: 4, quote: "   ", text: "Blank line." },
      { path: "c.txt", line: 2, quote: "q".repeat(250), text: "Long line." },
    ]);
    expect(text).toBe(
      "Review comments on your changes in turn 8 — please address each one:\n\n" +
        "src/a.ts:3\n  > const x = 1;\n  Rename x.\n  It is unclear.\n\n" +
        "b.md:1\n  Shorter.\n\n" +
        "d.txt:4\n  > \n  Blank line.\n\n" +
        `c.txt:2\n  > ${"q".repeat(200)}\n  Long line.`,
    );
  });

  it("takes the panel's turn, else the newest finished turn with files, else the open panel's, else 0", () => {
    const ix = index([turn(7, { files: 3 }), turn(8, { files: 0 }), turn(9, { end: null, ended: null, files: null })]);
    expect(commentTurn(4, ix)).toBe(4);
    expect(commentTurn(null, ix)).toBe(7);
    expect(commentTurn(null, undefined)).toBe(0);
    // Nothing finished with files: the turn of the panel open on another session.
    expect(commentTurn(null, { ...ix, turns: [turn(2, { end: null, ended: null })] }, 5)).toBe(5);
    expect(commentTurn(null, ix, 5)).toBe(7);
  });
});

describe("the turn the panel opens on", () => {
  it.each([
    ["asked", [turn(1)], 1 as number | null, 1],
    ["newest with files", [turn(7, { files: 0 }), turn(8, { files: 3 })], null, 8],
    [
      "only open turns: the newest",
      [turn(2, { end: null, ended: null, files: null }), turn(3, { end: null, ended: null, files: null })],
      null,
      3,
    ],
    ["none kept", [], null, null],
  ])("%s", (_, turns, asked, want) => {
    expect(pickTurn(index(turns as ReviewTurn[]), asked)).toBe(want);
  });
});

describe("stored marks", () => {
  it("reads bad values as empty and a stored grid mode as unified", () => {
    const marks = new ReviewMarks(memory({ "cloud.review.seen": "{bad", "cloud.review.undo": "[[1,2]]", "cloud.review.mode": "grid" }));
    expect(marks.seen("s#1")).toBe(false);
    expect(marks.undoEntries("s#1#a")).toEqual([]);
    expect(marks.mode).toBe("unified");
  });

  it("keeps the last 800 seen turns, 300 undo files and 20 entries each; a file's new entry moves it last", () => {
    const store = memory();
    const marks = new ReviewMarks(store);
    for (let i = 0; i < 801; i++) marks.markSeen(`s#${i}`);
    expect(marks.seen("s#0")).toBe(false);
    expect(marks.seen("s#800")).toBe(true);
    for (let i = 0; i < 301; i++) marks.addUndo(`s#1#f${i}`, { token: `t${i}`, kind: "file", label: "x" });
    for (let i = 0; i < 25; i++) marks.addUndo("s#1#f1", { token: `u${i}`, kind: "file", label: "x" });
    marks.addUndo("s#1#f2", { token: "v", kind: "file", label: "x" });
    const again = new ReviewMarks(store);
    expect(again.undoEntries("s#1#f0")).toEqual([]);
    expect(again.undoEntries("s#1#f1").map((e) => e.token)).toEqual(Array.from({ length: 20 }, (_, i) => `u${i + 5}`));
    const order = JSON.parse(store.m.get("cloud.review.undo")!).map((p: [string]) => p[0]);
    expect(order.slice(-2)).toEqual(["s#1#f1", "s#1#f2"]);
    marks.setMode("split");
    expect(new ReviewMarks(store).mode).toBe("split");
  });

  it("a refused write keeps the marks in memory", () => {
    const marks = new ReviewMarks({
      getItem: () => null,
      setItem: () => {
        throw new Error("full");
      },
    });
    marks.setRejected("s#1#a", true);
    expect(marks.rejected("s#1#a")).toBe(true);
  });
});

describe("texts", () => {
  it("counts, ages and toasts", () => {
    expect([count(1, "file"), count(2, "comment"), count(0, "file")]).toEqual(["1 file", "2 comments", "0 files"]);
    const now = 10 * 86_400_000;
    expect([0, 59_999, 60_000, 3_599_999, 3_600_000, 86_400_000, -5000].map((d) => ageText(now - d, now))).toEqual([
      "just now",
      "just now",
      "1 min ago",
      "59 min ago",
      "1 h ago",
      "1 d ago",
      "just now",
    ]);
    expect(undoTurnToast(2, ["c.txt"])).toBe("2 files put back to before the turn. Left as they are: c.txt — changed since this turn.");
    // The names follow the turn's list, whether a file changed since or failed.
    const files = ["d/f1", "f2", "f3", "f4"].map((path) => ({ path }) as TurnFile);
    expect(leftNames(files, ["f2", "f3", "f4"], ["d/f1"])).toEqual(["f1", "f2", "f3", "f4"]);
    expect(undoTurnToast(1, ["a", "b", "c", "d"])).toBe(
      "1 file put back to before the turn. Left as they are: a, b, c … — changed since this turn.",
    );
    expect(undoCardNote(["x/a.ts"], ["b.ts (refused)"])).toBe(
      "Left as they are, changed since this turn: a.ts. Not put back: b.ts (refused)",
    );
    const lines = undoConfirmLines(Array.from({ length: 10 }, (_, i) => `f${i}`));
    expect(lines[0]).toMatch(/^10 files go back to how they were before this turn/);
    expect(lines.slice(-2)).toEqual(["f7", "and 2 more"]);
    expect(undoConfirmLines(["a"])[0]).toBe(
      "1 file goes back to how it was before this turn, in this session's worktree only. A file that changed since then is left as it is.",
    );
  });

  it("a side that is not text: binary on either side wins over too large", () => {
    const text = { text: "a" };
    const big = { too_large: true as const, size: 9 };
    const bin = { binary: true as const, size: 9 };
    const cases: Array<[Parameters<typeof notShownText>, string | null]> = [
      [[text, null], null],
      [[null, big], "Too large to show here — open it in the editor."],
      [[big, bin], "A binary file — not shown here."],
      [[bin, text], "A binary file — not shown here."],
    ];
    for (const [sides, want] of cases) expect(notShownText(...sides)).toBe(want);
    // The cards' diff beside the chat words them its own way, by the same rule.
    expect(notShownText(big, bin, sideNotShown)).toBe("A binary file: not shown here.");
    expect(notShownText(text, big, sideNotShown)).toBe("Too large to show here: open it in the editor.");
  });

  it("the project view lists at most 8 finished turns, newest first", () => {
    const turns = Array.from({ length: 10 }, (_, i) => turn(i + 1, { files: i === 4 ? 0 : 2 }));
    expect(projectTurns(index(turns)).map((t) => t.n)).toEqual([10, 9, 8, 7, 6, 4, 3, 2]);
    const row = projectRow("s", turn(3, { files: 2, add: null, del: 4, ended: 0 }), false, 30_000);
    expect(row).toEqual({ session: "s", n: 3, title: "Turn 3 · 2 files changed", detail: "+0 −4 · not opened yet · just now" });
  });
});

describe("turn cards", () => {
  it("goes after the latest message up to 1.5 s after the end, if that message is not too old", () => {
    const turns = [
      turn(1, { started: 1000, ended: 4000 }),
      turn(2, { started: 20_000, ended: 30_000 }), // nearest message 17 s: more than 1.5 s before the start
      turn(3, { started: 40_000, ended: 50_000, files: 0 }),
      turn(4, { started: 6000, ended: 6500 }),
    ];
    const times = [900, 4000, 6000, NaN, 17_000];
    const places = cardPlaces(turns, times);
    expect([...places.entries()]).toEqual([
      [1, [1]],
      [2, [4]],
    ]);
    // Ended 1 s after the agent's last message: after that message.
    expect([...cardPlaces([turn(5, { started: 0, ended: 9000 })], [8000]).entries()]).toEqual([[0, [5]]]);
  });

  it("state: busy, undone when every plain own file is back, kept when seen", () => {
    const own = [file("a"), file("l", { special: true })];
    expect(cardState({ busy: true, own, takenBack: () => true, seen: true })).toBe("busy");
    expect(cardState({ busy: false, own, takenBack: (p) => p === "a", seen: false })).toBe("undone");
    expect(cardState({ busy: false, own, takenBack: () => false, seen: true })).toBe("kept");
    expect(cardState({ busy: false, own: [file("l", { special: true })], takenBack: () => true, seen: false })).toBe("open");
  });
});

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("card loads", () => {
  it("run at most three at a time, the newest waiting one first, and a failure frees its place", async () => {
    const q = new LoadQueue(3);
    const started: number[] = [];
    const finish: Array<(ok: boolean) => void> = [];
    for (let i = 0; i < 6; i++)
      q.add(() => {
        started.push(i);
        return new Promise<void>((res, rej) => finish.push((ok) => (ok ? res() : rej(new Error("x")))));
      });
    expect(started).toEqual([0, 1, 2]);
    finish[0](false);
    await tick();
    expect(started).toEqual([0, 1, 2, 5]);
    expect(q.running).toBe(3);
    finish[1](true);
    finish[2](true);
    await tick();
    expect(started).toEqual([0, 1, 2, 5, 4, 3]);
    finish.slice(3).forEach((f) => f(true));
    await tick();
    expect(q.running).toBe(0);
  });
});
