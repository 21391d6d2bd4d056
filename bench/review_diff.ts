// The review's diff of a 3,000-line file, computed as the diff view does
// (lines first, then the changed runs character by character, scan limit
// 800, time limit 300 ms; target: within the 300 ms), into the view's
// chunks, for a file with scattered edits and for one rewritten
// throughout; and the turn
// cards' file-list loads, at most 3 at a time, over 40 cards.
//   cd web && npx vite-node ../bench/review_diff.ts
import { Chunk } from "@codemirror/merge";
import { Text } from "@codemirror/state";
import { reviewDiff } from "../web/src/features/review/line_diff";
import { LoadQueue } from "../web/src/features/review/panel_logic";
import { measure } from "./measure";

const lines = Array.from({ length: 3000 }, (_, i) => `  const value${i} = compute(${i}, "item ${i}"); // line ${i}`);
const before = lines.join("\n") + "\n";
const scattered = lines.map((l, i) => (i % 10 === 3 ? l.replace("compute", "computeAgain") : l)).filter((_, i) => i % 97 !== 5);
const rewritten = lines.map((l, i) => `${l.split("").reverse().join("")} ${i * 7}`);
const limits = { scanLimit: 800, timeout: 300 };
const config = { ...limits, override: (a: string, b: string) => reviewDiff(a, b, limits) };

for (const [name, after] of [
  ["300 edited and 31 removed", scattered.join("\n") + "\n"],
  ["every line rewritten", rewritten.join("\n") + "\n"],
] as const) {
  const a = Text.of(before.split("\n"));
  const b = Text.of(after.split("\n"));
  let chunks = 0;
  measure(`3,000 lines, ${name} (target < 300 ms)`, 15, () => void (chunks = Chunk.build(a, b, config).length));
  console.log(`  ${chunks} changed runs`);
}

const queue = new LoadQueue(3);
let running = 0;
let peak = 0;
const t0 = performance.now();
await new Promise<void>((done) => {
  let left = 40;
  for (let i = 0; i < 40; i++)
    queue.add(async () => {
      running++;
      peak = Math.max(peak, running);
      await new Promise((r) => setTimeout(r, 20));
      running--;
      if (--left === 0) done();
    });
});
console.log(`40 card loads of 20 ms: ${(performance.now() - t0).toFixed(0)} ms, at most ${peak} at a time (target: at most 3)`);
