import { describe, expect, it } from "vitest";
import {
  FOLDER_EMPTY_MS,
  hostMachine,
  janitorLine,
  janitorMachines,
  localMachine,
  retireKeeps,
  snapshotsAllowDrop,
  tidyFolders,
  type HostBus,
  type JanitorResult,
  type TidyInput,
} from "../../../src/features/host_hygiene/logic";

const agents = [
  { alive: true, machine: null, host: "claude", role: "Coder", app_session: "s1" },
  { alive: true, machine: "box", host: "codex", role: null, app_session: "s2" },
  { alive: false, machine: null, host: "claude", role: "Tester", app_session: "s3" },
  { alive: true, host: 7, role: "", app_session: null },
];

describe("janitor arguments", () => {
  it("keeps the live agents of this computer, unknown fields as null", () => {
    expect(localMachine(agents)).toEqual({
      machine: null,
      keep: [
        { host: "claude", role: "Coder", session: "s1" },
        { host: null, role: null, session: null },
      ],
    });
  });
  it("makes a host's entry of the live agents of its own snapshot", () => {
    expect(hostMachine("box", agents.slice(1, 3))).toEqual({ machine: "box", keep: [{ host: "codex", role: null, session: "s2" }] });
  });
  it("leaves the closed session's own agents and other machines out", () => {
    expect(retireKeeps(agents, null, "s1")).toEqual([{ host: null, role: null, session: null }]);
    expect(retireKeeps(agents, "box", "s1")).toEqual([{ host: "codex", role: null, session: "s2" }]);
  });
});

describe("janitor machines and the folder-drop guard", () => {
  const box = [{ alive: true, host: "codex", role: "Coder", app_session: "s9" }];
  const host = (name: string, up: boolean, snap: "clean" | "error" | null): HostBus => ({
    host: name,
    up,
    snap: snap === null ? null : { clean: snap === "clean", agents: box },
  });
  const cases: Array<{ name: string; local: typeof agents | null; hosts: HostBus[]; sent: Array<string | null>; drop: boolean }> = [
    { name: "a clean host whose link is up is sent", local: agents, hosts: [host("a", true, "clean")], sent: [null, "a"], drop: true },
    {
      name: "a host whose link went down keeps no entry, nor blocks dropping",
      local: agents,
      hosts: [host("a", false, "clean"), host("b", false, "error")],
      sent: [null],
      drop: true,
    },
    {
      name: "an up host whose snapshot failed is not sent and blocks dropping",
      local: agents,
      hosts: [host("a", true, "error")],
      sent: [null],
      drop: false,
    },
    {
      name: "an up host that has not answered yet blocks dropping",
      local: agents,
      hosts: [host("a", true, null)],
      sent: [null],
      drop: false,
    },
    {
      name: "no local snapshot yet: no entry for this computer, no dropping",
      local: null,
      hosts: [host("a", true, "clean")],
      sent: ["a"],
      drop: false,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(janitorMachines(c.local, c.hosts).map((m) => m.machine)).toEqual(c.sent);
      expect(snapshotsAllowDrop(c.local !== null, c.hosts)).toBe(c.drop);
    });
  }
  it("gives a host the live agents of its latest snapshot", () => {
    expect(janitorMachines(null, [host("a", true, "clean")])).toEqual([
      { machine: "a", keep: [{ host: "codex", role: "Coder", session: "s9" }] },
    ]);
  });
});

describe("janitor line", () => {
  const none: JanitorResult = { retired: 0, failed: 0, ended: 0, hung: 0, orphans: 3, skipped: [], ms: 12 };
  it("says nothing for a pass without news (orphans are not shown)", () => {
    expect(janitorLine(none)).toBeNull();
    expect(janitorLine(null)).toBeNull();
    expect(janitorLine(null, 2)).toBe("hygiene: janitor 0 ms: 2 empty folder(s) removed");
  });
  it("names each count and the notes in order", () => {
    expect(janitorLine({ ...none, retired: 2, failed: 1, ended: 1, hung: 4, skipped: ["a: time limit", "b: x"] }, 1)).toBe(
      "hygiene: janitor 12 ms: 2 idle agent ID(s) retired, 1 retire(s) failed, 1 remote session(s) ended, " +
        "4 stale process(es) hung up, 1 empty folder(s) removed, skipped a: time limit; b: x",
    );
  });
});

describe("sidebar folder tidying", () => {
  const now = 10_000_000;
  const base = (over: Partial<TidyInput>): TidyInput => ({
    folders: [],
    assign: {},
    sessions: [],
    editing: new Set(),
    now,
    mayDrop: true,
    ...over,
  });
  const cases: Array<{
    name: string;
    inp: Partial<TidyInput>;
    ids: string[];
    marks: Array<number | undefined>;
    removed: number;
    changed: boolean;
  }> = [
    {
      name: "a folder of a current session (by its conversation id) loses its mark",
      inp: { folders: [{ id: "f", auto: true, emptySince: 5 }], assign: { c1: "f" }, sessions: [{ id: "s1", claudeSessionId: "c1" }] },
      ids: ["f"],
      marks: [undefined],
      removed: 0,
      changed: true,
    },
    {
      name: "an empty folder is marked now",
      inp: { folders: [{ id: "f", auto: true }] },
      ids: ["f"],
      marks: [now],
      removed: 0,
      changed: true,
    },
    {
      name: "a folder being named counts as in use",
      inp: { folders: [{ id: "f", auto: true }], editing: new Set(["f"]) },
      ids: ["f"],
      marks: [undefined],
      removed: 0,
      changed: false,
    },
    {
      name: "empty for 30 minutes goes; a minute less stays; folders of the person stay",
      inp: {
        folders: [
          { id: "old", auto: true, emptySince: now - FOLDER_EMPTY_MS },
          { id: "new", auto: true, emptySince: now - FOLDER_EMPTY_MS + 60_000 },
          { id: "mine", emptySince: 1 },
        ],
      },
      ids: ["new", "mine"],
      marks: [now - FOLDER_EMPTY_MS + 60_000, 1],
      removed: 1,
      changed: false,
    },
    {
      name: "nothing is dropped while a machine was not read well",
      inp: { folders: [{ id: "old", auto: true, emptySince: 0 }], assign: { s9: "gone" }, mayDrop: false },
      ids: ["old"],
      marks: [0],
      removed: 0,
      changed: false,
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      const out = tidyFolders(base(c.inp));
      expect(out.folders.map((f) => f.id)).toEqual(c.ids);
      expect(out.folders.map((f) => f.emptySince)).toEqual(c.marks);
      expect([out.removed, out.changed]).toEqual([c.removed, c.changed]);
    });
  it("drops assignments to folders that are gone, keeps the others", () => {
    const out = tidyFolders(base({ folders: [{ id: "f" }], assign: { a: "f", b: "gone" } }));
    expect(out.assign).toEqual({ a: "f" });
    expect(out.changed).toBe(true);
  });
});
