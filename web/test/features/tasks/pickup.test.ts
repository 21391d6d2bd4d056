// Task pickup in the interface: this computer's status governs the notices
// and buttons of every project, and the runner of this computer's projects.
import { beforeEach, describe, expect, it, vi } from "vitest";

const kept = new Map<string, string>();
Object.assign(globalThis, {
  localStorage: {
    getItem: (k: string) => kept.get(k) ?? null,
    setItem: (k: string, v: string) => void kept.set(k, v),
    removeItem: (k: string) => void kept.delete(k),
  },
});

const calls: Array<{ name: string }> = [];
const answers = new Map<string, Record<string, unknown>>();
const started: Array<{ root: string; host: string | null; n: number }> = [];
// The marks each start's record carries beside its own fields.
const startMarks: unknown[] = [];
const toasts: string[] = [];
let resumeAnswer: Record<string, unknown> = { ok: true };
let turnOnAnswer: Record<string, unknown> = { ok: true };
let startRefused = "";
// Called at each status read, and inside each resume or signed turn-on call.
let onRead: () => void = () => undefined;
let onHeld: () => Promise<void> = async () => undefined;

vi.mock("../../../src/features/tasks/commands", () => ({
  workerState: async () => {
    calls.push({ name: "worker_state" });
    onRead();
    return { ...(answers.get("here") ?? { ok: false, error: "none" }) };
  },
  workerResume: async () => {
    calls.push({ name: "worker_resume" });
    await onHeld();
    return resumeAnswer;
  },
  workerTurnOnSigned: async () => {
    calls.push({ name: "worker_turn_on_signed" });
    await onHeld();
    return turnOnAnswer;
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
  startOnTask: async (p: { root: string; host: string | null }, n: number, o: { untilRunning?: boolean; record?: unknown }) => {
    started.push({ root: p.root, host: p.host, n });
    startMarks.push(o.record);
    // A start that is refused is known only when its caller waits for it.
    return o.untilRunning && startRefused ? { error: `#${n} was not started: ${startRefused}`, why: startRefused } : { id: `s-${n}` };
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
  title: "Task pickup is paused on this computer, so agents cannot claim tasks.",
  fix: "A person resumes it on the Tasks page; an agent cannot.",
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

describe("task pickup", () => {
  beforeEach(() => {
    calls.length = 0;
    started.length = 0;
    startMarks.length = 0;
    toasts.length = 0;
    resumeAnswer = { ok: true };
    turnOnAnswer = { ok: true };
    startRefused = "";
    answers.clear();
    pickup.pickup.status = null;
    pickup.pickup.at = 0;
    store.cloud.clear();
    store.computer.status = { ok: true, connected: true };
    kept.clear();
    saidOf.clear();
  });

  it("starts sessions only on this computer's projects, and warns a project on a host or a local one too", async () => {
    answers.set("here", ACTIVE);
    shared(here, [{ number: 3, state: "open", title: "here" }]);
    shared(onBox, [{ number: 7, state: "open", title: "there" }]);
    pickup.setTeamStopTest(() => false);
    await pickup.readPickup(true);
    await pickup.runPickup(() => [onBox, here]);
    expect(started).toEqual([{ root: here.root, host: null, n: 3 }]);
    expect(calls.map((c) => c.name)).toEqual(["worker_state"]);
    // The paused status's own notice, for a project reached on a host and for
    // one this computer keeps to itself.
    const local = { root: "/home/me/notes", name: "notes", host: null };
    store.computer.status = { ok: true, connected: false };
    pickup.pickup.status = PAUSED;
    for (const p of [onBox, local]) {
      const html = pickup.noticeHtml(p, [p]);
      expect(html).toContain(`<strong>${PAUSED.title}</strong><p>Resume it here; agents can claim on their next try.</p>`);
      expect(html).toContain('data-tk-pick="resume"');
    }
  });

  it("tells a host project's refused claim with the help of its code", async () => {
    const refusals = [
      { when: "worker mode is not enabled", code: "worker_off", title: "Task pickup is off for this vault.", fix: "Turn it on." },
    ];
    answers.set("here", { ...ACTIVE, refusals });
    shared(onBox, [{ number: 7, state: "open", title: "there" }]);
    saidOf.set(7, "Claim refused: worker mode is not enabled for this task.");
    await pickup.readPickup(true);
    expect(pickup.claimRefusal(onBox, 7)?.code).toBe("worker_off");
    const html = pickup.noticeHtml(onBox, [onBox]);
    expect(html).toContain("is-stop");
    expect(html).toContain(
      "<strong>Task pickup is off for this vault.</strong><p>Turn it on here for this project. Agents can claim on their next try; nothing needs a sync.</p>",
    );
    expect(html).toContain('data-tk-pick="turn-on"');
    expect(pickup.noticeHtml(null, [onBox])).toContain("Task pickup is off for this vault. (task #7)");
  });

  it("resumes this computer's pickup and reads it again, or toasts why not", async () => {
    answers.set("here", PAUSED);
    await pickup.readPickup(true);
    const html = pickup.noticeHtml(here, [here]);
    expect(html).toContain("Resume on this computer");
    expect(html).toContain("Resume it here; agents can claim on their next try.");
    calls.length = 0;
    answers.set("here", ACTIVE);
    await pickup.pickupButton("resume", here, null);
    expect(calls.map((c) => c.name)).toEqual(["worker_resume", "worker_state"]);
    expect(pickup.pickup.status?.on).toBe(true);
    // The error as a sentence after the lead; the lead alone without one.
    for (const error of ["Ondrel did not resume worker mode.", undefined]) {
      resumeAnswer = { ok: false, code: "failed", ...(error ? { error } : {}) };
      await pickup.pickupButton("resume", here, null);
    }
    expect(toasts).toEqual(["Could not resume task pickup. Ondrel did not resume worker mode.", "Could not resume task pickup."]);
  });

  it.each<[Record<string, unknown>, string]>([
    [{ ok: true, doc: {} }, "Task pickup is on for app."],
    [{ ok: false, code: "team_stopped", error: "Your team stopped task pickup." }, "Your team stopped task pickup."],
    [
      { ok: false, code: "failed", error: "" },
      "Task pickup stayed off because Ondrel could not turn it on. Try again in a moment, or turn it on on your team's Ondrel page.",
    ],
    [
      { ok: false },
      "Task pickup stayed off because Ondrel could not turn it on. Try again in a moment, or turn it on on your team's Ondrel page.",
    ],
  ])("the confirmed turn-on answering %j toasts %s and reads pickup again", async (answer, said) => {
    await pickup.pickupButton("turn-on", here, null);
    turnOnAnswer = answer;
    calls.length = 0;
    toasts.length = 0;
    await pickup.pickupButton("confirm", here, null);
    expect(toasts).toEqual([said]);
    expect(pickup.pickup.dialog).toBeNull();
    expect(calls.map((c) => c.name)).toEqual(["worker_turn_on_signed", "worker_state"]);
  });

  it.each([
    ["resume", true],
    ["check", false],
    ["page", false],
    ["turn-on", false],
  ])("%s is disabled while its call runs: %s, and enabled after it", async (act, held) => {
    const el = { disabled: false } as HTMLButtonElement;
    const seen: boolean[] = [];
    onRead = () => void seen.push(el.disabled);
    await pickup.pickupButton(act, here, el);
    onRead = () => undefined;
    pickup.pickup.dialog = null;
    expect(seen).toEqual([held]);
    expect(el.disabled).toBe(false);
  });

  it.each([
    ["resume", "worker_resume"],
    ["confirm", "worker_turn_on_signed"],
  ])("%s stays disabled in every redraw while its call runs, and a second click sends nothing", async (act, call) => {
    answers.set("here", PAUSED);
    await pickup.readPickup(true);
    if (act === "confirm") await pickup.pickupButton("turn-on", here, null);
    // Whether the button as drawn now is disabled; null when it is not drawn.
    const drawn = (): boolean | null => {
      const html = pickup.noticeHtml(here, [here]) + pickup.dialogHtml(here);
      const tag = html.match(new RegExp(`<button[^>]*data-tk-pick="${act}"[^>]*>`))?.[0];
      return tag ? / disabled/.test(tag) : null;
    };
    expect(drawn()).toBe(false);
    const seen: Array<boolean | null> = [];
    onHeld = async () => {
      seen.push(drawn());
      await pickup.pickupButton(act, here, null);
    };
    calls.length = 0;
    await pickup.pickupButton(act, here, { disabled: false } as HTMLButtonElement);
    onHeld = async () => undefined;
    expect(seen).toEqual([true]);
    expect(calls.filter((c) => c.name === call)).toHaveLength(1);
    if (act === "resume") expect(drawn()).toBe(false);
    pickup.pickup.dialog = null;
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

  it.each([
    ["a session that runs", "", "Task pickup started a session on task #3 in app."],
    ["a refused start", "The pool is full.", "Task pickup could not start a session on task #3 in app. The pool is full."],
  ])("the runner tells %s once its start is known", async (_, refusal, text) => {
    answers.set("here", ACTIVE);
    shared(here, [{ number: 3, state: "open", title: "here" }]);
    pickup.setTeamStopTest(() => false);
    await pickup.readPickup(true);
    startRefused = refusal;
    await pickup.runPickup(() => [here]);
    expect(toasts).toEqual([text]);
    expect(pickup.pickedTasks()).toEqual(["v-app#3"]);
    // Nobody at the window asked for it: the start is marked as not the person's.
    expect(startMarks).toEqual([{ automation: "pickup" }]);
  });

  it("a forced read asked while one runs is made after it; an unforced one waits for the running one", async () => {
    answers.set("here", PAUSED);
    const first = pickup.readPickup(true);
    answers.set("here", ACTIVE);
    const unforced = pickup.readPickup();
    await Promise.all([first, unforced]);
    expect(calls.map((c) => c.name)).toEqual(["worker_state"]);
    expect(pickup.pickup.status?.on).toBe(false);
    answers.set("here", PAUSED);
    const again = pickup.readPickup(true);
    answers.set("here", ACTIVE);
    const clicked = pickup.readPickup(true);
    await Promise.all([again, clicked]);
    expect(calls.map((c) => c.name)).toEqual(["worker_state", "worker_state", "worker_state"]);
    expect(pickup.pickup.status?.on).toBe(true);
  });

  it("the turn-on question shows where its Turn on was: that project's tab and the Tasks page", async () => {
    await pickup.pickupButton("turn-on", here, null);
    expect(pickup.dialogHtml(here)).toContain("Let agents on this computer pick up tasks for this project?");
    expect(pickup.dialogHtml(null)).toContain("Vault: Team.");
    expect(pickup.dialogHtml(onBox)).toBe("");
    await pickup.pickupButton("cancel", null, null);
    expect(pickup.dialogHtml(here)).toBe("");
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
