// Every command the page calls by name is one the core declares, with keys
// the core's contract names (core/commands.gen.ts). Calls on the typed
// client are checked by the compiler as well; this check also covers the
// calls still made through `invoke`, whose keys the compiler does not see.
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = fileURLToPath(new URL("../../src/", import.meta.url));
const CALLS = new Set(["invoke", "invokeOptional", "command"]);

type Contracts = Map<string, Set<string>>;

// The declared commands and their argument keys, read from the generated client.
function contracts(text: string): Contracts {
  const src = ts.createSourceFile("commands.gen.ts", text, ts.ScriptTarget.Latest, false, ts.ScriptKind.TS);
  const out: Contracts = new Map();
  for (const s of src.statements) {
    if (!ts.isInterfaceDeclaration(s) || s.name.text !== "Commands") continue;
    for (const m of s.members) {
      if (!ts.isPropertySignature(m) || !m.type || !ts.isTypeLiteralNode(m.type)) continue;
      const args = m.type.members.find((a) => a.name && ts.isIdentifier(a.name) && a.name.text === "args");
      const keys = new Set<string>();
      if (args && ts.isPropertySignature(args) && args.type && ts.isTypeLiteralNode(args.type))
        for (const k of args.type.members) if (k.name && (ts.isIdentifier(k.name) || ts.isStringLiteral(k.name))) keys.add(k.name.text);
      out.set((m.name as ts.Identifier).text, keys);
    }
  }
  return out;
}

// The problems of one file's calls: an unknown command, or a key of an
// object literal that the command does not take (spread members are left to
// the compiler).
function callProblems(file: string, text: string, known: Contracts): string[] {
  const src = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TS);
  const problems: string[] = [];
  const visit = (n: ts.Node): void => {
    if (ts.isCallExpression(n) && ts.isIdentifier(n.expression) && CALLS.has(n.expression.text)) {
      const [name, args] = n.arguments;
      if (name && ts.isStringLiteralLike(name)) {
        const line = src.getLineAndCharacterOfPosition(n.getStart()).line + 1;
        const keys = known.get(name.text);
        if (!keys) problems.push(`${file}:${line} calls ${name.text}, which the core does not declare`);
        else if (args && ts.isObjectLiteralExpression(args))
          for (const p of args.properties) {
            if (ts.isSpreadAssignment(p) || !p.name) continue;
            const key = ts.isIdentifier(p.name) || ts.isStringLiteral(p.name) ? p.name.text : null;
            if (key !== null && !keys.has(key))
              problems.push(`${file}:${line} calls ${name.text} with the key ${key}, which it does not take`);
          }
      }
    }
    ts.forEachChild(n, visit);
  };
  visit(src);
  return problems;
}

function sources(dir = ""): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  for (const e of readdirSync(SRC + dir, { withFileTypes: true })) {
    const path = dir ? `${dir}/${e.name}` : e.name;
    if (e.isDirectory()) out.push(...sources(path));
    else if (e.name.endsWith(".ts") && !e.name.endsWith(".gen.ts")) out.push([path, readFileSync(SRC + path, "utf8")]);
  }
  return out;
}

describe("the page's command calls", () => {
  const known = contracts(readFileSync(SRC + "core/commands.gen.ts", "utf8"));

  it("reads the declared commands", () => {
    expect(known.size).toBeGreaterThan(300);
    expect([...(known.get("bus_lease_claim") ?? [])]).toEqual(["projectRoot", "kind", "resource", "minutes"]);
    expect(known.get("agent_profiles")?.size).toBe(0);
  });

  it("name only declared commands and keys", () => {
    const problems = sources().flatMap(([file, text]) => callProblems(file, text, known));
    expect(problems).toEqual([]);
  }, 60_000);

  const GEN = `export interface Commands {\n  go: { args: { id: string; size?: number | null }; answer: unknown };\n  stop: { args: Record<string, never>; answer: unknown };\n}\n`;
  it.each<[string, string, string[]]>([
    ["declared keys and spreads", `invoke("go", { id, size: 1, ...more }); command("stop");`, []],
    [
      "a key the command does not take",
      `invoke<null>("go", { id, sise: 1 });`,
      ["f.ts:1 calls go with the key sise, which it does not take"],
    ],
    [
      "a key given to a command that takes none",
      `command("stop", { now: true });`,
      ["f.ts:1 calls stop with the key now, which it does not take"],
    ],
    ["a command the core does not declare", `\ninvokeOptional("gone", {});`, ["f.ts:2 calls gone, which the core does not declare"]],
    [
      "a window command the shell does not declare",
      `command("plugin:x|y", { z: 1 });`,
      ["f.ts:1 calls plugin:x|y, which the core does not declare"],
    ],
  ])("finds %s", (_, text, want) => {
    expect(callProblems("f.ts", text, contracts(GEN))).toEqual(want);
  });
});
