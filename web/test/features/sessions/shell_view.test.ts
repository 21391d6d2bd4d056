// A run waits for the session's Shell view to come alive, up to 60 waits
// of 150 ms, and looks once more after the last one. A run from the Run
// menu goes only into a Shell view the session already has (a shell session
// is its own), left where it is in the window.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

let aliveAt = Infinity;
let record: { id: string; name: string; kind: string; cwd: string } | null = null;
// What the run did: its notices, and what it did to terminals.
const told: string[] = [];
const done: string[] = [];
let menu: Array<{ run?: () => void }> = [];
vi.mock("../../../src/app/frame", () => ({ navigate: () => undefined, requestRender: () => undefined }));
vi.mock("../../../src/core/commands", () => ({ spawnSession: async () => undefined }));
vi.mock("../../../src/ui/toast", () => ({ toast: (text: string) => void told.push(text) }));
vi.mock("../../../src/ui/menu", () => ({
  openActionMenu: (_: string, items: typeof menu) => void (menu = items),
  actionMenuOpenAt: () => false,
  closeMenu: () => undefined,
}));
vi.mock("../../../src/features/sessions/commands", () => ({
  runTargets: async () => [{ kind: "npm", name: "test", command: "npm run test", source: "package.json" }],
}));
vi.mock("../../../src/features/sessions/hosts", () => ({ hostLabelOf: (h: string) => h }));
vi.mock("../../../src/features/sessions/records", () => ({ findRecord: () => record }));
vi.mock("../../../src/features/terminals/view", () => ({
  openTerminal: ({ id }: { id: string }) => void done.push(`open ${id}`),
  showTerminal: (id: string) => void done.push(`show ${id}`),
  restartTerminal: async () => undefined,
  terminalState: () => (Date.now() >= aliveAt ? "running" : "starting"),
  tapOutput: () => () => undefined,
  markTerminal: () => undefined,
  typeInto: async (id: string) => void done.push(`type ${id}`),
}));

const { openRunMenu, shellViewOf } = await import("../../../src/features/sessions/runs");
const { viewOf } = await import("../../../src/features/sessions/session_state");

describe("the Shell view a run waits for", () => {
  beforeEach(() => void vi.useFakeTimers({ now: 0 }));
  afterEach(() => void vi.useRealTimers());

  it.each([
    ["alive at once", 0, true],
    ["alive as the last wait ends", 60 * 150, true],
    ["alive only after the last wait", 60 * 150 + 1, false],
  ])("%s", async (name, at, found) => {
    aliveAt = at;
    const shell = shellViewOf({ id: name, name, kind: "agent", cwd: "/p" });
    await vi.advanceTimersByTimeAsync(20_000);
    expect((await shell) !== null).toBe(found);
  });
});

describe("a run chosen in the Run menu", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: 0 });
    told.length = 0;
    done.length = 0;
    menu = [];
  });
  afterEach(() => void vi.useRealTimers());

  it.each([
    ["is refused without a Shell view", "agent", undefined, ["This session has no Shell view."], []],
    ["is typed into the Shell view it has", "agent", "sh1", [], ["type sh1"]],
    ["is typed into a shell session itself", "shell", undefined, [], ["type s1"]],
  ])("%s", async (name, kind, shell, notices, terminals) => {
    aliveAt = 0;
    record = { id: kind === "shell" ? "s1" : name, name, kind, cwd: "/p" };
    viewOf(record.id).shellView = shell;
    openRunMenu(record as never, { isConnected: true } as never);
    await vi.advanceTimersByTimeAsync(0);
    menu[0]!.run!();
    await vi.advanceTimersByTimeAsync(0);
    expect(told).toEqual(notices);
    expect(done).toEqual(terminals);
  });
});
