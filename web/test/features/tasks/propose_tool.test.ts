import { describe, expect, it } from "vitest";
import { fileMentions, findOverlap, makeProposeTool, references, sameTitle, type LiveTask } from "../../../src/features/tasks/propose_tool";

const task = (number: number, title: string, state = "open", more: Partial<LiveTask> = {}): LiveTask => ({ number, title, state, ...more });
const prop = (title: string, goal = "", acceptance = "It works.") => ({ title, goal, acceptance });

describe("finding the overlapping task", () => {
  it.each([
    ["Login page speed", [task(12, "Speed up the login page")], 12, "the titles say the same (login, page, speed)"],
    ["Speed up login page", [task(12, "Login page redesign")], null, null],
    ["Tidy the parser", [task(12, "Parser errors", "open", { goal: "See !45" })], null, null],
    ["Follow-up to task 12", [task(12, "Anything at all")], 12, "the proposal names task #12"],
    ["Handle !45 review notes", [task(3, "Parser errors", "open", { goal: "Fix what !45 found" })], 3, "both name !45"],
    ["Plan item QA1-7 tests", [task(4, "Other", "claimed", { acceptance: "QA1-7 green" })], 4, "both name QA1-7"],
    ["Faster parse", [task(5, "Something else", "open", { goal: "Change src/Parser.ts" })], 5, "both change parser.ts"],
    ["Bump deps", [task(5, "Deps", "open", { goal: "Edit package.json" })], null, null],
    ["Speed up the login page", [task(7, "Speed up the login page", "done")], null, null],
  ])("%s", (title, tasks, number, why) => {
    const p =
      title === "Faster parse" ? prop(title, "Touch parser.ts only") : title === "Bump deps" ? prop(title, "package.json") : prop(title);
    const hit = findOverlap(p, tasks, null);
    expect(hit ? [hit.task.number, hit.why] : [null, null]).toEqual([number, why]);
  });

  it("never fuses a review title into a task that is not one, and leaves out separate_from", () => {
    expect(findOverlap(prop("Review: #12 result"), [task(12, "Speed up the login page")], null)).toBeNull();
    expect(findOverlap(prop("Login page speed"), [task(12, "Speed up the login page")], 12)).toBeNull();
  });

  it("prefers a claimed task over an open one with a lower number", () => {
    const hit = findOverlap(prop("Login page speed"), [task(2, "Login page speed", "open"), task(9, "Login page speed", "claimed")], null);
    expect(hit?.task.number).toBe(9);
  });

  it("reads references, files and title words", () => {
    expect(references("see #12, a#3, !7 and Task 44; AB12c-3")).toEqual(["#12", "!7", "#44", "AB12c-3"]);
    expect(fileMentions("./src/A.ts and README.md, lib/x.py")).toEqual(["src/a.ts", "lib/x.py"]);
    expect(sameTitle("[ui] fix: Login page speed", "login page speed")).toEqual(["login", "page", "speed"]);
  });
});

function world(tasks: LiveTask[], fail?: string) {
  const proposed: unknown[] = [];
  const logs: Array<[string, Record<string, unknown>]> = [];
  const loads: boolean[] = [];
  let forgot = 0;
  const run = makeProposeTool<{ root: string }>({
    project: (arg) => {
      if (arg !== "/p") throw new Error("project is an absolute project directory (or a session or project name).");
      return { root: "/p" };
    },
    folder: () => "~/p",
    hasStatus: () => loads.length > 0,
    loadStatus: async (_p, force) => void loads.push(force),
    tasks: () => tasks,
    propose: async (_p, title, goal, acceptance) => {
      if (fail) throw new Error(fail);
      proposed.push({ title, goal, acceptance });
      return "Proposed: " + "x".repeat(400);
    },
    forget: () => void forgot++,
    logbook: (kind, fields) => void logs.push([kind, fields]),
  });
  return { run, proposed, logs, loads, forgot: () => forgot };
}

describe("cloud_propose_task", () => {
  it("fuses an overlap, proposes nothing and says what to carry over", async () => {
    const w = world([task(12, "Speed up the login page", "open", { claimed_by: null })]);
    const a = await w.run({ project: "/p", title: " Login page speed ", goal: "Under 1 s", acceptance: "p95 < 1 s" });
    expect(w.proposed).toEqual([]);
    expect(a).toMatchObject({ proposed: null, fused_into: 12, carry: { goal: "Under 1 s", acceptance: "p95 < 1 s" }, project: "~/p" });
    expect(a.note).toContain("Carry this goal and acceptance into #12: start it with cloud_start_on_task and put them in the brief.");
    expect(w.logs).toEqual([
      [
        "task.fused",
        {
          project: "/p",
          by: "Orchestrator",
          summary: 'Proposal "Login page speed" fused into #12: the titles say the same (login, page, speed)',
        },
      ],
    ]);
  });

  it("keeps a proposal separate on purpose with the reason in its goal", async () => {
    const w = world([task(12, "Speed up the login page", "claimed")]);
    const a = await w.run({
      project: "/p",
      title: "Login page speed",
      goal: "Cache the fonts",
      acceptance: "ok",
      separate_from: "#12",
      why: "A different layer",
    });
    expect(w.proposed).toEqual([
      { title: "Login page speed", goal: "Separate from #12 on purpose: A different layer\n\nCache the fonts", acceptance: "ok" },
    ]);
    expect(a).toMatchObject({
      proposed: "Login page speed",
      separate_from: 12,
      note: "Sent with the next ondrel cloud sync; then open for any agent to claim.",
    });
    expect([...(a.output as string)]).toHaveLength(300);
    expect(w.logs[0]![0]).toBe("task.separate");
    expect(w.forgot()).toBe(1);
    expect(w.loads).toEqual([false, true]);
  });

  it.each([
    [{ project: "/p", title: "  ", acceptance: "x" }, "A task needs a title and acceptance (when it counts as done)."],
    [
      { project: "/p", title: "Title", acceptance: "x", separate_from: "#12" },
      "separate_from takes the overlapping task's number, and why says why this task stays separate.",
    ],
    [
      { project: "/p", title: "Title", acceptance: "x", separate_from: "twelve", why: "w" },
      "separate_from takes the overlapping task's number",
    ],
    [
      { project: "/p", title: "Title", acceptance: "x", separate_from: [12], why: "w" },
      "separate_from takes the overlapping task's number",
    ],
    [{ project: "nowhere", title: "Title", acceptance: "x" }, "project is an absolute project directory"],
  ])("refuses %j", async (args, sentence) => {
    const w = world([]);
    await expect(w.run(args)).rejects.toThrow(sentence);
    expect(w.proposed).toEqual([]);
  });

  it("fails with the command's own error", async () => {
    await expect(
      world([], "The title needs at least 5 characters.").run({ project: "/p", title: "Tiny", acceptance: "x" }),
    ).rejects.toThrow("The title needs at least 5 characters.");
  });
});
