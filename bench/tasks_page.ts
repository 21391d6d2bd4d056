// Times the Tasks page's pure work for 50 projects of 400 tasks each: the
// merge of each project's lists, stage counts, the order of the chosen stage
// and every card's state line (target: under 100 ms together), and the
// fingerprint check that lets an unchanged page draw nothing (target: under
// 1 ms). The page's DOM write is not part of this figure.
//   cd web && npx vite-node ../bench/tasks_page.ts
import { countsText, mergeLists, sortStage, stageOf, stateLine, type Stage, type TaskList } from "../web/src/features/tasks/logic";

function measure(name: string, runs: number, fn: () => void, target: string): void {
  const times: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    fn();
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const at = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))]!.toFixed(3);
  console.log(`${name}: median ${at(0.5)} ms, p95 ${at(0.95)} ms (target ${target})`);
}

const STATES = ["proposed", "open", "claimed", "submitted", "done", "failed"];
const projects = Array.from({ length: 50 }, (_, p) => {
  const cloud: TaskList = {
    ok: true,
    tasks: Array.from({ length: 400 }, (_, n) => ({
      number: n + 1,
      state: STATES[n % STATES.length],
      title: `Task ${n} of project ${p}`,
      priority: n % 7 === 0 ? "high" : "normal",
      labels: n % 3 ? ["ui", "core"] : [],
      created_by: n % 2 ? "mia" : "agent",
      updated: new Date(Date.UTC(2026, 0, 1, 0, n)).toISOString(),
    })),
    local_not_shared: [],
  };
  return { status: { ok: true, connected: true, project: { shared: true, vault: `team/p${p}` } }, cloud, local: { ok: true, tasks: [] } as TaskList };
});

function pageWork(stage: Stage): number {
  let lines = 0;
  const all = projects.map((p) => mergeLists({ localOnly: false, status: p.status, cloud: p.cloud, local: p.local })!);
  const counts: Record<string, number> = {};
  for (const m of all) for (const t of m.tasks) counts[stageOf(t) ?? "other"] = (counts[stageOf(t) ?? "other"] ?? 0) + 1;
  const cloud = all.reduce((n, m) => n + m.counts.cloud, 0);
  lines += countsText(cloud, 0).length;
  const inStage = all.flatMap((m) => m.tasks.filter((t) => stageOf(t) === stage));
  for (const t of sortStage(stage, inStage)) lines += stateLine(t, { running: false, mine: false }).length;
  return lines;
}

measure("merge, count, order and state lines (20,000 tasks, stage open)", 30, () => pageWork("open"), "< 100 ms");
measure("merge, count, order and state lines (20,000 tasks, stage done)", 30, () => pageWork("done"), "< 100 ms");

const fingerprint = (v: number) => JSON.stringify([v, "open", null, null, "", null, false, 0, projects.map((_, i) => `/p/${i}`), []]);
let drawn = fingerprint(1);
let skipped = 0;
measure("unchanged fingerprint", 1000, () => {
  const fp = fingerprint(1);
  if (fp === drawn) skipped++;
  else drawn = fp;
}, "< 1 ms");
console.log(`skipped draws: ${skipped}`);
