// web/src read as a tree of its TypeScript files, for the tests that check
// how its modules import each other.
import { readdirSync, readFileSync } from "node:fs";
import { posix } from "node:path";
import { fileURLToPath } from "node:url";

export type Tree = Record<string, string>; // path under src/ → source text

const SRC = fileURLToPath(new URL("../src/", import.meta.url));

export function readTree(dir = ""): Tree {
  const tree: Tree = {};
  for (const e of readdirSync(SRC + dir, { withFileTypes: true })) {
    const path = dir ? `${dir}/${e.name}` : e.name;
    if (e.isDirectory()) Object.assign(tree, readTree(path));
    else if (e.name.endsWith(".ts")) tree[path] = readFileSync(SRC + path, "utf8");
  }
  return tree;
}

// An import's target: its path under src/, or the bare specifier.
export function resolve(tree: Tree, file: string, specifier: string): string {
  if (!specifier.startsWith(".")) return specifier;
  const p = posix.normalize(posix.join(posix.dirname(file), specifier));
  return [p, `${p}.ts`, `${p}/index.ts`].find((c) => c in tree) ?? p;
}
