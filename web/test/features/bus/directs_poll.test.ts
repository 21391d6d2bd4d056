import { describe, expect, it, vi } from "vitest";

// The directs poll, run by hand: each answer is the next list (or a failed
// read), and the pop-up menu is open or not as the step says.
const polls: Record<string, () => Promise<void>> = {};
const boot: Array<() => void> = [];
let answer: unknown[] | Error = [];
let menu = false;
vi.mock("../../../src/app/frame", () => ({ counts: {}, nav: { view: "" }, navigate: () => {}, requestRender: () => {} }));
vi.mock("../../../src/app/registry", () => ({ onBoot: (_step: string, fn: () => void) => void boot.push(fn) }));
vi.mock("../../../src/app/state", () => ({
  live: {},
  persist: () => {},
  ws: { state: { sessions: [], projects: [], names: {}, assign: {}, lastRead: 0 } },
  scheduler: { every: (name: string, _ms: number, fn: () => Promise<void>) => void (polls[name] = fn) },
}));
vi.mock("../../../src/core/ipc", () => ({ hasBridge: () => true }));
vi.mock("../../../src/core/refresh", () => ({ pollOrLive: () => {} }));
vi.mock("../../../src/ui/toast", () => ({ showNotice: () => {} }));
vi.mock("../../../src/ui/menu", () => ({ menuOpen: () => menu }));
vi.mock("../../../src/features/presence/view", () => ({ currentWorkers: () => [] }));
vi.mock("../../../src/features/sessions/hosts", () => ({
  hostLabelOf: () => "",
  hosts: () => [],
  linkedHosts: () => [],
  links: () => [],
  ondrelMissingOn: () => false,
  onHostForgotten: () => {},
}));
vi.mock("../../../src/features/sessions/lists", () => ({ setWaitersOf: () => {} }));
vi.mock("../../../src/features/sessions/view", () => ({
  closedConversationList: () => [],
  sessionRenaming: () => false,
  sessionState: () => null,
}));
vi.mock("../../../src/features/terminals/view", () => ({ terminalState: () => null }));
vi.mock("../../../src/features/agent_view/view", () => ({ agentView: () => null }));
vi.mock("../../../src/features/conversation/commands", () => ({ transcript: () => new Promise(() => {}) }));
vi.mock("../../../src/features/tasks/store", () => ({
  loadCloud: () => Promise.resolve(),
  projectStatus: () => null,
  sameAccount: () => true,
  setSessionAgents: () => {},
  store: { computer: { status: null } },
}));
vi.mock("../../../src/features/tasks/view", () => ({ projects: () => [] }));
vi.mock("../../../src/features/bus/commands", () => ({
  busCloudSendSigned: () => new Promise(() => {}),
  busHostSnapshot: () => new Promise(() => {}),
  busSnapshot: () => new Promise(() => {}),
  directMessages: () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer)),
}));
vi.stubGlobal("document", { documentElement: { dataset: {} }, addEventListener: () => {}, hasFocus: () => false });

const feed = await import("../../../src/features/bus/feed");
feed.installBus();
for (const fn of boot) fn();

const dm = (n: number) => ({
  id: `dm:s:2027-01-01T00:0${n}:00Z:0`,
  from_name: "a",
  to_session: "s",
  timestamp: `2027-01-01T00:0${n}:00Z`,
  message: `m${n}`,
});
const A = [dm(1)];
const B = [dm(2), dm(1)];
const ids = (l: Array<{ id: string }>) => l.map((d) => d.id);

type Step = { list: unknown[] | Error; menu?: boolean; busRebuild?: boolean; kept: unknown[]; drawn: unknown[] };
const cases: Array<{ name: string; steps: Step[] }> = [
  {
    name: "a list that comes while a menu is open is drawn at once, and the one after it too",
    steps: [
      { list: A, kept: A, drawn: A },
      { list: B, menu: true, kept: B, drawn: B },
      { list: A, kept: A, drawn: A },
    ],
  },
  {
    name: "another rebuild draws the last list received",
    steps: [
      { list: [], kept: [], drawn: [] },
      { list: B, menu: true, busRebuild: true, kept: B, drawn: B },
    ],
  },
  {
    name: "a failed read keeps the list received before",
    steps: [
      { list: B, kept: B, drawn: B },
      { list: new Error("no core"), kept: B, drawn: B },
    ],
  },
];

describe("the directs poll", () => {
  it.each(cases)("$name", async ({ steps }) => {
    answer = [];
    menu = false;
    await polls.directs!();
    for (const s of steps) {
      answer = s.list;
      menu = s.menu ?? false;
      await polls.directs!();
      if (s.busRebuild) feed.rebuild();
      expect(ids(feed.state.directs)).toEqual(ids(s.kept as Array<{ id: string }>));
      expect(ids(feed.state.items.filter((i) => i.kind === "dm"))).toEqual(ids(s.drawn as Array<{ id: string }>));
    }
  });
});
