// Times the pure work of the Review page's first paint of a request with 300
// changed files and 5,000 diff lines: the guided tour, every file's seen
// state (a fingerprint of its diff) and the drawn diff lines of all files
// (target: under 50 ms together). The page's DOM write is not part of this
// figure.
//   cd web && npx vite-node ../bench/pr_review_paint.ts
import { measure } from "./measure";
import { buildTour, diffMarkup, seenState, toggleSeen, type FileDiff } from "../web/src/features/pr_review/logic";


// 300 files of two hunks each, 5,000 diff lines in all.
const files: FileDiff[] = Array.from({ length: 300 }, (_, i) => {
  const lines: string[] = [];
  for (let h = 0; h < 2; h++) {
    lines.push(`@@ -${h * 40 + 1},6 +${h * 40 + 1},6 @@ function f${i}_${h}()`);
    for (let k = 0; k < 7; k++) lines.push(k % 3 === 0 ? `-  const old${k} = read(${i}, "${k}");` : k % 3 === 1 ? `+  const now${k} = read(${i}, "${k}", true);` : `   keep(${k});`);
  }
  if (i < 200) lines.push("   end();");
  return { path: `src/module${i % 12}/file${i}.ts`, old_path: null, status: "modified", added: 5, deleted: 5, diff: lines.join("\n"), truncated: false, not_shown: false, generated: false };
});
const total = files.reduce((s, f) => s + f.diff.split("\n").length, 0);
const description = "Moves every module to the new reader.\n\nsrc/module3/file3.ts keeps the old flag: up to you whether it stays.";
let marks: Record<string, string> = {};
for (const f of files.slice(0, 150)) marks = toggleSeen(marks, f);

console.log(`${files.length} files, ${total} diff lines`);
measure("tour + seen states + every file's diff lines (target < 50 ms)", 30, () => {
  buildTour({ description, files });
  for (const f of files) seenState(marks, f);
  for (const f of files) diffMarkup(f.diff);
});
