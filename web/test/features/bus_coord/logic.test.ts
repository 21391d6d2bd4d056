import { describe, expect, it } from "vitest";
import {
  canReserve,
  clockTime,
  diaryJson,
  endColumn,
  entryLabel,
  fromHome,
  holderName,
  kindLabel,
  leaseName,
  neededVersion,
  notGrantedNote,
  resourcePlaceholder,
  sameProject,
  shortName,
  stripError,
  timeLeft,
  type BusLease,
} from "../../../src/features/bus_coord/logic";

const lease = (o: Partial<BusLease>): BusLease => ({
  lease_ref: "l",
  resource_kind: "path",
  resource_ref: "r",
  path: null,
  owner: "a",
  expires_at: null,
  ...o,
});

describe("lease names", () => {
  it.each([
    [{ path: "src/a.ts", resource_ref: "project-path:p/x" }, "src/a.ts"],
    [{ resource_ref: "project-path:proj/docs/my%20file.md" }, "docs/my file.md"],
    [{ resource_ref: "project-path:proj/bad%E0" }, "bad%E0"],
    [{ resource_ref: "project-path:proj/a\u2028b\u2029.md" }, "a\u2028b\u2029.md"],
    [{ resource_ref: "project-path:/x" }, "project-path:/x"],
    [{ resource_ref: "project-symbolref:0a1b2c3d" }, "Symbol 0a1b2c3d"],
    [{ resource_ref: "project-pathref:0a1b2c3d-rest" }, "File 0a1b2c3d"],
    [{ resource_ref: "work-graph-node:deadbeef" }, "Node deadbeef"],
    [{ resource_ref: "project-symbolref:0A1B2C3D" }, "project-symbolref:0A1B2C3D"],
    [{ resource_ref: "/home/me/p/main.c" }, "main.c"],
    [{ resource_ref: "C:\\work\\p\\main.c" }, "main.c"],
    [{ resource_ref: "plain" }, "plain"],
  ])("%o is %s", (l, name) => {
    expect(leaseName(lease(l))).toBe(name);
  });

  it("labels kinds, entry types and holders", () => {
    expect([kindLabel("path"), kindLabel("symbol"), kindLabel("work_graph_node"), kindLabel("other")]).toEqual([
      "File",
      "Symbol",
      "Node",
      "other",
    ]);
    expect([entryLabel("discovery"), entryLabel("blocker"), entryLabel("odd")]).toEqual(["Found", "Blocked", "odd"]);
    expect(holderName("cloud-person", () => "x")).toBe("You");
    expect(holderName("a-1", (id) => `Agent ${id}`)).toBe("Agent a-1");
    expect([shortName("a/b/c.md"), shortName("/p/q/"), shortName("//")]).toEqual(["c.md", "q", "//"]);
  });
});

describe("times", () => {
  const now = new Date(2025, 2, 5, 10, 0, 0).getTime();
  it.each([
    [90 * 60_000, "1 h 30 min left"],
    [60 * 60_000, "1 h 0 min left"],
    [59 * 60_000 - 1, "59 min left"],
    [30_000, "1 min left"],
    [0, "Expired"],
    [-5 * 60_000, "Expired"],
  ])("%i ms ahead shows %s", (ahead, text) => {
    expect(timeLeft(new Date(now + ahead).toISOString(), now)).toBe(text);
  });
  it("shows clock times and the end column", () => {
    expect(timeLeft("soon", now)).toBe("");
    expect(timeLeft(null, now)).toBe("");
    const today = new Date(2025, 2, 5, 8, 7).toISOString();
    const before = new Date(2025, 1, 28, 23, 5).toISOString();
    expect(clockTime(today, now)).toBe("08:07");
    expect(clockTime(before, now)).toBe("Feb 28 23:05");
    expect(endColumn(today, now)).toBe("08:07");
    expect(endColumn(before, now)).toBe("Feb 28");
    expect(clockTime("x", now)).toBe("");
  });
});

describe("pane rules", () => {
  it.each([
    ["/p/q/", "/p/q", true],
    ["/p//q", "/p/q", true],
    ["\\p\\q", "/p/q", true],
    ["/", "//", true],
    ["/p/q2", "/p/q", false],
    ["", "", false],
    // A folder written from a home is no other folder's name: which home
    // it is below is not known here.
    ["/home/u/src/app/", "~/src/app", false],
    ["~/app", "/work/other/app", false],
    ["~/src/app", "~/src/app/", true],
    ["~/src/app", "~/src/other", false],
  ])("%j and %j are one project: %s", (a, b, same) => {
    expect(sameProject(a, b)).toBe(same);
    expect(sameProject(b, a)).toBe(same);
  });

  it.each([
    ["~/src/app", "/home/u", "/home/u/src/app"],
    ["~/src/app", "/home/u/", "/home/u/src/app"],
    ["~", "/home/u", "/home/u"],
    ["~", "/", "/"],
    ["~/app", "/", "/app"],
    ["~/src/app", "", "~/src/app"],
    ["~/src/app", "relative", "~/src/app"],
    ["~other/app", "/home/u", "~other/app"],
    ["/srv/x/src/app", "/home/u", "/srv/x/src/app"],
  ])("%j below the home %j is %j", (root, home, full) => {
    expect(fromHome(root, home)).toBe(full);
  });

  it.each([
    ["a", "15", false, true],
    ["  ", "15", false, false],
    ["a", "0", false, false],
    ["a", "61", false, false],
    ["a", "", false, false],
    ["a", "15.5", false, true],
    ["a", "60", true, false],
  ])("reserve with %j for %j min (busy %s): %s", (resource, minutes, busy, ok) => {
    expect(canReserve(resource, minutes, busy)).toBe(ok);
  });

  it("words refusals, versions and placeholders", () => {
    const name = (id: string) => `Agent ${id}`;
    expect(notGrantedNote(null, name)).toBe("Someone else holds it.");
    expect(notGrantedNote("", name)).toBe("Someone else holds it.");
    expect(notGrantedNote("cloud-person", name)).toBe("You hold it already.");
    expect(notGrantedNote("a1", name)).toBe("Agent a1 holds it.");
    expect(neededVersion("This Ondrel has no leases (agent-bus/1 leases need Ondrel 3.12.3 or newer). Update Ondrel.")).toBe("3.12.3");
    expect(neededVersion("no version")).toBeNull();
    expect(stripError("Error: boom")).toBe("boom");
    const leases = [lease({ resource_kind: "symbol", path: "x.ts" }), lease({ path: "docs/a.md" })];
    expect(resourcePlaceholder("path", leases)).toBe("docs/a.md");
    expect(resourcePlaceholder("symbol", leases)).toBe("docs/a.md::name");
    expect(resourcePlaceholder("work_graph_node", leases)).toBe("Node id");
    expect(resourcePlaceholder("path", [])).toBe("README.md");
  });

  it("copies a diary with its oldest entry first", () => {
    const d = {
      agent_id: "a",
      agent_type: null,
      project_root: "/p",
      updated_at: null,
      entries: [
        { type: "x", content: "new", context: null, at: "2" },
        { type: "x", content: "old", context: null, at: "1" },
      ],
    };
    const copied = JSON.parse(diaryJson(d));
    expect(copied.entries.map((e: { content: string }) => e.content)).toEqual(["old", "new"]);
    expect(diaryJson(d).split("\n")[1]).toBe('  "agent_id": "a",');
    expect(d.entries[0]!.content).toBe("new");
  });
});
