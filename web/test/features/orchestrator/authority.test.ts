import { describe, expect, it } from "vitest";
import {
  type AuthorityState,
  approvalScope,
  executeFolder,
  resolveLevel,
  resolveStartCwd,
} from "../../../src/features/orchestrator/authority";
import { projectPathResolution } from "../../../src/features/lookup/places";

function state(over: Partial<AuthorityState> = {}): AuthorityState {
  return {
    home: "/home/p",
    projects: [
      { name: "web", root: "/home/p/src/web", aliases: ["~/src/web"], level: "execute" },
      { name: "api", root: "/home/p/src/api" },
      { name: "ops", root: "/home/p/src/ops", level: "observe" },
    ],
    folders: [
      { id: "f1", name: "Frontend", project: "/home/p/src/web" },
      { id: "f2", name: "Careful", project: "/home/p/src/web", level: "observe" },
      { id: "f3", name: "Fast", project: "/home/p/src/api", level: "execute" },
    ],
    assignments: { s2: "f2", k1: "f2" },
    sessions: [
      { id: "s1", name: "web worker", cwd: "/home/p/src/web" },
      { id: "s2", name: "careful worker", cwd: "/home/p/src/web" },
      { id: "s3", name: "api worker", cwd: "/home/p/src/api" },
    ],
    closed: [
      { id: "k1", name: "filed away", cwd: "/home/p/src/web" },
      { id: "k2", name: "old ops run", cwd: "/home/p/src/ops" },
    ],
    ...over,
  };
}

describe("folder authority", () => {
  it("takes the first level set, from the folder up", () => {
    expect(resolveLevel(undefined, "execute", undefined)).toBe("execute");
    expect(resolveLevel("observe", "execute", "organise")).toBe("observe");
    expect(resolveLevel(undefined, undefined, undefined)).toBe("organise");
    expect(resolveLevel("bogus", undefined, "observe")).toBe("observe");
  });

  it.each([
    [
      "start in an execute project",
      "cloud_start_session",
      { cwd: "/home/p/src/web/pkg", prompt: "x" },
      { free: true, folder: { name: "web", level: "execute" } },
    ],
    [
      "start into an execute folder",
      "cloud_start_session",
      { cwd: "/home/p/src/api", folder: "Fast" },
      { free: true, folder: { name: "Fast", level: "execute" } },
    ],
    ["start in an organise project", "cloud_start_session", { cwd: "/home/p/src/api" }, { free: false }],
    ["message a session in an observe folder", "cloud_message_session", { session: "careful worker" }, { free: false }],
    [
      "message a session in an execute project",
      "cloud_message_session",
      { session: "web worker" },
      { free: true, folder: { name: "web", level: "execute" } },
    ],
    ["close always asks", "cloud_close_session", { session: "web worker" }, { free: false }],
    [
      "rename in an observe folder",
      "cloud_rename_session",
      { session: "careful worker", name: "x" },
      { free: false, folder: { name: "Careful", level: "observe" }, reason: "“Careful” is set to Observe." },
    ],
    ["rename in an organise project", "cloud_rename_session", { session: "api worker", name: "x" }, { free: true }],
    [
      "rename a closed conversation in an observe folder",
      "cloud_rename_session",
      { session: "filed away", name: "x" },
      { free: false, folder: { name: "Careful", level: "observe" }, reason: "“Careful” is set to Observe." },
    ],
    [
      "rename a closed conversation of an observe project",
      "cloud_rename_session",
      { session: "old ops run", name: "x" },
      { free: false, folder: { name: "ops", level: "observe" }, reason: "“ops” is set to Observe." },
    ],
    [
      "priority of an observe project",
      "cloud_project",
      { project: "ops", priority: 1, authority: null },
      { free: false, folder: { name: "ops", level: "observe" }, reason: "“ops” is set to Observe." },
    ],
    [
      "authority change of an observe project (always asked by the tool)",
      "cloud_project",
      { project: "ops", authority: "execute" },
      { free: true },
    ],
    ["budget scope of her own conversation", "cloud_budget", { action: "scope" }, { free: true }],
    [
      "budget scope of another conversation",
      "cloud_budget",
      { action: "scope", conversation: "c-1" },
      { free: false, reason: "it changes the working-session budget or another conversation's plan scope" },
    ],
    ["a reading tool", "cloud_overview", {}, { free: true }],
  ])("%s", (_what, tool, args, expected) => {
    expect(approvalScope(state(), tool, args)).toEqual(expected);
  });

  it("gives no execute scope to tools outside the four", () => {
    expect(executeFolder(state(), "cloud_close_session", { session: "web worker" })).toBeNull();
  });

  it("lets a message to her own session through where the app-wide level is execute", () => {
    const s = state({
      appLevel: "execute",
      sessions: [
        ...state().sessions,
        { id: "q1", name: "Orchestrator · General", cwd: "/home/p/.orchestrator", queen: true, conversation: "cloud" },
      ],
    });
    expect(approvalScope(s, "cloud_message_session", { session: "queen", text: "x" })).toEqual({
      free: true,
      folder: { name: "No project", level: "execute" },
    });
    expect(approvalScope(state(), "cloud_message_session", { session: "queen", text: "x" })).toEqual({ free: false });
  });

  it("maps a project's name, folder or host folder to its root here", () => {
    const s = state();
    expect(projectPathResolution(s.projects, "web")).toBe("/home/p/src/web");
    expect(projectPathResolution(s.projects, "/home/p/src/web/sub/")).toBe("/home/p/src/web/sub");
    expect(projectPathResolution(s.projects, "/home/someone/src/api/lib")).toBe("/home/p/src/api/lib");
    expect(projectPathResolution(s.projects, "nothing")).toBeNull();
    expect(resolveStartCwd(s, "~/elsewhere")).toBe("/home/p/elsewhere");
    // A project's folder on its host, absolute below the host's home: a
    // text from "~" is this computer's home, whatever folder a host has.
    const hosted = [{ name: "app", root: "/home/p/work/app", aliases: ["~/deploy/app-main", "/home/bob/deploy/app-main"] }];
    expect(projectPathResolution(hosted, "/home/bob/deploy/app-main/lib")).toBe("/home/p/work/app/lib");
    expect(projectPathResolution(hosted, "~/deploy/app-main/lib")).toBeNull();
    expect(resolveStartCwd({ ...s, projects: hosted }, "~/deploy/app-main")).toBe("/home/p/deploy/app-main");
    expect(resolveStartCwd({ ...s, projects: hosted }, "~/deploy/app-mainx")).toBe("/home/p/deploy/app-mainx");
    expect(resolveStartCwd({ ...s, home: "/home/bob", projects: hosted }, "~/deploy/app-main/lib")).toBe("/home/p/work/app/lib");
  });
});
