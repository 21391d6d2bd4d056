import { describe, expect, it } from "vitest";

import { BookState, closedEvent, folderEvents, stateEvent, waitingStatements, type FolderSnapshot } from "../../../src/features/log/live";

const MIN = 60_000;

describe("sessions waiting now", () => {
  it("tells each waiting state, longest waiting first, and leaves the rest out", () => {
    const now = 10 * 24 * 60 * MIN;
    const got = waitingStatements(
      [
        { key: "a", name: "fixer", state: "permission", since: now - 30_000, task: 12 },
        { key: "b", name: "writer", state: "input", since: now - 5 * MIN },
        { key: "c", name: "tester", state: "error", since: now - 3 * 60 * MIN },
        { key: "d", name: "big", state: "limited", since: now - 50 * 60 * MIN },
        { key: "e", name: "busy", state: "working", since: now - 90 * MIN },
        { key: "f", name: "idle", state: "done", since: now - 90 * MIN },
      ],
      now,
    );
    expect(got.map((s) => [s.text, s.time, s.lead, s.open, s.links])).toEqual([
      ["big is at its limit", "waiting 2 d", "needs", "d", undefined],
      ["tester failed", "waiting 3 h", "fail", "c", undefined],
      ["writer asks", "waiting 5 min", "needs", "b", undefined],
      ["fixer asks for approval", "just now", "needs", "a", [{ task: 12, label: "Task #12" }]],
    ]);
    expect(got.every((s) => s.section === "you" && s.live)).toBe(true);
  });
});

describe("state events", () => {
  const s = { key: "k1", name: "fixer", project: "/w/app" };
  it.each([
    ["working", "done", "session.finished", "Done"],
    ["working", "permission", "session.asked", "Needs approval"],
    ["idle", "input", "session.asked", "Needs your answer"],
    ["working", "error", "session.failed", "Error"],
    ["working", "limited", "session.limited", "Limited"],
    ["idle", "exited", "session.ended", "Ended"],
    ["permission", "input", null, null],
    ["input", "permission", null, null],
    ["done", "done", null, null],
    ["starting", "working", null, null],
  ])("%s → %s", (before, after, kind, label) => {
    const ev = stateEvent(before, after, s);
    if (kind === null) expect(ev).toBeNull();
    else expect(ev).toEqual({ kind, session: "fixer", key: "k1", project: "/w/app", state: label });
  });

  it("names the Orchestrator as the starter", () => {
    expect(stateEvent("working", "done", { ...s, byOrchestrator: true })?.by).toBe("Orchestrator");
  });
});

describe("closed sessions", () => {
  it.each([
    [
      { id: "k1", name: "fixer", cwd: "/w/app" },
      { kind: "session.closed", session: "fixer", key: "k1", project: "/w/app" },
    ],
    [
      { id: "k2", title: "shell" },
      { kind: "session.closed", session: "shell", key: "k2" },
    ],
    [{ id: "q", name: "Orchestrator · General", queen: true }, null],
  ])("%j", (rec, want) => {
    expect(closedEvent(rec)).toEqual(want);
  });
});

const snap = (folders: Record<string, string>, assign: Record<string, string>, names: Record<string, string>): FolderSnapshot => ({
  folders: new Map(Object.entries(folders)),
  assign: new Map(Object.entries(assign)),
  names: new Map(Object.entries(names)),
});

describe("folder events", () => {
  it("tells created, renamed, deleted folders and sessions moving between them", () => {
    const prev = snap(
      { f1: "Alpha", f2: "Beta", f3: "Gamma" },
      { s1: "f1", s2: "f2", s3: "f3", s4: "f1", s8: "f1" },
      { s1: "one", s2: "two", s3: "three", s4: "four", s5: "five", s8: "eight" },
    );
    const next = snap(
      { f1: "Alpha", f2: "Bravo", f4: "Delta" },
      // s1 moved, s2 stayed in a renamed folder, s3 lost its deleted
      // folder, s4 left every folder, s5 joined one, s6 is new and named
      // nowhere, s7 is new and started into a folder, s8 was closed.
      { s1: "f4", s2: "f2", s5: "f1", s6: "f1", s7: "f1" },
      { s1: "one", s2: "two", s3: "three", s4: "four", s5: "five", s7: "seven" },
    );
    expect(folderEvents(prev, next)).toEqual([
      { kind: "folder.renamed", folder: "Bravo", summary: "Was \u201cBeta\u201d" },
      { kind: "folder.created", folder: "Delta" },
      { kind: "folder.deleted", folder: "Gamma" },
      { kind: "session.moved", session: "one", folder: "Delta" },
      { kind: "session.moved", session: "four", summary: "Out of \u201cAlpha\u201d" },
      { kind: "session.moved", session: "five", folder: "Alpha" },
      { kind: "session.moved", session: "seven", folder: "Alpha" },
    ]);
  });

  it("tells a folder this app named after its umbrella task apart from the person's rename", () => {
    const prev = snap({ f1: "qv11", f2: "Notes" }, {}, {});
    const next = snap({ f1: "qv11 · Parser rework", f2: "Old notes" }, {}, {});
    expect(folderEvents(prev, next, new Map([["f1", "qv11 · Parser rework"]]))).toEqual([
      {
        kind: "folder.renamed",
        folder: "qv11 · Parser rework",
        summary: "Named after its umbrella task; was \u201cqv11\u201d",
        by: "This app",
      },
      { kind: "folder.renamed", folder: "Old notes", summary: "Was \u201cNotes\u201d" },
    ]);
    // The person renamed it again before the comparison: theirs.
    expect(folderEvents(prev, snap({ f1: "Mine" }, {}, {}), new Map([["f1", "qv11 · Parser rework"]]))[0]).toMatchObject({
      summary: "Was \u201cqv11\u201d",
    });
  });

  it("tells nothing when nothing changed", () => {
    const a = snap({ f1: "A" }, { s1: "f1" }, { s1: "one" });
    expect(folderEvents(a, snap({ f1: "A" }, { s1: "f1" }, { s1: "one" }))).toEqual([]);
  });
});

describe("logbook state", () => {
  it("is never saved before it was loaded, and a failed load gives an empty state", async () => {
    const saved: unknown[] = [];
    let stored: () => Promise<Record<string, unknown>> = async () => {
      throw new Error("no core");
    };
    const st = new BookState(
      () => stored(),
      async (v) => void saved.push({ ...v }),
    );
    expect(await st.save()).toBe(false);
    await st.load();
    expect(await st.save()).toBe(true);
    stored = async () => ({ busT: 5 });
    await st.load();
    await st.save();
    expect(saved).toEqual([{}, { busT: 5 }]);
  });
});
