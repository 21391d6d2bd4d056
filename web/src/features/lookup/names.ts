// Turning the loose names agents use into one session, closed conversation
// or folder, or a sentence listing the candidates. Pure: the callers hand
// in the candidates as the interface holds them now.

export interface Candidate<T = unknown> {
  id: string;
  ids?: string[];
  name: string;
  aliases?: string[];
  item: T;
}

export type Match<T> = { kind: "hit"; hit: Candidate<T> } | { kind: "ambiguous"; all: Candidate<T>[] } | { kind: "none" };

export class AmbiguousName extends Error {
  constructor(
    message: string,
    readonly ids: string[],
  ) {
    super(message);
  }
}

// Straight and curly quote characters, taken off either end of a name.
const QUOTES = /^["'“”‘’]+|["'“”‘’]+$/g;

export function normaliseName(name: string): string {
  return name.trim().replace(QUOTES, "").trim().toLowerCase();
}

const SHORTENED = /\s*(…|\.\.\.)\s*$/;

function stemOf(name: string): string | null {
  return SHORTENED.test(name) ? name.replace(SHORTENED, "") : null;
}

const TASK_ASKED = /^(?:#|task ?#)(\d{1,6})\b|^(\d{1,6})$/i;

function taskNumberOf(name: string): string | null {
  const m = TASK_ASKED.exec(name.trim());
  if (!m) return null;
  return String(Number(m[1] ?? m[2]));
}

function namesTask(name: string, n: string): boolean {
  return new RegExp(`(?:#|task[:\\s]\\s*)0*${n}(?!\\d)`, "i").test(name);
}

function result<T>(found: Candidate<T>[]): Match<T> | null {
  if (found.length === 1) return { kind: "hit", hit: found[0]! };
  if (found.length > 1) return { kind: "ambiguous", all: found };
  return null;
}

const allIds = (c: Candidate): string[] => [c.id, ...(c.ids ?? [])].map((i) => i.toLowerCase());

export function matchName<T>(candidates: Candidate<T>[], name: string): Match<T> {
  const n = normaliseName(name);
  if (!n) return { kind: "none" };
  const stages: Array<() => Candidate<T>[]> = [
    () => candidates.filter((c) => allIds(c).includes(n)),
    () => candidates.filter((c) => c.name.trim().toLowerCase() === n),
    () => candidates.filter((c) => (c.aliases ?? []).some((a) => a.toLowerCase() === n)),
    () => (n.length >= 6 && !/\s/.test(n) ? candidates.filter((c) => allIds(c).some((i) => i.startsWith(n))) : []),
  ];
  for (const stage of stages) {
    const r = result(stage());
    if (r) return r;
  }
  const task = taskNumberOf(name);
  if (task) {
    const found = candidates.filter((c) => namesTask(c.name, task));
    const text = (stemOf(n) ?? n).trim();
    if (found.length > 1 && text.length > task.length + 1) {
      const preferred = found.filter((c) => {
        const lower = c.name.toLowerCase();
        const stem = stemOf(c.name);
        return lower.startsWith(text) || (stem !== null && text.startsWith(normaliseName(stem)));
      });
      if (preferred.length === 1) return { kind: "hit", hit: preferred[0]! };
    }
    const r = result(found);
    if (r) return r;
  }
  const text = (stemOf(n) ?? n).trim();
  if (text.length >= 6) {
    let found = candidates.filter((c) => c.name.toLowerCase().startsWith(text));
    if (!found.length)
      found = candidates.filter((c) => {
        const stem = stemOf(c.name);
        if (stem === null) return false;
        const s = normaliseName(stem);
        return s.length >= 6 && n.startsWith(s);
      });
    const r = result(found);
    if (r) return r;
  }
  return { kind: "none" };
}

export function resolveName<T>(candidates: Candidate<T>[], name: string, strict: boolean, noun = "sessions"): Candidate<T> | null {
  const m = matchName(candidates, name);
  if (m.kind === "hit") return m.hit;
  if (m.kind === "ambiguous") {
    if (!strict) return null;
    const listed = m.all
      .slice(0, 5)
      .map((c) => `${c.id.slice(0, 8)} "${c.name}"`)
      .join(", ");
    const more = m.all.length > 5 ? ` and ${m.all.length - 5} more` : "";
    throw new AmbiguousName(
      `"${name.trim()}" fits ${m.all.length} ${noun}: ${listed}${more}. Name one by its full name or id.`,
      m.all.map((c) => c.id),
    );
  }
  if (strict) return null;
  const n = normaliseName(name);
  if (!n) return null;
  const inside = candidates.filter((c) => c.name.toLowerCase().includes(n));
  return inside.length === 1 ? inside[0]! : null;
}

// A session's short display name, as notices, marks and lookups use it:
// "Docs-writer-7f2a" → "7f2a"; a name longer than 22 characters shortened
// to at most 22 with "…"; any other name is its own short name.
// Lengths count UTF-16 code units, as the page's strings do; a cut never
// splits a character that takes two of them.
export function sessionShortName(name: string): string {
  const tail = /^\S{4,}-([^\s-]{1,6})$/u.exec(name);
  if (tail) return tail[1]!;
  if (name.length <= 22) return name;
  let kept = name.replace(SHORTENED, "").slice(0, 21);
  if (/[\uD800-\uDBFF]$/.test(kept)) kept = kept.slice(0, -1);
  const blank = kept.search(/\s\S*$/);
  if (blank >= kept.length / 2) kept = kept.slice(0, blank);
  return `${kept.replace(/[\s\p{P}]+$/u, "")}…`;
}

export interface FolderRecord {
  id: string;
  name: string;
  project?: string;
  level?: string;
}

// The one folder of that name (first 48 characters, case ignored) within
// the project when one is given.
export function folderByName(folders: FolderRecord[], name: string, project?: string): FolderRecord | null {
  const n = [...name.trim()].slice(0, 48).join("").toLowerCase();
  if (!n) return null;
  const found = folders.filter((f) => f.name.toLowerCase() === n && (project === undefined || (f.project ?? "") === project));
  return found.length === 1 ? found[0]! : null;
}
