import { describe, expect, it } from "vitest";
import type { Mr } from "../../../src/features/pipelines/commands";
import { LOG_KEEP, jobLog, makePipelinesTool, requestRow } from "../../../src/features/pipelines/queen_tool";
import type { ProjectState } from "../../../src/features/pipelines/watcher";

const sha = "a".repeat(40);
function mr(over: Partial<Mr> = {}): Mr {
  return {
    number: 4, ref: "!4", title: "Fix\u0007 the\nparser\u2028now", url: "https://forge/!4", branch: "b", labels: ["ci\u0000fail"], draft: false, conflicts: null,
    sha, pipeline: { id: "77", status: "running", sha }, squash: false, target: "main", ...over,
  };
}

const zero = { delivered: 0, deduped: 0, ignored_older: 0, held_waiting: 0, dropped_unverified: 0, merged_mrs: 0, wakes_on_merged: 0 };

function tool(state: ProjectState | undefined, watched = true) {
  let polls = 0;
  let s = state;
  const run = makePipelinesTool({
    root: (arg) => {
      if (arg !== "api") throw new Error("project is an absolute project directory (or a session or project name).");
      return "/w/api";
    },
    watched: () => (watched ? { name: "api", auto: true } : null),
    state: () => s,
    pollNow: async () => {
      polls++;
    },
    runningMinutes: () => 12,
    delivery: () => ({ ...zero, merged_mrs: 3, wakes_on_merged: 2 }),
  });
  return { run, polls: () => polls, set: (x: ProjectState) => (s = x) };
}

describe("a failed job's log", () => {
  it("keeps the last 8,000 characters with a note and makes control characters blanks, keeping line feeds", () => {
    expect(jobLog("a\tb\nc\u001b[31m")).toEqual({ log: "a b\nc [31m" });
    const long = "x".repeat(10_000) + "THE END";
    const l = jobLog(long);
    expect(l.log).toHaveLength(LOG_KEEP);
    expect(l.log.endsWith("THE END")).toBe(true);
    expect(l.cut).toBe("Only the log's last 8,000 characters are shown; 2007 earlier ones are left out.");
  });
});

describe("cloud_pipelines", () => {
  it("answers every request with cleaned forge text", async () => {
    const t = tool({ at: Date.UTC(2026, 2, 10, 9), ok: true, forge: "gitlab", repo: "acme/api", mrs: [mr()] });
    const a = await t.run({ project: "api" });
    expect(a).toMatchObject({ project: "api", connected: true, forge: "gitlab", checked: "2026-03-10T09:00:00.000Z", merge_accepted_automatically: true });
    expect((a.delivery as Record<string, unknown>).wakes_per_merged_mr).toBe(0.67);
    expect((a.open as unknown[])[0]).toEqual({
      ref: "!4", title: "Fix  the parser now", labels: ["ci fail"], draft: false, conflicts: null, sha,
      pipeline: { id: "77", state: "running", on_head: true, running_minutes: 12 }, url: "https://forge/!4",
    });
    expect(t.polls()).toBe(0);
  });

  it("shows failed jobs, squash, size and update notes", () => {
    const row = requestRow(
      mr({
        squash: true,
        pipeline: { id: "78", status: "failed", sha: "b".repeat(40), failed_jobs: [{ name: "unit", stage: "test", reason: "script_failure", log: "y".repeat(9000) }] },
        size: { lines: 900, excluded_lines: 40, cap: 400, over: true, override_label: true, split: "s".repeat(1500) },
        update_conflict: ["src/a.ts"],
      }),
      5,
    );
    const p = row.pipeline as Record<string, unknown>;
    expect(p.on_head).toBe(false);
    expect(p.running_minutes).toBeNull();
    const job = (p.failed_jobs as Array<Record<string, unknown>>)[0]!;
    expect([job.name, job.stage, (job.log as string).length, typeof job.log_cut]).toEqual(["unit", "test", LOG_KEEP, "string"]);
    expect(row.squash).toBe("on: the app does not merge it, a person does");
    const size = row.size as Record<string, unknown>;
    expect([size.excluded_lines, size.override, [...(size.split as string)].length]).toEqual([40, "labeled large-change: merged over the cap, recorded", 1200]);
    expect(row.update_stopped_at_conflicts).toEqual(["src/a.ts"]);
  });

  it("polls a project never read, and says when the first check is still under way", async () => {
    const t = tool(undefined);
    expect(await t.run({ project: "api" })).toEqual({ project: "api", connected: null, note: "The first check is under way; ask again in a minute." });
    expect(t.polls()).toBe(1);
    t.set({ at: 0, ok: false, reason: "glab is not logged in", mrs: [] });
    expect(await t.run({ project: "api" })).toEqual({ project: "api", connected: false, reason: "Pipelines: not connected (glab is not logged in)" });
  });

  it("refuses a project the watcher does not follow", async () => {
    await expect(tool(undefined, false).run({ project: "api" })).rejects.toThrow("Not a project open in Ondrel Code.");
    await expect(tool(undefined).run({ project: "elsewhere" })).rejects.toThrow("project is an absolute project directory");
  });
});
