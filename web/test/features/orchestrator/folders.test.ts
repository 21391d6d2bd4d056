import { describe, expect, it } from "vitest";
import type { AuthorityState } from "../../../src/features/orchestrator/authority";
import { type FolderPort, type FolderRecords, makeFolderTools, projectLabel } from "../../../src/features/orchestrator/folders";

type Obj = Record<string, unknown>;

function rig(more: Partial<FolderPort> = {}) {
  const records: FolderRecords = {
    projects: [{ root: "/h/web" }, { root: "/h/api" }],
    folders: [
      { id: "f1", name: "backend", project: "/h/web" },
      { id: "f2", name: "Review", project: "/h/web" },
      { id: "f3", name: "Review", project: "/h/api" },
    ],
    assign: {},
    collapsed: {},
  };
  const sessions: Obj[] = [
    { id: "s1", name: "Parser", cwd: "/h/web", claudeSessionId: "c1" },
    { id: "s2", name: "Docs", cwd: "/h/web/docs" },
    { id: "s3", name: "Api one", cwd: "/h/api" },
    { id: "s4", name: "Api two", cwd: "/h/api" },
    { id: "s5", name: "Twin", cwd: "/h/api" },
    { id: "s6", name: "Twin", cwd: "/h/web" },
  ];
  let saves = 0;
  let asked: Obj | null = null;
  const told: string[] = [];
  let n = 0;
  const authority = (): AuthorityState => ({
    home: "/h",
    projects: records.projects.map((p) => ({ name: projectLabel(p, records.projects), root: p.root as string })),
    folders: [],
    assignments: records.assign,
    sessions: sessions.map((s) => ({
      id: s.id as string,
      name: s.name as string,
      cwd: s.cwd as string,
      ...(s.queen ? { queen: true, conversation: "cloud" } : {}),
    })),
  });
  const port: FolderPort = {
    records: () => records,
    authority,
    sessions: () => sessions,
    stateLabel: () => "Working",
    save: () => void saves++,
    askPerson: async (_tool, args) => ((asked = args), false),
    tell: (text) => void told.push(text),
    uuid: () => `new-${n++}`,
    defaultHost: async () => "local",
    moves: { moveEverything: async () => Promise.reject(new Error("cloud_move_everything is not available in this build of the app.")) },
    ...more,
  };
  const tools = makeFolderTools(port);
  const call = (tool: string, args: Obj, ctx = { fromQueen: true }) => tools[tool]!(args, ctx) as Promise<Obj>;
  return { records, sessions, call, saves: () => saves, asked: () => asked, told };
}

describe("cloud_folder", () => {
  it("create finds an existing folder in any case and needs a project", async () => {
    const r = rig();
    expect(await r.call("cloud_folder", { action: "create", name: "Backend", project: "web" })).toEqual({
      created: "backend",
      project: "web",
      already_existed: true,
    });
    await expect(r.call("cloud_folder", { action: "create", name: "New" })).rejects.toThrow(
      "Name the folder's project in project. Projects: web, api.",
    );
    expect(await r.call("cloud_folder", { action: "create", name: "New", project: "/h/api/src" })).toMatchObject({
      created: "New",
      project: "api",
      already_existed: false,
    });
    // A project's name is found with trailing slashes too, as its folder is.
    for (const project of ["web/", "~/web/", "WEB//"])
      expect(await r.call("cloud_folder", { action: "create", name: "backend", project })).toMatchObject({ project: "web" });
    expect(r.records.folders.at(-1)).toEqual({ id: "new-0", name: "New", project: "/h/api", auto: true });
  });

  it("a name two projects use needs the project; rename consults no other folder's name", async () => {
    const r = rig();
    await expect(r.call("cloud_folder", { action: "delete", name: "review" })).rejects.toThrow(
      'Several projects have a folder "review" (web, api). Give the project.',
    );
    expect(await r.call("cloud_folder", { action: "rename", name: "Review", project: "web", new_name: "BACKEND" })).toEqual({
      renamed: "Review",
      to: "BACKEND",
    });
    expect(r.records.folders[1]!.name).toBe("BACKEND");
    expect(await r.call("cloud_folder", { action: "rename", name: "Review", project: "api", new_name: "Checks" })).toEqual({
      renamed: "Review",
      to: "Checks",
    });
    await expect(r.call("cloud_folder", { action: "delete", name: "Nope", project: "web" })).rejects.toThrow(
      'No folder called "Nope" in web. Folders: backend, BACKEND, Checks.',
    );
    await expect(r.call("cloud_folder", { action: "move", name: "Checks" })).rejects.toThrow("action is create, rename or delete.");
    // The folder is looked up before the action is judged.
    await expect(r.call("cloud_folder", { action: "remove", name: "Nope", project: "web" })).rejects.toThrow(
      'No folder called "Nope" in web.',
    );
  });

  it("delete names the sessions that were in it and drops their assignments", async () => {
    const r = rig();
    r.records.assign = { c1: "f1", s2: "f1" };
    expect(await r.call("cloud_folder", { action: "delete", name: "backend" })).toEqual({
      deleted: "backend",
      sessions_now_outside_folders: ["Parser", "Docs"],
    });
    expect(r.records.assign).toEqual({});
    expect(r.records.folders.map((f) => f.id)).toEqual(["f2", "f3"]);
  });
});

describe("cloud_project", () => {
  it.each<[unknown, string | number | null]>([
    [2, null],
    ["2", null],
    ["3", 3],
    [4, "priority is 1 (high), 2 (normal) or 3 (low)."],
    [true, "priority is 1 (high), 2 (normal) or 3 (low)."],
    [[1], "priority is 1 (high), 2 (normal) or 3 (low)."],
    ["high", "priority is 1 (high), 2 (normal) or 3 (low)."],
  ])("priority %j", async (priority, want) => {
    const r = rig();
    r.records.projects[0]!.prio = 1;
    const run = r.call("cloud_project", { project: "web", priority });
    if (typeof want === "string") await expect(run).rejects.toThrow(want);
    else {
      await run;
      expect(r.records.projects[0]!.prio).toBe(want ?? undefined);
    }
  });

  it("an authority change always asks the person; the same level asks nothing; a refusal keeps the level", async () => {
    const r = rig();
    expect(await r.call("cloud_project", { project: "web", authority: "organise" })).toEqual({
      project: "web",
      root: "/h/web",
      authority: "organise",
    });
    expect(r.asked()).toBeNull();
    await expect(r.call("cloud_project", { project: "web", authority: "execute", priority: 1 })).rejects.toThrow(
      "The person kept the project's authority as it is.",
    );
    expect(r.asked()).toEqual({ project: "web", authority: "execute" });
    expect(r.records.projects[0]).toEqual({ root: "/h/web", prio: 1 });

    const yes = rig({ askPerson: async () => true });
    await yes.call("cloud_project", { project: "api", authority: "execute" });
    expect(yes.records.projects[1]!.level).toBe("execute");
    expect(yes.told).toEqual(["“api”: the Orchestrator and agents may now execute here."]);
  });
});

describe("cloud_project's authority", () => {
  it.each<[unknown]>([["toString"], ["constructor"], ["__proto__"], ["Execute"], ["organize"], [3], [true], [["execute"]]])(
    "%j is no level: refused before the person is asked, and nothing is stored",
    async (authority) => {
      const r = rig({ askPerson: async () => true });
      await expect(r.call("cloud_project", { project: "web", authority })).rejects.toThrow("authority is observe, organise or execute.");
      expect(r.records.projects[0]).toEqual({ root: "/h/web" });
      expect(r.told).toEqual([]);
    },
  );
});

describe("cloud_projects", () => {
  it("tells sharing, open tasks, closed conversations and other computers' workers per project", async () => {
    const r = rig({
      sharing: (root) =>
        root === "/h/web" ? { shared: true, vault: "web", openTasks: 5 } : { shared: null, vault: null, openTasks: null },
      closedFolders: () => ["/h/web/x", "/h/web", "/h/elsewhere"],
      otherWorkers: () => [
        { address: "team/#web", role: "Developer", state: "working" },
        { address: "#other", role: null, state: "idle" },
      ],
    });
    const a = (await r.call("cloud_projects", {})) as { projects: Obj[]; no_project: Obj };
    expect(a.projects[0]).toMatchObject({
      root: "/h/web",
      shared: true,
      vault: "web",
      open_tasks: 5,
      closed_conversations: 2,
      other_macs: [{ role: "Developer", state: "working" }],
    });
    expect(a.projects[1]).toMatchObject({ shared: null, vault: null, open_tasks: null, closed_conversations: 0, other_macs: [] });
    expect(a.no_project.other_macs).toEqual([{ role: null, state: "idle" }]);
  });

  it("counts a closed conversation in a worktree for the project of its main checkout", async () => {
    const roots: Record<string, string> = {};
    const r = rig({
      rootReady: async (f) => {
        if (f === "/h/web-wt/x") roots[f] = "/h/web";
      },
      knownRoot: (f) => roots[f],
      closedFolders: () => ["/h/web-wt/x"],
    });
    const a = (await r.call("cloud_projects", {})) as { projects: Obj[] };
    expect(a.projects[0]).toMatchObject({ root: "/h/web", closed_conversations: 1 });
  });
});

describe("cloud_move_sessions and cloud_move_everything", () => {
  it("puts each session into the folder of its own project and reports what it could not move", async () => {
    const r = rig();
    const a = await r.call("cloud_move_sessions", { sessions: ["Parser", "Api one", "Twin", "ghost"], folder: "Review" });
    expect(a).toEqual({
      folder: "Review",
      in_projects: ["web", "api"],
      moved: ["Parser", "Api one"],
      not_found: ["ghost"],
      not_moved_ambiguous: [expect.stringContaining('"Twin" fits 2 sessions')],
    });
    expect(r.records.assign).toEqual({ c1: "f2", s3: "f3" });
    await r.call("cloud_move_sessions", { sessions: ["Parser"], folder: "  " });
    expect(r.records.assign).toEqual({ s3: "f3" });
    const other = await r.call("cloud_move_sessions", { sessions: ["Api two"], folder: "Review", project: "web" });
    expect(other.not_moved_other_project).toEqual(["Api two"]);
  });

  it("moves the default Rovur conversation's session by the name queen", async () => {
    const r = rig();
    r.sessions.push({ id: "q1", name: "Orchestrator · General", cwd: "", queen: true, claudeSessionId: "qc" });
    const a = await r.call("cloud_move_sessions", { sessions: ["Queen"], folder: "Ops" });
    expect(a).toMatchObject({ moved: ["Orchestrator · General"], not_found: [], in_projects: ["No project"] });
    expect(r.records.folders.find((f) => f.id === r.records.assign.qc)).toMatchObject({ name: "Ops" });
  });

  it("a session in a worktree belongs to the project of its main checkout", async () => {
    const looked: string[] = [];
    const roots: Record<string, string> = {};
    const r = rig({
      rootReady: async (f) => {
        looked.push(f);
        if (f === "/h/web-wt/add-export") roots[f] = "/h/web";
      },
      knownRoot: (f) => roots[f],
    });
    r.sessions.push({ id: "s7", name: "Export", cwd: "/h/web-wt/add-export" });
    const a = await r.call("cloud_move_sessions", { sessions: ["Export"], folder: "Review" });
    expect(a).toMatchObject({ in_projects: ["web"], moved: ["Export"] });
    expect(r.records.assign.s7).toBe("f2");
    expect(looked).toContain("/h/web-wt/add-export");
  });

  it("a move needs a host and goes through the moves interface", async () => {
    const r = rig();
    await expect(r.call("cloud_move_everything", {})).rejects.toThrow(
      "Name the host to move to: no default computer is set in Settings › Remote computers.",
    );
    await expect(r.call("cloud_move_everything", { host: "box" })).rejects.toThrow(
      "cloud_move_everything is not available in this build of the app.",
    );
    const hosts: string[] = [];
    const moving = rig({
      defaultHost: async () => "box",
      moves: { moveEverything: async (h) => (hosts.push(h), { moved: ["web"], failed: [], notStarted: [] }) },
    });
    expect(await moving.call("cloud_move_everything", {})).toEqual({ moved: ["web"], failed: [], notStarted: [] });
    expect(hosts).toEqual(["box"]);
  });
});
