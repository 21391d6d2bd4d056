// The languages the editor and the review's diff colour text in, each
// loaded the first time a file in it is shown.
import type { LanguageSupport } from "@codemirror/language";

export const LANGS: Array<[RegExp, string, () => Promise<LanguageSupport>]> = [
  [/\.(ts|mts|cts)$/i, "TypeScript", async () => (await import("@codemirror/lang-javascript")).javascript({ typescript: true })],
  [/\.tsx$/i, "TypeScript JSX", async () => (await import("@codemirror/lang-javascript")).javascript({ typescript: true, jsx: true })],
  [/\.(js|mjs|cjs)$/i, "JavaScript", async () => (await import("@codemirror/lang-javascript")).javascript()],
  [/\.jsx$/i, "JavaScript JSX", async () => (await import("@codemirror/lang-javascript")).javascript({ jsx: true })],
  [/\.py$/i, "Python", async () => (await import("@codemirror/lang-python")).python()],
  [/\.rs$/i, "Rust", async () => (await import("@codemirror/lang-rust")).rust()],
  [/\.json$/i, "JSON", async () => (await import("@codemirror/lang-json")).json()],
  [/\.css$/i, "CSS", async () => (await import("@codemirror/lang-css")).css()],
  [/\.html?$/i, "HTML", async () => (await import("@codemirror/lang-html")).html()],
  [/\.(md|markdown)$/i, "Markdown", async () => (await import("@codemirror/lang-markdown")).markdown()],
];

// The language of a path's text, loaded on demand; none for plain text.
export function languageFor(path: string): (() => Promise<LanguageSupport>) | null {
  return LANGS.find(([re]) => re.test(path))?.[2] ?? null;
}
