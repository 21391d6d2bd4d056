// Code that a module loads on demand (`import("./x")`) stays out of the
// page's start: no module the entry reaches through its static imports may
// import it statically, or the bundler leaves it in the start bundle and
// the on-demand load saves nothing. Also the registry's on-demand parts.
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { readTree, resolve, type Tree } from "./src_tree";
import { onDemand, registeredViews, registerProjectPartOnShow, runRenderers } from "../src/app/registry";

// A file's imports that load code with it, and those it loads on demand.
// Imports of types only are neither.
function importsOf(tree: Tree, file: string): { now: string[]; later: string[] } {
  const src = ts.createSourceFile(file, tree[file]!, ts.ScriptTarget.Latest, false, ts.ScriptKind.TS);
  const now: string[] = [];
  const later: string[] = [];
  const visit = (n: ts.Node): void => {
    if ((ts.isImportDeclaration(n) || ts.isExportDeclaration(n)) && n.moduleSpecifier && ts.isStringLiteral(n.moduleSpecifier)) {
      const clause = ts.isImportDeclaration(n) ? n.importClause : undefined;
      const b = clause?.namedBindings;
      const typesOnly = ts.isImportDeclaration(n)
        ? !!clause &&
          (clause.isTypeOnly ||
            (!clause.name && !!b && ts.isNamedImports(b) && b.elements.length > 0 && b.elements.every((e) => e.isTypeOnly)))
        : n.isTypeOnly;
      if (!typesOnly) now.push(resolve(tree, file, n.moduleSpecifier.text));
    }
    if (ts.isCallExpression(n) && n.expression.kind === ts.SyntaxKind.ImportKeyword) {
      const arg = n.arguments[0];
      if (arg && ts.isStringLiteral(arg)) later.push(resolve(tree, file, arg.text));
    }
    ts.forEachChild(n, visit);
  };
  visit(src);
  return { now, later };
}

// Modules loaded on demand that the entry's static imports reach anyway,
// each with the chain that reaches it.
function loadedAtStart(tree: Tree, entry: string): string[] {
  const via = new Map<string, string | null>([[entry, null]]);
  const todo = [entry];
  const later = onDemandTargets(tree);
  while (todo.length) {
    const f = todo.pop()!;
    if (!(f in tree)) continue;
    for (const t of importsOf(tree, f).now)
      if (!via.has(t)) {
        via.set(t, f);
        todo.push(t);
      }
  }
  const chain = (f: string): string[] => (via.get(f) ? [...chain(via.get(f)!), f] : [f]);
  return [...later]
    .filter((t) => via.has(t))
    .sort()
    .map((t) => chain(t).join(" → "));
}

// Modules loaded with import() somewhere in the tree.
function onDemandTargets(tree: Tree): Set<string> {
  return new Set(Object.keys(tree).flatMap((f) => importsOf(tree, f).later));
}

describe("code loaded on demand", () => {
  it("is not reached from the page's entry by static imports", () => {
    expect(loadedAtStart(readTree(), "app/main.ts")).toEqual([]);
  }, 60_000);

  // Views a person does not see at start: each stays a module loaded on
  // demand (a static import in its place would bring it back to the start).
  it("holds the views not seen at start", () => {
    const targets = onDemandTargets(readTree());
    const views = [
      "features/log/view.ts",
      "features/access/view.ts",
      "features/access/account-cards.ts",
      "features/tasks/page_view.ts",
      "features/bus/view.ts",
      "features/team_chat/view.ts",
      "features/search/view.ts",
      "features/intel/page.ts",
      // Not a view, but as large: the terminal emulator.
      "features/terminals/xterm.ts",
    ];
    expect(views.filter((v) => !targets.has(v))).toEqual([]);
  }, 60_000);

  it.each<[string, Tree, string[]]>([
    [
      "a static import of the same module, two steps away, is found",
      {
        "main.ts": `import "./a";\nvoid import("./lazy");`,
        "a.ts": `export { x } from "./b";`,
        "b.ts": `import { y } from "./lazy";\nexport const x = y;`,
        "lazy.ts": `export const y = 1;`,
      },
      ["main.ts → a.ts → b.ts → lazy.ts"],
    ],
    [
      "imports of its types only are not",
      {
        "main.ts": `import type { Y } from "./lazy";\nimport { type Z } from "./lazy";\nexport type { W } from "./lazy";\nvoid import("./lazy");`,
        "lazy.ts": `export type Y = 1;\nexport type Z = 2;\nexport type W = 3;`,
      },
      [],
    ],
    [
      "a module reached only through on-demand loads is not",
      {
        "main.ts": `void import("./lazy");`,
        "lazy.ts": `import "./deeper";\nvoid import("./deeper");`,
        "deeper.ts": ``,
      },
      [],
    ],
  ])("%s", (_name, tree, found) => {
    expect(loadedAtStart(tree, "main.ts")).toEqual(found);
  });
});

describe("on-demand parts", () => {
  it("load a module once, and again after a failed load", async () => {
    let loads = 0;
    let fail = true;
    const part = onDemand(async () => {
      loads++;
      if (fail) throw new Error("not served");
      return { n: loads };
    });
    expect(part.loaded).toBeNull();
    await expect(part.load()).rejects.toThrow("not served");
    expect(part.loaded).toBeNull();
    fail = false;
    const [a, b] = await Promise.all([part.load(), part.load()]);
    expect(a).toBe(b);
    expect(part.loaded).toBe(a);
    expect(loads).toBe(2);
  });

  it("fill a project tab the first time it shows, then draw with every render", async () => {
    let shown = false;
    const events: string[] = [];
    registerProjectPartOnShow(
      () => shown,
      async () => {
        events.push("load");
        return { mount: () => events.push("mount"), draw: () => events.push("draw") };
      },
    );
    // The frame mounts every registered view; this part takes the place given.
    const place = { hidden: false } as HTMLElement;
    registeredViews().at(-1)!.mount!(place);
    expect(place.hidden).toBe(true);
    runRenderers();
    expect(events).toEqual([]);
    shown = true;
    runRenderers();
    runRenderers();
    await new Promise((r) => setTimeout(r, 0));
    expect(events).toEqual(["load", "mount", "draw"]);
    runRenderers();
    expect(events).toEqual(["load", "mount", "draw", "draw"]);
  });
});
