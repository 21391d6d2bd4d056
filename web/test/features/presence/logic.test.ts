import { describe, expect, it } from "vitest";
import {
  addressVault,
  ageText,
  keptWorkers,
  presenceSignature,
  projectWorkers,
  shortMachine,
  sideWorkers,
  workerMark,
  workerName,
  workerNote,
  workingAgents,
  type Worker,
} from "../../../src/features/presence/logic";

const w = (extra: Partial<Worker>): Worker => ({ worker_id: "wkr_1", state: "active", last_seen: 0, ...extra });

describe("presence", () => {
  it("keeps the list only from an ok answer", () => {
    expect(keptWorkers({ ok: true, workers: [w({}), { nope: 1 }] })).toHaveLength(1);
    expect(keptWorkers({ ok: false, workers: [w({})] })).toEqual([]);
    expect(keptWorkers({ ok: true, workers: {} })).toEqual([]);
    expect(keptWorkers(null)).toEqual([]);
  });

  it("changes its signature only with what the rows show", () => {
    const now = 10 * 60_000;
    const a = [w({ role: "dev", display_name: "Ada", instance: "box" })];
    expect(presenceSignature(a, now)).toBe("wkr_1:active:dev:Ada:box:10");
    expect(presenceSignature(a, now + 30_000)).toBe(presenceSignature(a, now));
    expect(presenceSignature([w({}), w({ worker_id: "b", state: "idle" })], now)).toBe("wkr_1:active::::10,b:idle::::10");
  });

  it.each([
    ["ws12.lan.", "ws12"],
    ["  build   box.lan ", "build box.lan"],
    ["10.0.0.7", "10.0.0.7"],
    ["fe80::1", "fe80::1"],
    [".hidden", ".hidden"],
    ["", ""],
  ])("shortens the machine %j to %j", (m, want) => expect(shortMachine(m)).toBe(want));

  it("names and marks a worker", () => {
    expect(workerName(w({ person: "  Ada   Lovelace ", machine: "ws1.lan" }))).toBe("Ada Lovelace · ws1");
    expect(workerName(w({}), "Reviewer")).toBe("Reviewer");
    expect(workerName(w({}))).toBe("wkr_1");
    expect(workerName(w({ display_name: "Ada's agent", machine: "ws1" }))).toBe("Ada's agent · ws1");
    expect(workerNote(w({ display_name: "Ada's agent", role: "developer" }), (r) => (r === "developer" ? "Developer" : null))).toBe(
      "Developer",
    );
    expect(workerNote(w({ role: "developer" }))).toBe("");
    expect(workerMark("active")).toBe("Working");
    expect(workerMark("held")).toBe("Held");
    expect(workerMark("paused")).toBe("Idle");
  });

  it("finds a project's workers by the vault in their address", () => {
    expect(addressVault("#team/v-1")).toBe("v-1");
    expect(addressVault("#v-2")).toBe("v-2");
    const list = [w({ address: "#org/v-1" }), w({ worker_id: "b", address: "#org/v-2" }), w({ worker_id: "c" })];
    expect(projectWorkers(list, "v-1").map((x) => x.worker_id)).toEqual(["wkr_1"]);
    expect(projectWorkers(list, null)).toEqual([]);
    expect(projectWorkers(list, "org/v-2").map((x) => x.worker_id)).toEqual(["b"]);
    expect(ageText(0, 3 * 60_000)).toBe("3 min ago");
    expect(ageText(0, -5)).toBe("0 min ago");
  });
});

describe("the side bar's workers", () => {
  it("puts a shared project's workers under each of its projects, in project order, the rest with no project", () => {
    const w = (id: string, address: string | null): Worker => ({ worker_id: id, address }) as Worker;
    const list = [w("a", "acme/#web"), w("b", null), w("c", "acme/api"), w("d", "acme/#web")];
    const rows = sideWorkers(list, [
      { name: "api", vault: "api" },
      { name: "web", vault: "web" },
      { name: "web again", vault: "web" },
      { name: "web", vault: "web" },
      { name: "local", vault: null },
    ]);
    expect(rows.map((r) => [r.worker.worker_id, r.project])).toEqual([
      ["c", "api"],
      ["a", "web"],
      ["d", "web"],
      ["a", "web again"],
      ["d", "web again"],
      ["b", null],
    ]);
  });
});

describe("the Orchestrator's working agents elsewhere", () => {
  it("lists active agents only, by display name, else role, else Agent, with their instance", () => {
    const label = (id: string) => ({ developer: "Developer", code_reviewer: "Code Reviewer" })[id] ?? null;
    const list = workingAgents(
      [
        w({ worker_id: "a", display_name: "Night reviewer", role: "code_reviewer", instance: "ci-7.lan" }),
        w({ worker_id: "b", role: "developer", machine: "build2" }),
        w({ worker_id: "c", role: "poet" }),
        w({ worker_id: "d", state: "idle", display_name: "Resting" }),
        w({ worker_id: "e", kind: "person", person: "Ada" }),
      ],
      label,
    );
    expect(list).toEqual([
      { id: "a", name: "Night reviewer", role: "Code Reviewer", machine: "ci-7.lan" },
      { id: "b", name: "Developer", role: null, machine: null },
      { id: "c", name: "poet", role: null, machine: null },
    ]);
    expect(workingAgents([w({ worker_id: "x" })], label)[0]!.name).toBe("Agent");
  });
});
