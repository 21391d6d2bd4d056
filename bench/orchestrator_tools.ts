// Times the Orchestrator's pure tool logic in the page: fitting an overview
// of 300 sessions and 50 conflicts, conflict detection for 100 sessions with
// 200 changed files each, a reminder-schedule tick over 500 triggers and a
// pacemaker tick over 1,000 tasks, and the orchestrator log's commits
// with a day of receipts. Prints median and p95 of each.
//   cd web && npx vite-node ../bench/orchestrator_tools.ts
import { detectConflicts, type ConflictSession } from "../web/src/features/orchestrator/conflicts";
import { fitOverview, type OverviewSession } from "../web/src/features/orchestrator/read_tools";
import { Schedule } from "../web/src/features/orchestrator/schedule";
import { Pacemaker, normaliseConwip, type PlanTask } from "../web/src/features/orchestrator/pacemaker";
import { OrchestratorLog } from "../web/src/features/orchestrator/budget";

function measure(name: string, runs: number, fn: () => void, target?: string): void {
  const times: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    fn();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const at = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))]!.toFixed(2);
  console.log(`${name}: median ${at(0.5)} ms, p95 ${at(0.95)} ms${target ? ` (target ${target})` : ""}`);
}

const H = 3600_000;
const now = 10 * H;

// Conflict detection: 100 sessions, 200 files each; groups of five share
// ten files, and every session announces a task on the bus.
const sessions: ConflictSession[] = Array.from({ length: 100 }, (_, i) => ({ key: `k${i}`, name: `Session ${i}`, role: "Developer", conv: `c${i}`, project: "web", ...(i % 10 === 0 ? { task: i } : {}) }));
const files = Object.fromEntries(sessions.map((s, i) => [s.key, Array.from({ length: 200 }, (_, j) => ({ path: j < 10 ? `web/src/g${Math.floor(i / 5)}/${j}.ts` : `web/src/s${i}/${j}.ts`, t: now - H }))]));
const messages = sessions.flatMap((s, i) => [{ from: s.key, text: `I'll take #${i % 20} next`, t: now - H }]);
measure("conflicts, 100 sessions x 200 files", 20, () => void detectConflicts({ now, sessions, files, claims: [], messages, titles: {} }), "< 20 ms");

// Overview fitting: 300 sessions, 50 conflicts.
const conflicts = detectConflicts({ now, sessions: sessions.slice(0, 11), files, claims: [], messages: [], titles: {} }).slice(0, 50);
const rows: OverviewSession[] = Array.from({ length: 300 }, (_, i) => ({
  key: `k${i}`, name: `Session ${i}`, role: "Developer", where: "this app", host: "this computer", folder: null, project: "~/web", cwd: "/home/p/web", state: i % 13 ? "Working" : "Needs approval",
  for: "3m", doing: "Editing src/app.ts", asking: i % 13 ? null : "May I run the tests?", last_reply: null, files_changed_lately: [], overlaps: [], said: "All tests pass. ".repeat(20), files: [],
}));
const data = {
  now: new Date(now).toISOString(), counts: { sessions: 300, working: 0, need_you: 0, done_unseen: 0, unread_messages: 0 }, need_you: [], conflicts,
  sessions: rows, hosts: [], remote: { note: "", agents: 0, working: 0, list: [] }, folders: [], projects: [], authority: {}, recently_closed: [], queens: [],
};
measure("cloud_overview fitting, 300 sessions, 50 conflicts", 20, () => void fitOverview(data, 8000, false), "< 50 ms");

// A schedule tick over 500 triggers, none due.
const schedule = new Schedule({
  save: async () => undefined, load: async () => "", now: () => now, setTimeout: () => undefined, onChanged: () => undefined,
  wakeMain: () => undefined, notifyPerson: () => undefined, warn: () => undefined, randomHex6: () => Math.random().toString(16).slice(2, 8),
});
await schedule.load();
for (let i = 0; i < 500; i++) schedule.register({ owner: "queen", text: `r${i}`, when: { kind: "interval", ms: (15 + i) * 60_000, start: new Date(now + H).toISOString() } });
measure("schedule tick, 500 triggers", 50, () => schedule.tick(), "a few ms");

// A pacemaker tick over 1,000 tasks.
const tasks: PlanTask[] = Array.from({ length: 1000 }, (_, i) => ({ project: "web", root: "/w", number: i + 1, title: `Task ${i}`, state: (["open", "claimed", "submitted", "proposed"] as const)[i % 4], live: i % 3 === 0, labels: i % 50 ? [] : ["hold"], updated: now - H }));
let clock = now;
const pace = new Pacemaker({
  now: () => clock, tickMin: () => 20, conwip: () => normaliseConwip(undefined), conversations: () => [{ id: "c", title: "Plan" }], queen: () => ({ state: "idle" }),
  sessions: () => [], slots: () => ({ usage: 0, share: 4, free: 4, global: 0, total: 8 }), tasks: () => tasks, inScope: () => true, hold: () => null, queued: () => false,
  wake: () => undefined, interrupt: () => undefined, logbook: () => undefined, save: () => undefined,
});
measure("pacemaker tick, 1,000 tasks", 50, () => {
  clock += 31 * 60_000;
  pace.tick("c");
}, "a few ms");

// The orchestrator log after a day of commands: 2,000 messages, one every
// 43 s, each leaving its receipt; then one more command, which writes the
// log twice (taken, then done) with the whole day's receipts.
let logClock = now;
let written = 0;
const log = new OrchestratorLog({
  now: () => logClock, save: async (json) => void (written = json.length), run: async () => ({ sent_to: "Session" }), reconcile: () => null, sessionLives: () => true,
});
const ctx = { scope: "cloud", call: { fromQueen: true } };
for (let i = 0; i < 2000; i++) {
  logClock += 43_000;
  await log.submit("cloud_message_session", { session: `s${i % 50}`, text: `message ${i}` }, ctx);
}
const commits: number[] = [];
for (let i = 0; i < 50; i++) {
  logClock += 43_000;
  const t0 = performance.now();
  await log.submit("cloud_message_session", { session: "s1", text: `more ${i}` }, ctx);
  commits.push(performance.now() - t0);
}
commits.sort((a, b) => a - b);
console.log(
  `orchestrator log command, a day of receipts (${Object.keys(log.state.receipts).length} kept, ${(written / 1024).toFixed(0)} KiB written): median ${commits[25]!.toFixed(2)} ms, p95 ${commits[47]!.toFixed(2)} ms`,
);
