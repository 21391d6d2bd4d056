// Task pickup of projects on hosts: each host's own status governs its
// projects' notices, buttons and runner; this computer's governs the rest.
import { beforeEach, describe, expect, it, vi } from "vitest";

const kept = new Map<string, string>();
Object.assign(globalThis, {
  localStorage: {
    getItem: (k: string) => kept.get(k) ?? null,
    setItem: (k: string, v: string) => void kept.set(k, v),
    removeItem: (k: string) => void kept.delete(k),
  },
});

const calls: Array<{ name: string; place: unknown }> = [];
const answers = new Map<string, Record<string, unknown>>();
const started: Array<{ root: string; host: string | null; n: number }> = [];
const toasts: string[] = [];
let resumeAnswer: Record<string, unknown> = { ok: true };

vi.mock("../../../src/features/tasks/commands", () => ({
  workerState: async (place: { host?: string } | null) => {
    calls.push({ name: "worker_state", place });
    return { ...(answers.get(place?.host ?? "here") ?? { ok: false, error: "none" }) };
  },
  workerResume: async (place: unknown) => {
    calls.push({ name: "worker_resume", place });
    return resumeAnswer;
  },
  workerTurnOnPlan: async () => ({ ok: true, ids: ["v1"], vaults: [{ id: "v1", name: "Team" }], daily_budget: null, prev_optin_id: null }),
  cloudStatus: async () => ({ ok: true, connected: true }),
  cloudTasks: async () => ({ ok: true, tasks: [] }),
}));
// The sessions of the app: the terminal's state and what its agent does.
const liveSessions: Array<{ id: string; state: string; activity: string }> = [];
vi.mock("../../../src/features/sessions/view", () => ({ sessionLifecycle: { live: () => liveSessions, record: () => null } }));
// The last words of each task's session, by task number.
const saidOf = new Map<number, string>();
vi.mock("../../../src/features/tasks/cards", () => ({
  sessionOfTask: (_p: unknown, n: number) =>
    saidOf.has(n) ? { id: `s-${n}`, name: `#${n}`, state: "running", said: saidOf.get(n) } : null,
  startOnTask: async (p: { root: string; host: string | null }, n: number) => {
    started.push({ root: p.root, host: p.host, n });
    return { id: `s-${n}` };
  },
}));
vi.mock("../../../src/ui/toast", () => ({
  toast: (t: string) => {
    toasts.push(t);
  },
}));

const pickup = await import("../../../src/features/tasks/pickup");
const { store } = await import("../../../src/features/tasks/store");

const here = { root: "/home/me/app", name: "app", host: null };
const onBox = { root: "/home/me/src/api", name: "api", host: "box" };
const PAUSED = {
  ok: true,
  state: "paused",
  on: false,
  code: "worker_paused",
  title: "Task pickup is paused on box, so agents cannot claim tasks.",
  fix: "A person resumes it with Resume on box on the Tasks page; an agent cannot.",
};
const ACTIVE = { ok: true, state: "active", on: true, can_turn_on: true };

function shared(p: typeof here, tasks: Array<Record<string, unknown>>): void {
  store.cloud.set(p.root, {
    at: Date.now(),
    busy: null,
    status: { ok: true, connected: true, project: { shared: true, vault: `v-${p.name}` } },
    list: { ok: true, tasks },
  });
}

describe("task pickup of host projects", () => {
  beforeEach(() => {
    calls.length = 0;
    started.length = 0;
    toasts.length = 0;
    resumeAnswer = { ok: true };
    answers.clear();
    pickup.pickup.status = null;
    pickup.pickup.at = 0;
    pickup.pickup.hosts.clear();
    store.cloud.clear();
    store.computer.status = { ok: true, connected: true };
    kept.clear();
    saidOf.clear();
  });

  it("reads the host's own status for its project, and words its notice for the host", async () => {
    answers.set("box", PAUSED);
    answers.set("here", ACTIVE);
    shared(onBox, []);
    expect(pickup.noticeHtml(onBox, [onBox])).toBe("");
    await pickup.pickup.hosts.get("box")!.busy;
    expect(calls).toEqual([{ name: "worker_state", place: { cwd: onBox.root, host: "box" } }]);
    const html = pickup.noticeHtml(onBox, [onBox]);
    expect(html).toContain("Task pickup is paused on box");
    expect(html).toContain("Resume on box");
    expect(html).toContain("Resume it on box; agents there can claim on their next try.");
    // This computer's status is not the host's.
    expect(pickup.pickupOf(here)).toBeNull();
  });

  it("resumes on the host, then reads the host's status again", async () => {
    answers.set("box", PAUSED);
    shared(onBox, []);
    await pickup.readPickup(false, onBox);
    calls.length = 0;
    answers.set("box", ACTIVE);
    await pickup.pickupButton("resume", onBox, null);
    expect(calls).toEqual([
      { name: "worker_resume", place: { cwd: onBox.root, host: "box" } },
      { name: "worker_state", place: { cwd: onBox.root, host: "box" } },
    ]);
    expect(pickup.pickupOf(onBox)?.on).toBe(true);
  });

  it("turning on a host's pickup goes through the team's page, never this computer's signed opt-in", async () => {
    answers.set("box", {
      ok: true,
      state: "off",
      on: false,
      code: "worker_off",
      title: "Task pickup is off on box.",
      fix: "f",
      can_turn_on: true,
    });
    shared(onBox, []);
    store.cloud.get(onBox.root)!.status!.web_url = "https://cloud.example";
    await pickup.readPickup(false, onBox);
    const html = pickup.noticeHtml(onBox, [onBox]);
    expect(html).toContain("Turn on task pickup…");
    expect(html).not.toContain('data-tk-pick="turn-on"');
  });

  it("the runner starts a task of a host project when the host's pickup is on, though this computer's is paused", async () => {
    answers.set("here", { ...PAUSED, title: "paused here" });
    answers.set("box", ACTIVE);
    shared(here, [{ number: 3, state: "open", title: "here" }]);
    shared(onBox, [{ number: 7, state: "open", title: "there" }]);
    pickup.setTeamStopTest(() => false);
    await pickup.readPickup(true);
    await pickup.runPickup(() => [here, onBox]);
    expect(started).toEqual([{ root: onBox.root, host: "box", n: 7 }]);
    expect(toasts).toEqual(["Task pickup started a session on task #7 in api."]);
  });

  it("the runner waits while the session it started last starts, works, asks or is limited", async () => {
    answers.set("here", ACTIVE);
    shared(here, [{ number: 3, state: "open", title: "here" }]);
    pickup.setTeamStopTest(() => false);
    await pickup.readPickup(true);
    pickup.pickup.lastStarted = "s-last";
    for (const activity of ["starting", "working", "permission", "input", "limited"]) {
      liveSessions.splice(0, liveSessions.length, { id: "s-last", state: "running", activity });
      await pickup.runPickup(() => [here]);
      expect(started, activity).toEqual([]);
    }
    liveSessions.splice(0, liveSessions.length, { id: "s-last", state: "running", activity: "idle" });
    await pickup.runPickup(() => [here]);
    expect(started).toEqual([{ root: here.root, host: null, n: 3 }]);
    liveSessions.length = 0;
    pickup.pickup.lastStarted = null;
  });

  it("the turn-on question shows where its Turn on was: that project's tab and the Tasks page", async () => {
    await pickup.pickupButton("turn-on", here, null);
    expect(pickup.dialogHtml(here)).toContain("Let agents on this computer pick up tasks for this project?");
    expect(pickup.dialogHtml(null)).toContain("Vault: Team.");
    expect(pickup.dialogHtml(onBox)).toBe("");
    await pickup.pickupButton("cancel", null, null);
    expect(pickup.dialogHtml(here)).toBe("");
  });

  it("a refused resume toasts the answer's words, which say when the host is offline", async () => {
    resumeAnswer = { ok: false, code: "not_connected", error: "host unreachable: box (offline: box dropped the link)" };
    await pickup.pickupButton("resume", onBox, null);
    expect(toasts[0]).toBe("Could not resume task pickup: host unreachable: box (offline: box dropped the link)");
    resumeAnswer = { ok: false, code: "failed", error: "error: not signed in" };
    await pickup.pickupButton("resume", onBox, null);
    expect(toasts[1]).toBe("Could not resume task pickup: error: not signed in");
  });

  it("a task whose session's claim was refused gets the stop notice and is left out of pickup", async () => {
    const refusals = [
      { when: "worker mode is not enabled", code: "worker_off", title: "Task pickup is off for this vault.", fix: "Turn it on." },
      { when: "daily budget", code: "worker_budget", title: "The budget is spent.", fix: "Wait." },
    ];
    answers.set("here", { ...ACTIVE, refusals });
    shared(here, [
      { number: 3, state: "open", title: "refused" },
      { number: 4, state: "open", title: "free" },
    ]);
    saidOf.set(3, "I could not claim it: Worker mode is NOT enabled for this task.");
    pickup.setTeamStopTest(() => false);
    await pickup.readPickup(true);
    expect(pickup.claimRefusal(here, 3)).toEqual({ title: "Task pickup is off for this vault.", fix: "Turn it on.", code: "worker_off" });
    expect(pickup.claimRefusal(here, 4)).toBeNull();
    const card = pickup.noticeHtml(here, [here]);
    expect(card).toContain("tk-notice is-stop");
    expect(card).toContain("<strong>Task pickup is off for this vault.</strong>");
    expect(card).toContain("Turn it on here for this project.");
    expect(pickup.noticeHtml(null, [here])).toContain("<strong>Task pickup is off for this vault. (task #3)</strong>");
    await pickup.runPickup(() => [here]);
    expect(started).toEqual([]);
    // Words that name no refusal leave the project to pickup.
    saidOf.set(3, "Claimed it, working.");
    expect(pickup.noticeHtml(here, [here])).not.toContain("is-stop");
    await pickup.runPickup(() => [here]);
    expect(started.length).toBe(1);
  });
});
