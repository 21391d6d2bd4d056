// Times the editor's file filter in the page: building the list's index of
// 50,000 paths once, then one keystroke's filter over it (target: under 16
// ms, one frame). Prints median and p95.
//   cd web && npx vite-node ../bench/code_filter.ts
import { buildListing, filterHits } from "../web/src/features/code/logic";

const paths: string[] = [];
for (let d = 0; d < 500; d++) for (let f = 0; f < 100; f++) paths.push(`src/module${d}/part${f % 10}/file${f}_${d}.ts`);
paths.sort();

function measure(name: string, runs: number, fn: (i: number) => void): void {
  const times: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    fn(i);
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const at = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))]!.toFixed(2);
  console.log(`${name}: median ${at(0.5)} ms, p95 ${at(0.95)} ms`);
}

measure("index of 50,000 paths", 10, () => void buildListing(paths));
const listing = buildListing(paths);
const typed = ["f", "fi", "fil", "file", "file1", "file12", "mod file12", "module4 part3 file"];
// A new text each run, as each keystroke changes the filter.
measure("filter keystroke over 50,000 paths (target < 16 ms)", 80, (i) => void filterHits(listing, `${typed[i % typed.length]}${i % 7 ? "" : " "}`.trim() + (i >= typed.length ? String(i % 10) : "")));
