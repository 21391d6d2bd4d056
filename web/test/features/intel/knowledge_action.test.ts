// A knowledge action from an entry's buttons: once it went through, the
// project's list is read again with force and its relations are read
// afresh; a refused action reads the list again and leaves the relations.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../src/app/frame", () => ({
  nav: {},
  navigate: vi.fn(),
  projectTabShown: () => false,
  projectTabStrip: () => "",
  requestRender: vi.fn(),
}));
vi.mock("../../../src/ui/toast", () => ({ ask: vi.fn(() => Promise.resolve("remove")), toast: vi.fn() }));
vi.mock("../../../src/features/plugins", () => ({ openConnectors: vi.fn() }));
vi.mock("../../../src/features/plugins/commands", () => ({ providerCheck: vi.fn(), providersRead: vi.fn() }));
vi.mock("../../../src/features/policy_layers", () => ({ rulesBox: () => "", showRules: vi.fn() }));
vi.mock("../../../src/features/tasks/propose", () => ({ proposal: {} }));
const order: string[] = [];
vi.mock("../../../src/features/knowledge/view", () => ({
  knowledgeCache: new Map(),
  placeOf: (cwd: string) => ({ cwd, host: null }),
  markKnowledgeStale: vi.fn((p: string) => order.push(`stale ${p}`)),
  loadKnowledge: vi.fn((p: string, force: boolean) => {
    order.push(`load ${p} ${force}`);
    return Promise.resolve();
  }),
}));
const related: string[] = [];
let refuse = false;
vi.mock("../../../src/features/intel/commands", async (orig) => ({
  ...(await orig<object>()),
  intelKnowledge: vi.fn(() => (refuse ? Promise.reject(new Error("not allowed")) : Promise.resolve({ message: "Removed." }))),
  knowledgeRelated: (a: { cwd: string; id: string }) => {
    related.push(`${a.cwd} ${a.id}`);
    return Promise.resolve({ ok: true, root: a.id, nodes: [{ id: a.id, kind: "fact", label: a.id }], edges: [] });
  },
}));

const { runEntryAction } = await import("../../../src/features/intel/intel_view");
const { graphClient, projectGraphs } = await import("../../../src/features/intel/graph_store");

const button = (project: string) => ({ dataset: { inEntry: "remove", inId: "decision/db", inProject: project } }) as unknown as HTMLElement;

async function removeIn(project: string): Promise<boolean> {
  let after = false;
  runEntryAction(button(project), () => {
    after = true;
    order.push("after");
  });
  // The mocked calls answer at once: one turn of the timers sees them all.
  await new Promise((r) => setTimeout(r, 0));
  return after;
}

describe("a knowledge action's reload", () => {
  beforeEach(async () => {
    order.length = 0;
    related.length = 0;
    graphClient.clear();
    projectGraphs.clear();
    for (const [p, id] of [
      ["/p", "gotcha/wal"],
      ["/q", "gotcha/wal"],
    ]) {
      projectGraphs.set(`${p}\n${id}`, await graphClient.related(p, id));
    }
    related.length = 0;
  });

  it.each([
    ["went through", false, ["stale /p", "load /p true", "after"], ["/p gotcha/wal"], ["/q\ngotcha/wal"]],
    ["was refused", true, ["load /p true", "after"], [], ["/p\ngotcha/wal", "/q\ngotcha/wal"]],
  ])("an action that %s", async (_name, refused, steps, readAgain, kept) => {
    refuse = refused;
    const after = await removeIn("/p");
    expect(order).toEqual(steps);
    expect(after).toBe(true);
    await graphClient.related("/p", "gotcha/wal");
    await graphClient.related("/q", "gotcha/wal");
    expect(related).toEqual(readAgain);
    expect([...projectGraphs.keys()]).toEqual(kept);
  });
});
