import { describe, expect, it } from "vitest";
import { makeResumeTool, type ResumePort } from "../../../src/features/orchestrator/resume";

const closed = {
  id: "0a1b2c3d-0000-4000-8000-000000000001",
  cwd: "/home/u/work/api",
  name: "Fix the flaky login test and its fixtures in the api project",
};

function port(o: { starts?: boolean; full?: boolean } = {}) {
  const log: string[] = [];
  const records: Array<Record<string, unknown>> = [];
  const p: ResumePort = {
    find: async (text) => (text === "0a1b2c" || text === closed.name ? closed : null),
    workerRole: (id) => (id === "worker-1" ? "lead_dev" : id === "worker-2" ? "" : null),
    roles: async () => [{ id: "lead_dev", name: "Lead developer", profile: null, cloud: true }],
    reserve: (conv) => {
      if (o.full) throw new Error(`${conv} runs its share of sessions.`);
      log.push(`reserve ${conv}`);
      return "r1";
    },
    settle: (r, key) => void log.push(`settle ${r} ${key}`),
    release: (key) => void log.push(`release ${key}`),
    uuid: () => "new-1",
    resume: (rec) => {
      records.push(rec);
      return o.starts !== false;
    },
    file: (id, cwd, folder) => void log.push(`file ${id.slice(0, 4)} ${cwd} ${folder}`),
  };
  return { run: makeResumeTool(p, (s) => (s === "queen-s" ? "conv-2" : null)), log, records };
}

describe("cloud_resume_session", () => {
  it("resumes as a ward of the calling conversation under its budget and files it", async () => {
    const w = port();
    const a = await w.run({ conversation: "0a1b2c", folder: "  Login  " }, { fromQueen: true, caller: "queen-s" });
    expect(a).toEqual({ resumed: "Fix the flaky login test and its fixtures in the", folder: "Login" });
    expect(w.records[0]).toMatchObject({
      id: "new-1",
      kind: "agent",
      agent: "claude",
      cwd: closed.cwd,
      claudeSessionId: closed.id,
      ward: true,
      wardOf: "conv-2",
    });
    expect(w.log).toEqual(["reserve conv-2", "settle r1 new-1", "file 0a1b /home/u/work/api Login"]);
  });

  it("makes a worker's resume its helper, outside the budget", async () => {
    const w = port();
    expect(await w.run({ conversation: closed.name }, { fromQueen: false, worker: "worker-1" })).toMatchObject({ folder: null });
    expect(w.records[0]).toMatchObject({ spawnedBy: "worker-1" });
    expect(w.records[0]).not.toHaveProperty("ward");
    expect(w.log).toEqual([]);
  });

  it.each([
    [
      { conversation: "nothing" },
      { fromQueen: true },
      {},
      'No recently closed conversation "nothing". See recently_closed in cloud_overview.',
    ],
    [{ conversation: "0a1b2c" }, { fromQueen: false, worker: "gone" }, {}, "Your session is no longer one of this app's sessions."],
    [{ conversation: "0a1b2c" }, { fromQueen: false, worker: "worker-2" }, {}, "Your role (none) does not use the cloud's tools."],
    [{ conversation: "0a1b2c" }, { fromQueen: true }, { full: true }, "cloud runs its share of sessions."],
    [{ conversation: "0a1b2c" }, { fromQueen: true }, { starts: false }, "could not start, so nothing was started."],
  ])("refuses %j from %j", async (args, ctx, o, sentence) => {
    const w = port(o);
    await expect(w.run(args, ctx)).rejects.toThrow(sentence);
    if ((o as { starts?: boolean }).starts === false) expect(w.log).toContain("release new-1");
    else expect(w.records.length).toBe(0);
  });
});
