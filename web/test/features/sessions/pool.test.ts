// The slots of this computer's pool while a remote computer is the default:
// the sessions running here and the starts still being set up share them.
import { beforeEach, describe, expect, it, vi } from "vitest";

const recs: Array<{ id: string; kind: "agent" | "shell"; cwd: string; host?: string }> = [];
const states = new Map<string, string>();

vi.mock("../../../src/features/agent_pane/view", () => ({ paneState: () => undefined }));
vi.mock("../../../src/features/terminals/view", () => ({
  terminalParked: () => false,
  terminalState: (id: string) => states.get(id) ?? null,
}));
vi.mock("../../../src/features/sessions/records", () => ({ records: () => recs }));
vi.mock("../../../src/features/sessions/session_state", () => ({ peekView: () => undefined }));
vi.mock("../../../src/features/sessions/hosts", () => ({ hostProjects: () => [] }));
vi.mock("../../../src/features/sessions/commands", () => ({
  remoteHosts: async () => ({
    registry: { default: "box", hosts: [{ alias: "box", label: "Build box" }], mac_agents: { on: true, slots: 2, folders: ["~/lanes"] } },
  }),
  macPoolFolder: async (cwd: string) => cwd,
}));

const { holdPoolSlot, placeOnThisComputer, runningHere } = await import("../../../src/features/sessions/pool");

const FULL =
  "This computer's slots are full (2/2). Start it on Build box, wait for a session on this computer to end, or raise the slots in Settings › Remote computers › Also use this computer.";

beforeEach(() => {
  recs.length = 0;
  states.clear();
  recs.push(
    { id: "a", kind: "agent", cwd: "/l/a" },
    { id: "sh", kind: "shell", cwd: "/l/a" },
    { id: "h", kind: "agent", cwd: "/l/h", host: "box" },
  );
  for (const id of ["a", "sh", "h"]) states.set(id, "running");
});

describe("this computer's pool slots", () => {
  it("counts a start being set up against the person's start, a resume and a restart", async () => {
    const release = holdPoolSlot("o1");
    expect(runningHere()).toBe(2);
    expect(await placeOnThisComputer("/l/new")).toEqual({ refusal: FULL });
    // A session starting again leaves only itself out.
    recs.push({ id: "c", kind: "agent", cwd: "/l/c" });
    states.set("c", "ended");
    expect(await placeOnThisComputer("/l/c", "c")).toEqual({ refusal: FULL });
    expect(await placeOnThisComputer("/l/a", "a")).toEqual({ folder: "/l/a" });
    release();
    expect(await placeOnThisComputer("/l/new")).toEqual({ folder: "/l/new" });
  });

  it("counts a held start once when its session is already added", () => {
    const release = holdPoolSlot("o1");
    recs.push({ id: "o1", kind: "agent", cwd: "/l/o" });
    states.set("o1", "starting");
    expect(runningHere()).toBe(2);
    expect(runningHere("o1")).toBe(1);
    release();
    expect(runningHere()).toBe(2);
  });
});
