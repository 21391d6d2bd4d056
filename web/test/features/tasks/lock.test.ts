// Priority of shared tasks is not changed while the team's plan or its chat
// is locked: it is refused with the lock's text and nothing is sent. The
// proposal form has no lock of its own.
import { beforeEach, describe, expect, it, vi } from "vitest";

Object.assign(globalThis, {
  localStorage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
});

const sent: string[] = [];
let signedAnswer: Record<string, unknown> | Error | null = null;
vi.mock("../../../src/features/tasks/commands", () => ({
  taskPriority: async () => (sent.push("task_priority"), { ok: true, confirmed: true }),
  taskProposeSigned: async () => {
    sent.push("task_propose_signed");
    if (signedAnswer instanceof Error) throw signedAnswer;
    return signedAnswer ?? { ok: true, doc: { change: { number: 3, state: "open" } } };
  },
  cloudTaskPropose: async () => (sent.push("cloud_task_propose"), "Created task #3, open now."),
  localTaskPropose: async () => (sent.push("local_task_propose"), "Created task #3."),
  cloudStatus: async () => ({ ok: true, connected: true }),
  cloudTasks: async () => ({ ok: true, tasks: [] }),
  localTasks: async () => ({ ok: true, tasks: [] }),
  taskCaps: async () => ({ ok: true, cloud: ["propose"], local: ["propose"], priority: { cloud: "cli", local: "cli" } }),
}));
let usage: unknown = null;
const toasts: Array<{ text: string; code?: string }> = [];
vi.mock("../../../src/ui/toast", () => ({
  toast: (text: string, o?: { code?: string }) => toasts.push({ text, code: o?.code }),
  ask: async () => false,
}));
vi.mock("../../../src/features/sessions/view", () => ({ sessionLifecycle: { live: () => [], record: () => null } }));
vi.mock("../../../src/features/git/index", () => ({ openRequestSheet: () => {}, requestButtonLabel: () => "" }));
vi.mock("../../../src/app/frame", () => ({ appInfo: () => ({}) }));

const { changePriority } = await import("../../../src/features/tasks/cards");
const { proposal, sendProposal } = await import("../../../src/features/tasks/propose");
const { setChatLock, setPlanUsage } = await import("../../../src/features/tasks/lock");
setPlanUsage(() => usage as never);
const { store } = await import("../../../src/features/tasks/store");

const shared = { root: "/home/me/app", name: "app", host: null };
const PLAN = "Your team is locked — read and export only. Choose a plan to use Ondrel again.";
const CHAT = "Your team is locked: its plan does not cover writing in the chat now.";
const available = (o: object) => ({ ok: true, available: true, plan: "team", read_only: false, quotas: [], model_credit: null, ...o });

const cases = [
  { name: "a plan that is locked", usage: available({ plan: "locked", read_only: true }), chat: null, text: PLAN },
  { name: "a read-only plan", usage: available({ read_only: true }), chat: null, text: PLAN },
  { name: "a locked chat", usage: available({}), chat: CHAT, text: CHAT },
  { name: "nothing locked", usage: available({}), chat: null, text: null },
  { name: "no usage read", usage: { ok: false, available: false, error: "x", quotas: [] }, chat: null, text: null },
];

const loginDraft = () => ({
  project: shared.root,
  title: "Fix the login",
  goal: "",
  acceptance: "It works",
  errors: {},
  status: "",
  busy: false,
});

describe("changes under the plan or chat lock", () => {
  beforeEach(() => {
    sent.length = 0;
    toasts.length = 0;
    store.prioPending.clear();
    store.notConfirmed.clear();
    store.computer.status = { ok: true, connected: true };
    store.cloud.set(shared.root, { status: { ok: true, connected: true, project: { shared: true, vault: "v" } } } as never);
    store.caps.doc = { ok: true, cloud: ["propose"], local: ["propose"], priority: { cloud: "cli", local: "cli" } };
  });

  it.each(cases)("priority with $name", async (c) => {
    usage = c.usage;
    setChatLock(() => c.chat);
    const r = await changePriority(shared, { number: 4, no: 4, priority: "normal" } as never, "high", null);
    if (c.text) {
      expect(r).toEqual({ ok: false, code: "locked", text: c.text });
      expect(sent).toEqual([]);
    } else expect(sent).toEqual(["task_priority"]);
  });

  it("a proposal is not held by the plan's or the chat's lock", async () => {
    usage = available({ plan: "locked", read_only: true });
    setChatLock(() => CHAT);
    proposal.draft = loginDraft();
    await sendProposal(
      shared,
      () => {},
      () => {},
    );
    expect(sent).toEqual(["task_propose_signed"]);
  });

  const refused = (error: string) => ({ ok: false, error });
  it.each([
    ["the service's own words as written", refused("Refused: vault not shared"), "Not proposed. Refused: vault not shared"],
    ["a sentence as written", refused("The vault is read-only now"), "Not proposed. The vault is read-only now"],
    [
      "a long sentence as written",
      refused(
        "Ondrel set this task up with a time that is not now on this computer's clock, so nothing was signed and the task was not proposed. Check the computer's date and time, then propose it again.",
      ),
      "Not proposed. Ondrel set this task up with a time that is not now on this computer's clock, so nothing was signed and the task was not proposed. Check the computer's date and time, then propose it again.",
    ],
    // A rejected call is put in the general wording.
    ["a rejected call's technical text", new Error("keyring: org.freedesktop.Secret.Error.IsLocked"), "Not proposed."],
    ["a rejected call's sentence", new Error("The project folder is gone."), "Not proposed. The project folder is gone."],
  ])("a signed proposal shows %s", async (_, answer, status) => {
    usage = null;
    setChatLock(() => null);
    signedAnswer = answer;
    proposal.draft = loginDraft();
    await sendProposal(
      shared,
      () => {},
      () => {},
    );
    expect(proposal.draft?.status).toBe(status);
    signedAnswer = null;
  });

  it("a project that is not shared is not held by the team's lock", async () => {
    usage = available({ plan: "locked", read_only: true });
    setChatLock(() => CHAT);
    const mine = { root: "/home/me/notes", name: "notes", host: null };
    store.cloud.set(mine.root, { status: { ok: true, connected: true, project: { shared: false } } } as never);
    await changePriority(mine, { number: 2, no: 2, priority: "normal" } as never, "high", null);
    proposal.draft = { project: mine.root, title: "Write it up", goal: "", acceptance: "Done", errors: {}, status: "", busy: false };
    await sendProposal(
      mine,
      () => {},
      () => {},
    );
    expect(sent).toEqual(["task_priority", "local_task_propose"]);
  });
});
