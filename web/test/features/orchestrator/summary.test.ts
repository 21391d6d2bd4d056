import { describe, expect, it } from "vitest";
import { actionSummary } from "../../../src/features/orchestrator/summary";

const ctx = { home: "/home/p" };

describe("the approval card's words", () => {
  it.each([
    ["cloud_post", { project: "api", text: "Ready?\nMore" }, "Post to the vault bus of “api” on Ondrel", "question · Ready?"],
    [
      "cloud_post",
      { project: "api", kind: "progress", text: "Half done" },
      "Post to the vault bus of “api” on Ondrel",
      "progress · Half done",
    ],
    ["cloud_project", { project: "web", priority: 1 }, "Set the priority of “web”", "P1"],
    [
      "cloud_project",
      { project: "web", authority: "Execute" },
      "Let the Orchestrator execute in “web”",
      "Also starts, messages and restarts sessions without asking. Closing still asks.",
    ],
    [
      "cloud_project",
      { project: "web", authority: "organize" },
      "Let the Orchestrator organize in “web”",
      "Folders and names freely. Acting asks you.",
    ],
    ["cloud_project", { project: "web", authority: "all" }, "Let the Orchestrator organize in “web”", ""],
    [
      "cloud_propose_task",
      { project: "/home/p/web/", title: "Speed", goal: "Fast", acceptance: "p95 < 1 s" },
      "Propose a shared task in web",
      "Speed\nGoal: Fast\nDone when: p95 < 1 s",
    ],
    ["cloud_propose_task", { project: "/w/api", title: "Speed", acceptance: "ok" }, "Propose a shared task in api", "Speed\nDone when: ok"],
    ["cloud_task_decide", { project: "/w/api", number: 5, accept: true }, "Accept the proposed task #5 in api", ""],
    ["cloud_task_decide", { project: "/w/api", number: 5, accept: "true", reason: "dup" }, "Decline the proposed task #5 in api", "dup"],
    [
      "cloud_task_priority",
      { project: "/w/api", task: 3, priority: "high", labels: ["ui", "db"] },
      "Set task #3 in api to high",
      "Labels: ui, db",
    ],
    ["cloud_task_priority", { project: "/w/api", task: 3, priority: "normal", labels: [] }, "Set task #3 in api to normal", "Labels: none"],
    ["cloud_task_priority", { project: "/w/api", task: 3, priority: "normal" }, "Set task #3 in api to normal", ""],
  ])("%s %j", (tool, args, title, detail) => {
    expect(actionSummary(tool, args, ctx)).toEqual({ title, detail });
  });
});
