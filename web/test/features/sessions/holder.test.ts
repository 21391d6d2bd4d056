import { beforeEach, describe, expect, it, vi } from "vitest";

type Act = { label: string; busy?: boolean; run: () => void };
const shown: Array<{ text: string; actions: Act[] }> = [];
vi.mock("../../../src/ui/toast", () => ({
  showNotice: (text: string, actions: Act[]) => {
    shown.push({ text, actions });
    return { update: (t: string, a: Act[]) => void shown.push({ text: t, actions: a }), close: () => undefined, isOpen: () => true };
  },
}));
let holderAnswer: unknown = null;
let clearAnswer: Error | null = null;
const cleared: unknown[] = [];
vi.mock("../../../src/features/sessions/commands", () => ({
  worktreeHolder: async () => {
    if (holderAnswer instanceof Error) throw holderAnswer;
    return holderAnswer;
  },
  worktreeClear: async (...args: unknown[]) => {
    cleared.push(args);
    if (clearAnswer) throw clearAnswer;
    return null;
  },
}));

const { heldWorktree, holderStep, offerHolderClear } = await import("../../../src/features/sessions/holder");
const { CommandError } = await import("../../../src/core/errors");

const HELD_TEXT =
  "The worktree /home/u/src/app-wt/feat-x is held by Export, which still runs there; a session writes only its own. Give this one another branch, or end Export first.";
const HELD = new CommandError(HELD_TEXT, "held");
const holder = (o: Record<string, string> = {}) => ({
  session: "s-old",
  name: "Export",
  app: "box:12",
  pid: "",
  tmux: "",
  at: "1700000000",
  state: "stale",
  lock: "none",
  ...o,
});
const flush = () => new Promise((done) => setTimeout(done, 0));
const last = () => shown[shown.length - 1]!;
const press = (label: string) =>
  last()
    .actions.find((a) => a.label === label)!
    .run();

describe("a refused start's worktree", () => {
  // The code decides; the words only give the folder.
  it.each([
    [HELD_TEXT, "held", "/home/u/src/app-wt/feat-x"],
    [`${HELD_TEXT} The session was not started.`, "held", "/home/u/src/app-wt/feat-x"],
    ["The worktree /a b/c is held by another session, which still runs there; …", "held", "/a b/c"],
    ["The worktree /w is held by Export, which is starting; try again in up to 2 minutes.", "", null],
    ["That worktree is held by Export, which still runs there", "held", null],
    [HELD_TEXT, "", null],
    [HELD_TEXT, "busy", null],
    ["The worker's worktree could not be made: no git", "", null],
  ] as const)("%s (%s) → %s", (text, code, path) => expect(heldWorktree(new CommandError(text, code))).toBe(path));
  it("reads no folder out of a plain string", () => expect(heldWorktree(HELD_TEXT)).toBeNull());
});

describe("what the holder read says", () => {
  const none = () => false;
  it.each([
    ["no holder", null, none, undefined, false, "Nothing holds that worktree any more; start the session again."],
    [
      "refused",
      { holder: holder(), here: false, refused: "Export is starting; try again in up to 2 minutes." },
      none,
      undefined,
      false,
      "Export is starting; try again in up to 2 minutes.",
    ],
    [
      "runs here",
      { holder: holder(), here: true, refused: null },
      none,
      undefined,
      false,
      "Export still runs in this app; close it there to give the worktree back.",
    ],
    [
      "a live session of the page, unnamed",
      { holder: holder({ name: "" }), here: false, refused: null },
      (id: string) => id === "s-old",
      undefined,
      false,
      "That session still runs in this app; close it there to give the worktree back.",
    ],
    [
      "nothing runs",
      { holder: holder(), here: false, refused: null },
      none,
      undefined,
      true,
      "Export still holds this worktree. Nothing runs for it any more. Give the worktree back?",
    ],
    [
      "its terminal runs on a host",
      { holder: holder({ state: "runs", tmux: "cloud:cloud-s-old" }), here: false, refused: null },
      none,
      "Box",
      true,
      "Export still holds this worktree. Its terminal session cloud-s-old still runs on Box without a session in this app; it ends now. Give the worktree back?",
    ],
    [
      "a stale terminal field, unnamed",
      { holder: holder({ name: "", tmux: "cloud:cloud-s-old" }), here: false, refused: null },
      none,
      "Box",
      true,
      "another session still holds this worktree. Nothing runs for it any more. Give the worktree back?",
    ],
  ])("%s", (_, answer, live, host, ask, text) => {
    const step = holderStep(answer as never, live, host);
    expect(step.ask).toBe(ask);
    expect(step.text).toBe(text);
  });
});

describe("clearing a lingering holder from the notice", () => {
  beforeEach(() => {
    shown.length = 0;
    cleared.length = 0;
    clearAnswer = null;
    holderAnswer = { holder: holder(), here: false, refused: null };
  });

  it("is offered only for a held worktree", () => {
    expect(offerHolderClear("The worker's worktree could not be made: no git", { liveHere: () => false })).toBeNull();
    expect(shown).toEqual([]);
  });

  it("reads the holder, asks, and gives it back with the holder it read", async () => {
    offerHolderClear(HELD, { host: "box", liveHere: () => false });
    expect(last().text).toBe(HELD_TEXT);
    press("Clear lingering holder…");
    expect(last().actions.map((a) => [a.label, !!a.busy])).toEqual([["Clear lingering holder…", true]]);
    await flush();
    expect(last().actions.map((a) => a.label)).toEqual(["Give it back", "Keep"]);
    press("Give it back");
    await flush();
    expect(cleared).toEqual([["/home/u/src/app-wt/feat-x", "s-old", "1700000000", "box"]]);
    expect(last()).toEqual({ text: "The worktree is free again; start the session again.", actions: [] });
  });

  it("Keep restores the first button", async () => {
    offerHolderClear(HELD, { liveHere: () => false });
    press("Clear lingering holder…");
    await flush();
    press("Keep");
    expect(last().text).toBe(HELD_TEXT);
    expect(last().actions.map((a) => [a.label, !!a.busy])).toEqual([["Clear lingering holder…", false]]);
    expect(cleared).toEqual([]);
  });

  it.each([
    ["the read fails", new Error("invalid host or folder"), null, "The holder could not be read. invalid host or folder"],
    [
      "the clear fails",
      undefined,
      new Error("Another session took that worktree meanwhile; nothing was cleared."),
      "The worktree could not be freed. Another session took that worktree meanwhile; nothing was cleared.",
    ],
  ])("says so when %s", async (_, readFails, clearFails, text) => {
    if (readFails) holderAnswer = readFails;
    clearAnswer = clearFails;
    offerHolderClear(HELD, { liveHere: () => false });
    press("Clear lingering holder…");
    await flush();
    if (!readFails) {
      press("Give it back");
      await flush();
    }
    expect(last()).toEqual({ text, actions: [] });
  });
});
