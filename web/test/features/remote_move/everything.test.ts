import { describe, expect, it } from "vitest";
import { everythingItems, moveReport, waitWhile, type Group, type MoveSession } from "../../../src/features/remote_move/logic";

const sess = (o: Partial<MoveSession> & { id: string }): MoveSession => ({
  name: o.id,
  kind: "agent",
  agent: "claude",
  cwd: "/w/app",
  state: "idle",
  ptyAlive: true,
  parked: false,
  ...o,
});

describe("what moving everything takes", () => {
  it("takes sessions here that can move, idle Orchestrator conversations here, and projects without a place there", () => {
    const items = everythingItems(
      [
        sess({ id: "a" }),
        sess({ id: "on-box", host: "box" }),
        sess({ id: "elsewhere", host: "other" }),
        sess({ id: "sh", kind: "shell", shellOf: "a" }),
        sess({ id: "codex", agent: "codex" }),
        sess({ id: "term", kind: "shell" }),
      ],
      [
        { root: "/w/app", name: "app" },
        { root: "/w/done", name: "done", runsOn: "box", remoteRoot: "~/src/done" },
        { root: "/w/half", name: "half", runsOn: "box" },
      ],
      [
        { conv: "cloud", name: "General", claudeId: "q1", live: true },
        { conv: "c2", name: "Release", claudeId: "q2", live: false },
        { conv: "c3", name: "Never started", live: false },
        { conv: "c4", name: "There", claudeId: "q4", live: false, host: "box" },
        { conv: "c5", name: "On Gemini", claudeId: "q5", live: false, otherAgent: true },
      ],
      "box",
    );
    expect(items).toEqual([
      { k: "session", id: "a", name: "a" },
      { k: "session", id: "term", name: "term" },
      { k: "conv", conv: "c2", name: "Release", claudeId: "q2" },
      { k: "project", root: "/w/app", name: "app" },
      { k: "project", root: "/w/half", name: "half" },
    ]);
  });

  it("reports each group by project, else its members, with skipped and not-started ones", () => {
    const g = (o: Partial<Group>): Group => ({ key: "k", queen: false, members: [], notStarted: {}, ...o });
    const r = moveReport([
      g({ root: "/w/app", name: "app", out: "moved" }),
      g({
        key: "/w/api",
        members: [
          { id: "s1", name: "API", cwd: "/w/api", rcwd: "~/src/api" },
          { id: "s2", name: "Docs", cwd: "/w/api", rcwd: "~/src/api" },
        ],
        out: "moved",
        notStarted: { s2: "Claude Code is signed out on box." },
      }),
      g({ key: "/w/x", members: [{ id: "s3", name: "X", cwd: "/w/x", rcwd: "" }], out: "skipped", why: "anything" }),
      g({ key: "/w/y", members: [{ id: "s4", name: "Y", cwd: "/w/y", rcwd: "" }], why: "/w/y has no folder on box." }),
      g({ key: "/w/z", out: "failed" }),
    ]);
    expect(r).toEqual({
      moved: ["app", "API, Docs"],
      failed: [
        { name: "X", why: "Skipped; it stays on this computer." },
        { name: "Y", why: "/w/y has no folder on box." },
        { name: "/w/z", why: "failed" },
      ],
      notStarted: [{ name: "Docs", why: "Claude Code is signed out on box." }],
    });
  });
});

describe("waiting for a running move", () => {
  it("looks until it ends, and gives up after the looks it has", async () => {
    let looks = 0;
    const slept: number[] = [];
    const sleep = async (ms: number) => void slept.push(ms);
    expect(await waitWhile(() => ++looks < 4, 7200, 500, sleep)).toBe(true);
    expect(slept).toEqual([500, 500, 500]);
    slept.length = 0;
    expect(await waitWhile(() => true, 3, 500, sleep)).toBe(false);
    expect(slept).toHaveLength(3);
  });
});
