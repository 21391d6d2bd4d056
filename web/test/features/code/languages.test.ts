import { LanguageSupport } from "@codemirror/language";
import { describe, expect, it } from "vitest";
import { languageKnown, languageOf } from "../../../src/features/code/languages";

describe("languages by file name", () => {
  it.each([
    ["src/app.ts", "TypeScript"],
    ["web/View.tsx", "TypeScript JSX"],
    ["notes/README.md", "Markdown"],
    ["cmd/main.go", "Go"],
    ["src/engine.cpp", "C++"],
    ["include/engine.h", "C"],
    ["src/Main.java", "Java"],
    ["db/schema.sql", "SQL"],
    ["scripts/build.sh", "Shell"],
    ["config/app.yaml", "YAML"],
    ["Dockerfile", "Dockerfile"],
    ["notes/plain.txt", null],
    ["LICENSE", null],
  ])("%s reads as %s", async (path, name) => {
    const lang = await languageOf(path);
    expect(lang?.name ?? null).toBe(name);
    // Once the catalogue is there, the same answer comes without waiting.
    expect(languageKnown(path)?.name ?? null).toBe(name);
  });

  it("loads the support of a language kept in its own package and of a single-language mode", async () => {
    for (const path of ["cmd/main.go", "scripts/build.sh"]) {
      const support = await (await languageOf(path))!.load();
      expect(support).toBeInstanceOf(LanguageSupport);
    }
  });
});
