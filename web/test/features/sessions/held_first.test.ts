import { beforeEach, describe, expect, it, vi } from "vitest";

const copies: Array<string[] | Error> = [];
vi.mock("../../../src/features/chat_files/commands", () => ({
  remoteAttach: async (_host: string, _id: string, paths: string[]) => {
    const next = copies.shift() ?? paths.map((p) => `/h/att/${p.split("/").pop()}`);
    if (next instanceof Error) throw next;
    return next;
  },
}));
const saved: unknown[] = [];
const ws = { loaded: true, state: { sessions: [{ id: "s1" }, { id: "s2" }], carried: {} as Record<string, unknown> } };
vi.mock("../../../src/app/state", () => ({ ws, persist: () => saved.push(JSON.parse(JSON.stringify(ws.state.carried))) }));

const held = await import("../../../src/features/sessions/held_first");
const files = await import("../../../src/features/chat_files/view");

const item = (name: string, extra: Record<string, unknown> = {}) => ({ path: `/local/${name}`, name, image: false, ...extra });
const how = (sent: string[], notices: string[], shown = true) => ({
  host: "box",
  name: "Fix it",
  shown: () => shown,
  submit: async (text: string) => void sent.push(text),
  notice: (t: string) => void notices.push(t),
  redraw: () => undefined,
});

describe("held first messages of host sessions", () => {
  beforeEach(() => {
    copies.length = 0;
    saved.length = 0;
  });

  it("keeps the message and its files across a restart, for sessions that still exist", () => {
    held.holdFirst("s1", "read this", [item("a.txt", { state: "error", retry: true, error: "Did not reach box. down" })]);
    held.holdFirst("gone", "x", []);
    const last = saved.at(-1) as { heldFirst: Record<string, { text: string; files: unknown[] }> };
    expect(Object.keys(last.heldFirst)).toEqual(["s1"]);
    expect(last.heldFirst.s1.text).toBe("read this");
    expect(held.heldBoxMarkup("s1")).toContain("read this");
  });

  it("a failed copy keeps everything to send again; the next send copies and delivers once", async () => {
    held.holdFirst("s2", "look", [item("b.png", { state: "error", retry: true, error: "old" })]);
    const sent: string[] = [];
    const notices: string[] = [];
    copies.push(new Error("no route"));
    expect(await held.sendHeld("s2", "look here", how(sent, notices))).toBe(false);
    expect(sent).toEqual([]);
    expect(notices).toEqual(["The files did not reach box. Your message is still in the box: send it again."]);
    expect(files.items("s2")[0]).toMatchObject({ state: "error", retry: true, error: "Did not reach box. no route" });
    expect(held.hasHeldForTests("s2")).toBe(true);

    expect(await held.sendHeld("s2", "look here", how(sent, notices))).toBe(true);
    expect(sent).toEqual(["@/h/att/b.png\n\nlook here"]);
    expect(held.hasHeldForTests("s2")).toBe(false);
    expect(files.items("s2")).toEqual([]);
    expect(Object.keys((saved.at(-1) as { heldFirst: object }).heldFirst)).toEqual(["s1"]);
  });

  it("sends once when Send is pressed again during the upload, without the chips removed meanwhile", async () => {
    held.holdFirst("s1", "both", [item("a.txt"), item("b.txt")]);
    const sent: string[] = [];
    const notices: string[] = [];
    const first = held.sendHeld("s1", "both", how(sent, notices));
    held.removeHeldFile("s1", 1);
    expect(await held.sendHeld("s1", "both", how(sent, notices))).toBe(false);
    expect(await first).toBe(true);
    expect(sent).toEqual(["@/h/att/a.txt\n\nboth"]);

    held.holdFirst("s1", "again", [item("a.txt"), item("b.txt")]);
    copies.push(new Error("down"));
    const failing = held.sendHeld("s1", "again", how(sent, notices));
    held.removeHeldFile("s1", 0);
    expect(await failing).toBe(false);
    expect(files.items("s1").map((x) => x.name)).toEqual(["b.txt"]);
  });

  it("a file that did not pass its check stops the send", async () => {
    held.holdFirst("s1", "t", [item("big.bin", { state: "error", retry: false, error: "too large" })]);
    const sent: string[] = [];
    const notices: string[] = [];
    expect(await held.sendHeld("s1", "t", how(sent, notices))).toBe(false);
    expect(sent).toEqual([]);
    expect(notices[0]).toContain("big.bin could not be attached: too large");
  });

  it("a send that waited for a loading file settles as that file does", async () => {
    const loading = item("big.bin", { path: "pending:/local/big.bin", state: "loading" });
    const cases = [
      {
        settled: { ...loading, path: "/local/big.bin", state: "error", error: "too large" },
        shown: true,
        sent: [],
        held: true,
        notice: "big.bin could not be attached: too large Remove it or attach it again, then send. Your message is still in the box.",
      },
      { settled: item("big.bin"), shown: true, sent: ["@/h/att/big.bin\n\nwait"], held: false, notice: undefined },
      { settled: item("big.bin"), shown: false, sent: [], held: true, notice: "Your files are ready. Open Fix it and send your message." },
    ];
    for (const c of cases) {
      held.holdFirst("s1", "wait", [loading]);
      const sent: string[] = [];
      const notices: string[] = [];
      const sending = held.sendHeld("s1", "wait", how(sent, notices, c.shown));
      files.setItems("s1", [c.settled as ReturnType<typeof files.items>[number]]);
      await sending;
      expect(sent).toEqual(c.sent);
      expect(notices[0]).toBe(c.notice);
      expect(held.hasHeldForTests("s1")).toBe(c.held);
    }
  });

  it("files attached during an upload stay in the box, whether the upload succeeds or fails", async () => {
    for (const fails of [false, true]) {
      held.holdFirst("s2", "up", [item("a.txt")]);
      const sent: string[] = [];
      const notices: string[] = [];
      if (fails) copies.push(new Error("down"));
      const sending = held.sendHeld("s2", "up", how(sent, notices));
      files.setItems("s2", [...files.items("s2"), item("late.txt")]);
      await sending;
      const left = files.items("s2").map((x) => [x.name, x.state]);
      expect(left).toEqual(
        fails
          ? [
              ["a.txt", "error"],
              ["late.txt", undefined],
            ]
          : [["late.txt", undefined]],
      );
      expect(held.hasHeldForTests("s2")).toBe(true);
      expect(sent).toEqual(fails ? [] : ["@/h/att/a.txt\n\nup"]);
    }
  });
});
