// The languages the editor and the review's diff colour text in, each
// loaded the first time a file in it is shown.
import type { LanguageSupport } from "@codemirror/language";

const LANGS: Array<[RegExp, string, () => Promise<LanguageSupport>]> = [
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

export interface Language {
  name: string;
  load: () => Promise<LanguageSupport>;
}

// Every other language (C and C++, Go, Java, SQL, shell and the rest) by
// its file name; the catalogue itself is loaded with the first such file.
type Catalogue = (fileName: string) => Language | null;
let catalogue: Promise<Catalogue> | null = null;
let catalogueRead: Catalogue | null = null;
function others(): Promise<Catalogue> {
  catalogue ??= Promise.all([import("@codemirror/language"), import("@codemirror/language-data")]).then(
    ([{ LanguageDescription }, { languages }]) =>
      (catalogueRead = (fileName) => {
        const desc = LanguageDescription.matchFilename(languages, fileName);
        return desc ? { name: desc.name, load: () => desc.load() } : null;
      }),
    (e: unknown) => {
      catalogue = null; // a failed load is tried again with the next file
      throw e;
    },
  );
  return catalogue;
}

const fileName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

// The language of a path's text by its extension; none for plain text.
function ownLanguage(path: string): Language | null {
  const hit = LANGS.find(([re]) => re.test(path));
  return hit ? { name: hit[1], load: hit[2] } : null;
}

// The language of a path's text, its support loaded on demand; none for
// plain text.
export async function languageOf(path: string): Promise<Language | null> {
  return ownLanguage(path) ?? (await others())(fileName(path));
}

// The same without waiting: null also while the catalogue of the other
// languages has not been loaded yet.
export function languageKnown(path: string): Language | null {
  return ownLanguage(path) ?? catalogueRead?.(fileName(path)) ?? null;
}
