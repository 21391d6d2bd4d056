import { describe, expect, it, vi } from "vitest";
import {
  migrateWorkspace,
  priorityOf,
  restoreWorkspace,
  snapshotWorkspace,
  withPriority,
  workspaceSaver,
  type RestoreContext,
} from "../../src/core/workspace";
import { fakeClock } from "../fake-clock";

const NOW = 1_800_000_000_000;
const ctx: RestoreContext = { now: NOW, os: "linux", shellDir: "/home/p/.ondrel-shell" };

describe("workspace saver", () => {
  function setup(load: unknown = "") {
    const { clock, advance } = fakeClock();
    const save = vi.fn().mockResolvedValue(null);
    let state = 0;
    const failures: number[] = [];
    const saver = workspaceSaver({
      backend: { save, load: () => Promise.resolve(load) },
      clock,
      snapshot: () => ({ version: 1, n: state }),
      migrate: (d) => migrateWorkspace(d, "/home/p"),
      onFailure: (_e, n) => failures.push(n),
    });
    return { saver, save, advance, set: (n: number) => (state = n), failures };
  }

  it("ten changes within 100 ms send one save 250 ms after the last, with the last state", async () => {
    const { saver, save, advance, set } = setup();
    for (let i = 1; i <= 10; i++) {
      set(i);
      saver.persist();
      if (i < 10) await advance(10);
    }
    await advance(249);
    expect(save).not.toHaveBeenCalled();
    await advance(1);
    expect(save).toHaveBeenCalledTimes(1);
    expect(JSON.parse(save.mock.calls[0]![0])).toEqual({ version: 1, n: 10 });
  });

  it("changes that never pause are written at least once a second, the last one too", async () => {
    const { saver, save, advance, set } = setup();
    for (let i = 1; i <= 30; i++) {
      set(i);
      saver.persist();
      await advance(100);
    }
    const written = save.mock.calls.map((c) => (JSON.parse(c[0]) as { n: number }).n);
    expect(written).toEqual([10, 20, 30]);
    await advance(1000);
    expect(save).toHaveBeenCalledTimes(3);
    set(31);
    saver.persist();
    await advance(250);
    expect(JSON.parse(save.mock.calls[3]![0])).toEqual({ version: 1, n: 31 });
  });

  it("a save now writes at once and the burst waiting before it is not written again", async () => {
    const { saver, save, advance, set } = setup();
    set(1);
    saver.persist();
    set(2);
    saver.saveNow();
    expect(save).toHaveBeenCalledTimes(1);
    expect(JSON.parse(save.mock.calls[0]![0])).toEqual({ version: 1, n: 2 });
    await advance(2000);
    expect(save).toHaveBeenCalledTimes(1);
  });

  it("counts failed saves in a row and starts again after one that worked", async () => {
    const { saver, save, advance, failures } = setup();
    save.mockRejectedValueOnce("disk full").mockRejectedValueOnce("disk full").mockResolvedValueOnce(null).mockRejectedValue("disk full");
    for (let i = 0; i < 6; i++) {
      saver.persist();
      await advance(250);
    }
    expect(failures).toEqual([1, 2, 1, 2, 3]);
  });

  it.each([["not json {"], [""], ["[1,2]"], [null]])("load of %j gives a first run", async (answer) => {
    expect(await setup(answer).saver.load()).toBeNull();
  });

  it("load migrates old session kinds and retitles default conversations", async () => {
    const doc = {
      sessions: [
        { id: "a", kind: "claude", name: "old", cwd: "/p" },
        { id: "b", kind: "agent", name: "no agent", cwd: "/p" },
        { id: "c", kind: "shell", name: "Connect to your team", cwd: "/home/p" },
        { id: "d", kind: "shell", name: "Connect to your team", cwd: "/home/p", host: "box" },
        { id: "q", kind: "agent", agent: "claude", queen: true, conv: "c-00000001", name: "Orchestrator · New conversation" },
      ],
      queenConvs: [
        { id: "c-00000001", title: " New   conversation " },
        { id: "c-00000002", title: "New conversation", named: "person" },
      ],
    };
    const r = (await setup(JSON.stringify(doc)).saver.load())!;
    expect(r.migrated).toBe(true);
    const s = r.doc.sessions as Array<Record<string, unknown>>;
    expect(s.map((x) => [x.id, x.kind, x.agent])).toEqual([
      ["a", "agent", "claude"],
      ["b", "agent", "claude"],
      ["d", "shell", undefined],
      ["q", "agent", "claude"],
    ]);
    expect(s[3]!.name).toBe("Orchestrator · New session");
    expect((r.doc.queenConvs as Array<{ title: string }>).map((c) => c.title)).toEqual(["New session", "New conversation"]);
  });
});

describe("workspace restore", () => {
  it("clamps each key on its own", () => {
    const s = restoreWorkspace(
      {
        queenCompactAt: 123,
        queenBatchMin: 90,
        termFont: 30,
        textSize: 87,
        quiet: { on: true, from: "24:00", to: "06:30" },
        notify: "yes",
        sideOpen: false,
      },
      ctx,
    );
    expect([s.queenCompactAt, s.queenBatchMin, s.termFont, s.textSize]).toEqual([200000, 30, 18, 85]);
    expect(s.quiet).toEqual({ on: true, from: "22:00", to: "06:30" });
    expect([s.notify, s.sideOpen, s.inspOpen]).toEqual([true, false, false]);
    expect(restoreWorkspace({ textSize: 133 }, ctx).textSize).toBe(130);
    expect(restoreWorkspace({ textSize: 97, termFont: "abc", queenBatchMin: -3 }, ctx)).toMatchObject({
      textSize: 95,
      termFont: 13,
      queenBatchMin: 5,
    });
    expect(restoreWorkspace({ queenBatchMin: 0.6 }, ctx).queenBatchMin).toBe(1);
  });

  it.each([
    [{ termFamily: "  " }, "linux", "DejaVu Sans Mono"],
    [{ termFamily: "SF Mono" }, "linux", "DejaVu Sans Mono"],
    [{ termFamily: "SF Mono" }, "macos", "SF Mono"],
    [{ termFamily: " Hack " }, "linux", "Hack"],
    [{}, "windows", "Cascadia Mono"],
  ] as const)("terminal family %j on %s is %s", (doc, os, want) => {
    expect(restoreWorkspace(doc, { ...ctx, os, installed: () => false }).termFamily).toBe(want);
  });

  it("drops bad entries of lists and maps and keeps the good ones", () => {
    const s = restoreWorkspace(
      {
        recentCwds: ["/a", "", "/home/p/.ondrel-shell", "/b", 4],
        projects: [{ root: "/p", level: "root", prio: 7, name: "P" }, { root: "/p" }, { root: "rel/x" }, { root: "/q", prio: 1 }],
        prio: { a: 1, b: 4, c: "2" },
        cardFold: { does: true, "Files & artifacts": true, tasks: false, nope: true },
        closedRemote: [
          { session_id: "0123456789", host: "box", title: " ", cwd: 3 },
          { session_id: "x" },
          { session_id: "y", host: "box", title: "Y", updated: 5, rcwd: "/srv", key: "s1", extra: 1 },
        ],
        queenBusSeen: { old: NOW - 49 * 3600_000, fresh: NOW - 3600_000 },
        ident: { ada: [3, 11], bad: [16, 0] },
      },
      ctx,
    );
    expect(s.recentCwds).toEqual(["/a", "/b"]);
    expect(s.projects).toEqual([
      { root: "/p", name: "P" },
      { root: "/q", prio: 1 },
    ]);
    expect(s.prio).toEqual({ a: 1 });
    expect(s.cardFold).toEqual({ does: true, files: true });
    expect(s.closedRemote).toEqual([
      { session_id: "0123456789", cwd: "", title: "01234567", updated: 0, host: "box" },
      { session_id: "y", cwd: "", title: "Y", updated: 5, host: "box", rcwd: "/srv", key: "s1" },
    ]);
    expect(Object.keys(s.queenBusSeen)).toEqual(["fresh"]);
    expect(s.queenBusSince).toBe(NOW - 30 * 60_000);
    expect(s.ident).toEqual({ ada: [3, 11] });
  });

  it("takes paneMode only with terminal views on, and optionMeta only from the person", () => {
    expect(restoreWorkspace({ paneMode: "terminal" }, ctx).paneMode).toBe("chat");
    expect(restoreWorkspace({ paneMode: "terminal", termViews: true }, ctx).paneMode).toBe("terminal");
    expect(restoreWorkspace({ optionMeta: true, optionMetaFrom: "iterm" }, ctx)).toMatchObject({
      optionMeta: false,
      optionMetaFrom: "default",
    });
    expect(restoreWorkspace({ optionMeta: false }, ctx)).toMatchObject({ optionMeta: false, optionMetaFrom: "you" });
    expect(restoreWorkspace({ optionMeta: true, optionMetaFrom: "you" }, ctx)).toMatchObject({ optionMeta: true, optionMetaFrom: "you" });
  });

  it("ignores a split of one session twice and clamps the ratio of a good one", () => {
    const sessions = [{ id: "a" }, { id: "b" }];
    expect(restoreWorkspace({ sessions, split: { a: "a", b: "a" }, focused: "b" }, ctx)).toMatchObject({ split: null, focused: "b" });
    expect(restoreWorkspace({ sessions, split: { a: "a", b: "b", ratio: 0.95, focus: 1 } }, ctx).split).toEqual({
      a: "a",
      b: "b",
      ratio: 0.8,
      focus: 1,
    });
    expect(restoreWorkspace({ sessions, split: { a: "a", b: "b", ratio: "x" } }, ctx).split!.ratio).toBe(0.5);
  });

  it("onboarded defaults from sessions that are not the Orchestrator's, or recent folders", () => {
    expect(restoreWorkspace({ sessions: [{ id: "q", queen: true }] }, ctx).onboarded).toBe(false);
    expect(restoreWorkspace({ sessions: [{ id: "a" }] }, ctx).onboarded).toBe(true);
    expect(restoreWorkspace({ recentCwds: ["/x"], onboarded: false }, ctx).onboarded).toBe(false);
  });

  it("conversations: only cloud and c- ids; a General conversation is added for an Orchestrator without one", () => {
    const s = restoreWorkspace(
      { sessions: [{ id: "q", queen: true }], queenConvs: [{ id: "c-1", archived: true }, { id: "x" }], lastConv: "c-1" },
      ctx,
    );
    expect(s.queenConvs.map((c) => c.id)).toEqual(["cloud", "c-1"]);
    expect(s.lastConv).toBe("cloud");
  });
});

describe("workspace snapshot", () => {
  it("writes keys in their order, omits the unset optional ones, and carries later features' keys unchanged", () => {
    const pacemaker = { tickMin: 999, whatever: [1, 2] };
    const startQueue = [{ id: "q-1", tool: "spawn_session" }];
    const doc = snapshotWorkspace(restoreWorkspace({ pacemaker, startQueue, orchestrator: "old", unknownKey: 1 }, ctx));
    expect(doc.pacemaker).toEqual(pacemaker);
    expect(doc.startQueue).toEqual(startQueue);
    // The older copy of the orchestrator log stays for a later start that finds its file empty.
    expect(doc.orchestrator).toBe("old");
    expect(doc).not.toHaveProperty("unknownKey");
    for (const k of [
      "focused",
      "closedRemote",
      "termViews",
      "queenMay",
      "queenAgent",
      "queenModel",
      "defaultAgent",
      "welcomeCwd",
      "welcomeHost",
      "split",
      "termColors",
    ])
      expect(doc).not.toHaveProperty(k);
    const keys = Object.keys(doc);
    expect(keys.slice(0, 4)).toEqual(["version", "sessions", "recentCwds", "inspOpen"]);
    expect(keys.indexOf("pacemaker")).toBeLessThan(keys.indexOf("startQueue"));
    expect(keys[keys.length - 1]).toBe("rootMemo");
    for (const [k, v] of Object.entries({ queenPending: {}, queenDigest: {}, queenCompacts: {}, heldFirst: {}, queenEpisodes: {} }))
      expect(doc[k]).toEqual(v);
    expect(doc.queenPace).toEqual({ scoped: [], asked: {}, held: {} });
  });

  it("writes a session record's conversation id also while it has none", () => {
    const doc = snapshotWorkspace(
      restoreWorkspace({ sessions: [{ id: "s", name: "sh", kind: "shell", cwd: "/p", claudeSessionId: null }] }, ctx),
    );
    expect(doc.sessions).toEqual([{ id: "s", name: "sh", kind: "shell", cwd: "/p", claudeSessionId: null }]);
    expect(restoreWorkspace(doc, ctx).sessions).toEqual([{ id: "s", name: "sh", kind: "shell", cwd: "/p" }]);
  });

  // A session over ACP saved before kept its agent's conversation id under
  // an older key: it is read into the one key and written back under it.
  it.each([
    [{ agentSessionId: "g-1" }, "g-1"],
    [{ claudeSessionId: "", agentSessionId: "g-1" }, "g-1"],
    [{ claudeSessionId: null, agentSessionId: "g-1" }, "g-1"],
    [{ claudeSessionId: "g-2", agentSessionId: "g-1" }, "g-2"],
  ])("reads a stored %o as the conversation id %s", (ids, conv) => {
    const stored = { id: "g", name: "Tidy", kind: "agent", agent: "gemini", cwd: "/p", acp: true, ...ids };
    const [rec] = restoreWorkspace({ sessions: [stored] }, ctx).sessions;
    expect(rec).toEqual({ id: "g", name: "Tidy", kind: "agent", agent: "gemini", cwd: "/p", acp: true, claudeSessionId: conv });
    const [saved] = snapshotWorkspace(restoreWorkspace({ sessions: [stored] }, ctx)).sessions as Record<string, unknown>[];
    expect(saved).not.toHaveProperty("agentSessionId");
    expect(saved!.claudeSessionId).toBe(conv);
  });

  it("a restored document saved again keeps its values", () => {
    const stored = {
      version: 1,
      sessions: [{ id: "a", name: "x", kind: "agent", agent: "claude", cwd: "/p" }],
      focused: "a",
      textSize: 110,
      termFont: 15,
      queenMay: "execute",
      welcomeCwd: "/w",
      welcomeHost: "box",
      quiet: { on: true, from: "21:00", to: "06:00" },
    };
    const again = snapshotWorkspace(restoreWorkspace(stored, ctx));
    expect(again).toMatchObject(stored);
  });
});

describe("session priorities", () => {
  it("are kept under the session key and still read under an older document's session id", () => {
    const claude = { id: "s-1", claudeSessionId: "conv-1" };
    expect(withPriority({ "s-1": 3 }, claude, 1)).toEqual({ "conv-1": 1 });
    expect(withPriority({}, { id: "s-2" }, 3)).toEqual({ "s-2": 3 });
    expect(priorityOf({ "s-1": 3 }, claude)).toBe(3);
    expect(priorityOf({ "conv-1": 1, "s-1": 3 }, claude)).toBe(1);
    expect(priorityOf({}, claude)).toBe(2);
  });
});
