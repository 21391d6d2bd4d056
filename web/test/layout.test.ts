// The layout of web/src: only core/ and the features' commands.ts call the
// core's commands, the frame (app/) imports no feature, core/ and ui/
// import neither, no modules import each other round a circle, and a
// feature imports only from the features it names in test/uses.ts,
// whose names run one way. Checked on the real tree, and on small trees
// that break each rule so that the check itself is known to find them.
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { readTree, resolve, type Tree } from "./src_tree";
import { USES } from "./uses";

// The real tree, read once for the checks that walk it.
let real: Tree | undefined;
const realTree = (): Tree => (real ??= readTree());

// The names the native call goes by in core/ipc.ts.
const NATIVE = new Set(["invoke", "invokeOptional", "command", "bridge"]);

const mayCall = (file: string) => file.startsWith("core/") || /^features\/[^/]+\/commands\.ts$/.test(file);

interface Found {
  imports: Array<{ target: string; names: string[] | "all" }>; // target: path under src/, or the bare specifier
  calls: boolean; // calls something named invoke
  native: boolean; // touches the page's bridge object
}

// Each file is parsed once, though both checks read it.
const scans = new WeakMap<Tree, Map<string, Found>>();

function scan(tree: Tree, file: string): Found {
  let known = scans.get(tree);
  if (!known) scans.set(tree, (known = new Map()));
  let found = known.get(file);
  if (!found) known.set(file, (found = parse(tree, file)));
  return found;
}

function parse(tree: Tree, file: string): Found {
  const src = ts.createSourceFile(file, tree[file]!, ts.ScriptTarget.Latest, false, ts.ScriptKind.TS);
  const found: Found = { imports: [], calls: false, native: false };
  const visit = (n: ts.Node): void => {
    if ((ts.isImportDeclaration(n) || ts.isExportDeclaration(n)) && n.moduleSpecifier && ts.isStringLiteral(n.moduleSpecifier)) {
      const target = resolve(tree, file, n.moduleSpecifier.text);
      let names: string[] | "all" = [];
      if (ts.isImportDeclaration(n)) {
        const b = n.importClause?.namedBindings;
        if (n.importClause?.name || (b && ts.isNamespaceImport(b))) names = "all";
        else if (b) names = b.elements.map((e) => (e.propertyName ?? e.name).text);
      } else
        names =
          n.exportClause && ts.isNamedExports(n.exportClause) ? n.exportClause.elements.map((e) => (e.propertyName ?? e.name).text) : "all";
      found.imports.push({ target, names });
    }
    if (ts.isCallExpression(n)) {
      const callee = n.expression;
      const name = ts.isIdentifier(callee) ? callee.text : ts.isPropertyAccessExpression(callee) ? callee.name.text : "";
      if (name === "invoke") found.calls = true;
    }
    if ((ts.isIdentifier(n) && n.text === "__ondrel_ipc") || (ts.isStringLiteral(n) && n.text === "__ondrel_ipc")) found.native = true;
    ts.forEachChild(n, visit);
  };
  visit(src);
  return found;
}

function cycles(graph: Map<string, string[]>): string[][] {
  const out: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const walk = (f: string): void => {
    state.set(f, "open");
    path.push(f);
    for (const g of graph.get(f) ?? []) {
      if (state.get(g) === "open") out.push([...path.slice(path.indexOf(g)), g]);
      else if (!state.has(g)) walk(g);
    }
    path.pop();
    state.set(f, "done");
  };
  for (const f of [...graph.keys()].sort()) if (!state.has(f)) walk(f);
  return out;
}

function layoutProblems(tree: Tree): string[] {
  const problems: string[] = [];
  const graph = new Map<string, string[]>();
  for (const file of Object.keys(tree).sort()) {
    const { imports, calls, native } = scan(tree, file);
    graph.set(file, [...new Set(imports.map((i) => i.target).filter((t) => t in tree))].sort());
    const nativeImport = imports.some((i) => i.target === "core/ipc.ts" && (i.names === "all" || i.names.some((n) => NATIVE.has(n))));
    if (!mayCall(file) && (calls || nativeImport))
      problems.push(`${file} calls or imports invoke; only core/ and features/*/commands.ts may`);
    if (native && file !== "core/ipc.ts") problems.push(`${file} touches the page's bridge; only core/ipc.ts may`);
    const features = imports.filter((i) => i.target.startsWith("features/"));
    if (file === "app/main.ts") {
      if (features.some((i) => i.target !== "features/index.ts"))
        problems.push(`${file} imports a feature other than through features/index.ts`);
    } else if (file.startsWith("app/") && features.length)
      problems.push(`${file} imports a feature; the frame knows features only through the registry`);
    if (/^(core|ui)\//.test(file) && imports.some((i) => /^(app|features)\//.test(i.target)))
      problems.push(`${file} imports the frame or a feature`);
  }
  for (const c of cycles(graph)) problems.push(`import circle: ${c.join(" → ")}`);
  return problems;
}

type Uses = Readonly<Record<string, readonly string[]>>;

const featureOf = (path: string): string | undefined => /^features\/([^/]+)\//.exec(path)?.[1];

// The features' imports of each other against the declarations: `uses`
// names what each may import, and so the one direction between two.
function featureProblems(tree: Tree, uses: Uses): string[] {
  const problems: string[] = [];
  const imported = new Map<string, Set<string>>();
  for (const file of Object.keys(tree).sort()) {
    const me = featureOf(file);
    if (!me) continue;
    if (!imported.has(me)) imported.set(me, new Set());
    const mine = imported.get(me)!;
    for (const { target } of scan(tree, file).imports) {
      const other = featureOf(target);
      if (!other || other === me || mine.has(other)) continue;
      mine.add(other);
      if (!uses[me]?.includes(other)) problems.push(`${file} imports features/${other}, which features/${me} does not name in its uses`);
    }
  }
  for (const f of [...imported.keys()].sort()) if (!(f in uses)) problems.push(`features/${f} has no entry in test/uses.ts`);
  for (const [f, names] of Object.entries(uses))
    for (const n of names) if (!imported.get(f)?.has(n)) problems.push(`features/${f} names ${n} in its uses but imports nothing of it`);
  const graph = new Map(Object.entries(uses).map(([f, names]) => [f, [...names].sort()]));
  for (const c of cycles(graph)) problems.push(`features use each other round a cycle: ${c.join(" → ")}`);
  return problems;
}

// Functions in the view folders that grew past the length one reads in a
// sitting: "path:line name (n lines)", nested functions counted in their
// outer one too.
const LONG_FUNCTION = 150;
function longFunctions(tree: Tree, folders: string[]): string[] {
  const out: string[] = [];
  for (const file of Object.keys(tree).sort()) {
    if (!folders.some((f) => file.startsWith(`${f}/`))) continue;
    const src = ts.createSourceFile(file, tree[file]!, ts.ScriptTarget.Latest, true, ts.ScriptKind.TS);
    const line = (pos: number) => src.getLineAndCharacterOfPosition(pos).line + 1;
    const visit = (n: ts.Node): void => {
      if (ts.isFunctionLike(n) && "body" in n && n.body) {
        const lines = line(n.end) - line(n.getStart(src)) + 1;
        const named = n.name ?? (ts.isVariableDeclaration(n.parent) || ts.isPropertyAssignment(n.parent) ? n.parent.name : undefined);
        if (lines > LONG_FUNCTION)
          out.push(`${file}:${line(n.getStart(src))} ${named ? named.getText(src) : "(anonymous)"} (${lines} lines)`);
      }
      ts.forEachChild(n, visit);
    };
    visit(src);
  }
  return out;
}

describe("layout of web/src", () => {
  it("reads the whole tree", () => {
    const files = Object.keys(readTree());
    expect(files).toEqual(expect.arrayContaining(["app/main.ts", "app/registry.ts", "core/ipc.ts", "features/index.ts"]));
    expect(files.filter((f) => /^features\/[^/]+\/commands\.ts$/.test(f)).length).toBeGreaterThanOrEqual(3);
  });

  // Parsing the whole tree takes seconds on a busy machine.
  it("keeps every rule", () => {
    expect(layoutProblems(realTree())).toEqual([]);
  }, 60_000);

  const IPC = `export function invoke() {}\nexport function hasBridge() { return !!(window as any).__ondrel_ipc; }`;
  it.each<[string, Tree, string[]]>([
    [
      "nothing wrong in a sound tree",
      {
        "core/ipc.ts": IPC,
        "core/commands.ts": `import { invoke } from "./ipc";\nexport const version = () => invoke("v");`,
        "features/x/commands.ts": `import { invoke } from "../../core/ipc";\nexport const go = () => invoke("go");`,
        "features/x/index.ts": `import { hasBridge } from "../../core/ipc";\nimport { go } from "./commands";\nimport { registerView } from "../../app/registry";\nexport function install() { if (hasBridge()) go(); registerView(); }`,
        "features/index.ts": `export { install } from "./x";`,
        "app/registry.ts": `export function registerView() {}`,
        "app/main.ts": `import "./style.css";\nimport { install } from "../features";\nimport { version } from "../core/commands";\ninstall(); version();`,
      },
      [],
    ],
    [
      "a view that calls a command",
      {
        "core/ipc.ts": IPC,
        "features/x/view.ts": `import { invoke } from "../../core/ipc";\ninvoke("go");`,
      },
      ["features/x/view.ts calls or imports invoke; only core/ and features/*/commands.ts may"],
    ],
    [
      "a renamed or namespace import of the call",
      {
        "core/ipc.ts": IPC,
        "app/a.ts": `import { invoke as call } from "../core/ipc";\ncall("go");`,
        "app/b.ts": `import * as ipc from "../core/ipc";\nipc.hasBridge();`,
      },
      [
        "app/a.ts calls or imports invoke; only core/ and features/*/commands.ts may",
        "app/b.ts calls or imports invoke; only core/ and features/*/commands.ts may",
      ],
    ],
    [
      "the page's bridge used directly",
      {
        "core/ipc.ts": IPC,
        "core/other.ts": `export const b = (window as any)["__ondrel_ipc"];`,
        "features/x/commands.ts": `export const go = () => (window as any).__ondrel_ipc.invoke("go");`,
      },
      [
        "core/other.ts touches the page's bridge; only core/ipc.ts may",
        "features/x/commands.ts touches the page's bridge; only core/ipc.ts may",
      ],
    ],
    [
      "the frame importing a feature",
      {
        "app/frame.ts": `import { view } from "../features/x/view";\nview();`,
        "app/main.ts": `import { view } from "../features/x/view";\nview();`,
        "features/x/view.ts": `export function view() {}`,
      },
      [
        "app/frame.ts imports a feature; the frame knows features only through the registry",
        "app/main.ts imports a feature other than through features/index.ts",
      ],
    ],
    [
      "core and ui importing upwards",
      {
        "core/a.ts": `export { nav } from "../app/nav";`,
        "ui/b.ts": `import type { T } from "../features/x/types";\nexport type U = T;`,
        "app/nav.ts": `export const nav = {};`,
        "features/x/types.ts": `export type T = number;`,
      },
      ["core/a.ts imports the frame or a feature", "ui/b.ts imports the frame or a feature"],
    ],
    [
      "modules importing each other round a circle",
      {
        "app/a.ts": `import { b } from "./b";\nexport const a = () => b();`,
        "app/b.ts": `import { c } from "../core/c";\nexport const b = () => c();`,
        "core/c.ts": `import { d } from "./d";\nexport const c = () => d();`,
        "core/d.ts": `import { c } from "./c";\nexport const d = () => c();`,
      },
      ["import circle: core/c.ts → core/d.ts → core/c.ts"],
    ],
  ])("finds %s", (_name, tree, want) => {
    expect(layoutProblems(tree)).toEqual(want);
  });

  it("keeps the features to their declared uses", () => {
    expect(featureProblems(realTree(), USES)).toEqual([]);
  }, 60_000);

  const A = { "features/a/view.ts": `import { b } from "../b/logic";\nexport const a = () => b();` };
  const B = { "features/b/logic.ts": `export const b = () => 1;` };
  const B_BACK = { "features/b/logic.ts": `import { a } from "../a/view";\nexport const b = () => a();` };
  it.each<[string, Tree, Uses, string[]]>([
    ["nothing wrong in a sound tree", { ...A, ...B }, { a: ["b"], b: [] }, []],
    [
      "an import of a feature not named",
      { ...A, ...B },
      { a: [], b: [] },
      ["features/a/view.ts imports features/b, which features/a does not name in its uses"],
    ],
    ["a feature with no entry", { ...A, ...B }, { a: ["b"] }, ["features/b has no entry in test/uses.ts"]],
    ["a name nothing imports", B, { a: ["b"], b: [] }, ["features/a names b in its uses but imports nothing of it"]],
    [
      "an import back against the direction",
      { ...A, ...B_BACK },
      { a: ["b"], b: [] },
      ["features/b/logic.ts imports features/a, which features/b does not name in its uses"],
    ],
    ["two features naming each other", { ...A, ...B_BACK }, { a: ["b"], b: ["a"] }, ["features use each other round a cycle: a → b → a"]],
  ])("finds %s", (_name, tree, uses, want) => {
    expect(featureProblems(tree, uses)).toEqual(want);
  });

  it("keeps the sessions' and the Orchestrator's functions short", () => {
    expect(longFunctions(realTree(), ["features/sessions", "features/orchestrator"])).toEqual([]);
  }, 60_000);

  const body = (n: number) => Array.from({ length: n - 2 }, (_, i) => `  x(${i});`).join("\n");
  it.each<[string, string, string[]]>([
    ["a function of the limit's length", `export function f() {\n${body(150)}\n}`, []],
    ["a function one line longer", `export function f() {\n${body(151)}\n}`, ["features/sessions/v.ts:1 f (151 lines)"]],
    ["a long arrow function", `\nconst g = () => {\n${body(160)}\n};`, ["features/sessions/v.ts:2 g (160 lines)"]],
    ["a long method", `class C {\n  m() {\n${body(151)}\n  }\n}`, ["features/sessions/v.ts:2 m (151 lines)"]],
  ])("finds %s", (_name, text, want) => {
    expect(longFunctions({ "features/sessions/v.ts": text, "features/other/v.ts": text }, ["features/sessions"])).toEqual(want);
  });
});
