// The Rules view's records: reading the project's decision files (a small
// TOML subset: strings, numbers, booleans, one-line arrays and tables),
// writing a new draft, and merging both with the team's list that Ondrel
// keeps.
type Obj = Record<string, unknown>;

const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");

const encoder = new TextEncoder();
export const byteLength = (s: string): number => encoder.encode(s).length;

// ------------------------------------------------------------------ ids

const DRAFT_ID = /^dec-[a-z0-9]+(?:-[a-z0-9]+)*$/;
export const MAX_DRAFT_BYTES = 32_768;

export function validDraftId(id: string): boolean {
  return DRAFT_ID.test(id) && id.length >= 5 && id.length <= 80;
}

// "dec-" and the title's words, lower-cased, without accents, joined by
// hyphens and cut at a word so the id stays within 80 bytes.
export function idFromTitle(title: string): string {
  const words = title
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter(Boolean);
  let id = "dec";
  for (const w of words) {
    if (id.length + 1 + w.length > 80) break;
    id += `-${w}`;
  }
  return id === "dec" ? "dec-rule" : id;
}

// ------------------------------------------------------------------ drafts

// What the Rules view says while no project is open.
export const NO_PROJECT_FOR_RULES = "Open a project to see and record its rules.";

export interface RuleDraft {
  title: string;
  statement: string;
  rationale: string;
  source: { kind: string; ref: string };
}

export interface DraftFields extends RuleDraft {
  id: string;
}

// A TOML basic string: quotes, backslashes and control characters escaped.
export function tomlString(s: string): string {
  let out = '"';
  for (const ch of s) {
    const c = ch.codePointAt(0)!;
    if (ch === '"') out += '\\"';
    else if (ch === "\\") out += "\\\\";
    else if (ch === "\n") out += "\\n";
    else if (ch === "\t") out += "\\t";
    else if (ch === "\r") out += "\\r";
    else if (c < 32 || c === 127) out += `\\u${c.toString(16).padStart(4, "0")}`;
    else out += ch;
  }
  return `${out}"`;
}

// The draft's text: its id line first, then the rule, then where it came from.
export function draftText(d: DraftFields, today: string): string {
  const lines = [
    `id = ${tomlString(d.id)}`,
    `title = ${tomlString(d.title.trim())}`,
    `status = "proposed"`,
    `statement = ${tomlString(d.statement.trim())}`,
  ];
  if (d.rationale.trim()) lines.push(`rationale = ${tomlString(d.rationale.trim())}`);
  lines.push(`created = ${tomlString(today)}`);
  if (d.source.kind || d.source.ref) {
    lines.push("", "[source]");
    if (d.source.kind) lines.push(`kind = ${tomlString(d.source.kind)}`);
    if (d.source.ref) lines.push(`ref = ${tomlString(d.source.ref)}`);
  }
  return `${lines.join("\n")}\n`;
}

// What the form can tell before the core is asked; the core checks again
// and its sentences are the ones shown for everything else.
export function draftProblem(d: DraftFields): string | null {
  if (!validDraftId(d.id)) return "The id must start with dec- and use lowercase words joined by hyphens.";
  if (!d.title.trim()) return "The rule needs a title.";
  if (!d.statement.trim()) return "The rule needs a statement: what agents must do.";
  return null;
}

// ------------------------------------------------------------------ reading records

function unescapeBasic(body: string): string | null {
  let out = "";
  for (let i = 0; i < body.length; i++) {
    const ch = body[i]!;
    if (ch !== "\\") {
      out += ch;
      continue;
    }
    const e = body[++i];
    const simple: Record<string, string> = { n: "\n", t: "\t", r: "\r", b: "\b", f: "\f", '"': '"', "\\": "\\" };
    if (e !== undefined && e in simple) out += simple[e];
    else if (e === "u" || e === "U") {
      const n = e === "u" ? 4 : 8;
      const hexDigits = body.slice(i + 1, i + 1 + n);
      if (!/^[0-9a-fA-F]+$/.test(hexDigits) || hexDigits.length !== n) return null;
      const cp = parseInt(hexDigits, 16);
      if (cp > 0x10ffff) return null;
      out += String.fromCodePoint(cp);
      i += n;
    } else if (e === "\n") {
      // A line-ending backslash in a multi-line string joins the lines.
      while (i + 1 < body.length && /\s/.test(body[i + 1]!)) i++;
    } else return null;
  }
  return out;
}

export interface ParsedToml {
  values: Map<string, string>;
  problems: string[];
}

// Reads key = value lines; strings keep their text, other values their
// written form. Keys under a [table] are named "table.key".
export function parseToml(text: string): ParsedToml {
  const values = new Map<string, string>();
  const problems: string[] = [];
  const lines = text.split("\n");
  let table = "";
  for (let i = 0; i < lines.length; i++) {
    const raw = lines[i]!.replace(/\r$/, "");
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    const head = /^\[\[?\s*([A-Za-z0-9_.-]+)\s*\]\]?$/.exec(line);
    if (head) {
      table = head[1]!;
      continue;
    }
    const kv = /^([A-Za-z0-9_-]+|"[^"]*")\s*=\s*(.*)$/.exec(line);
    if (!kv) {
      problems.push(`line ${i + 1} cannot be read`);
      continue;
    }
    const key = (table ? `${table}.` : "") + kv[1]!.replace(/^"|"$/g, "");
    let rest = kv[2]!;
    let value: string | null = null;
    const multi = rest.startsWith('"""') ? '"""' : rest.startsWith("'''") ? "'''" : "";
    if (multi) {
      let body = rest.slice(3);
      let end = body.indexOf(multi);
      const start = i;
      while (end < 0 && i + 1 < lines.length) {
        body += `\n${lines[++i]!.replace(/\r$/, "")}`;
        end = body.indexOf(multi);
      }
      if (end < 0) {
        problems.push(`line ${start + 1}: a text is not closed`);
        continue;
      }
      let inner = body.slice(0, end);
      if (inner.startsWith("\n")) inner = inner.slice(1);
      value = multi === '"""' ? unescapeBasic(inner) : inner;
      rest = body.slice(end + 3);
    } else if (rest.startsWith('"')) {
      const m = /^"((?:[^"\\]|\\.)*)"(.*)$/.exec(rest);
      value = m ? unescapeBasic(m[1]!) : null;
      rest = m ? m[2]! : "";
    } else if (rest.startsWith("'")) {
      const m = /^'([^']*)'(.*)$/.exec(rest);
      value = m ? m[1]! : null;
      rest = m ? m[2]! : "";
    } else {
      const m = /^([^#]*?)\s*(#.*)?$/.exec(rest);
      value = m && m[1] ? m[1] : null;
      rest = "";
    }
    if (value === null || (rest.trim() && !rest.trim().startsWith("#"))) {
      problems.push(`line ${i + 1}: the value of ${key} cannot be read`);
      continue;
    }
    if (values.has(key)) problems.push(`line ${i + 1}: ${key} is set twice`);
    else values.set(key, value);
  }
  return { values, problems };
}

export interface DecisionRecord {
  file: string; // the file name, "drafts/" before a draft's
  id: string;
  title: string;
  statement: string;
  rationale: string;
  status: string;
  source: string;
  draft: boolean;
  problems: string[];
}

export function readRecord(name: string, text: string, draft: boolean): DecisionRecord {
  const { values, problems } = parseToml(text);
  const get = (k: string) => (values.get(k) ?? "").trim();
  const stem = name.replace(/\.toml$/, "");
  const id = get("id");
  if (!id) problems.push("it names no id");
  else if (id !== stem) problems.push(`its id ${id} is not its file name`);
  if (!get("title")) problems.push("it has no title");
  if (!get("statement")) problems.push("it has no statement");
  const source = [get("source.kind"), get("source.ref")].filter(Boolean).join(" · ");
  return {
    file: draft ? `drafts/${name}` : name,
    id: id || stem,
    title: get("title"),
    statement: get("statement"),
    rationale: get("rationale"),
    status: (get("status") || (draft ? "proposed" : "active")).toLowerCase(),
    source,
    draft,
    problems,
  };
}

// ------------------------------------------------------------------ the team's list

export interface TeamRule {
  id: string;
  title: string;
  statement: string;
  status: string;
}

export function teamList(doc: unknown): unknown[] | null {
  if (Array.isArray(doc)) return doc;
  const d = obj(doc);
  for (const k of ["decisions", "items", "data"]) if (Array.isArray(d[k])) return d[k] as unknown[];
  return null;
}

export type TeamState =
  | { kind: "here-only" } // a folder on a host: only this computer asks Ondrel
  | { kind: "not-offered" }
  | { kind: "failed"; reason: string }
  | { kind: "listed"; rules: TeamRule[] };

export function readTeam(cloud: unknown): TeamState {
  if (cloud === null || cloud === undefined) return { kind: "here-only" };
  const c = obj(cloud);
  if (c.offered !== true) return { kind: "not-offered" };
  if (c.ok !== true) {
    const reason = str(c.reason) || str(obj(obj(c.doc).error).message) || "Ondrel refused the list.";
    return { kind: "failed", reason };
  }
  const list = teamList(c.doc);
  if (!list) return { kind: "failed", reason: "Ondrel's answer holds no list of decisions." };
  const rules: TeamRule[] = [];
  const seen = new Set<string>();
  for (const e of list) {
    const o = obj(e);
    const id = str(o.id).trim();
    if (!id.startsWith("dec-") || seen.has(id)) continue;
    seen.add(id);
    rules.push({
      id,
      title: str(o.title).trim(),
      statement: str(o.statement).trim(),
      status: (str(o.status).trim() || "active").toLowerCase(),
    });
  }
  return { kind: "listed", rules };
}

// ------------------------------------------------------------------ the view's model

export interface Suggestion {
  title: string;
  text: string;
}

export interface RulesModel {
  repoError: string | null;
  records: DecisionRecord[];
  drafts: DecisionRecord[];
  skipped: string[];
  team: TeamState;
  suggestions: Suggestion[] | null; // null: no suggestions file
  suggestionsBroken: boolean;
  shared: boolean;
}

function readSuggestions(review: unknown): { list: Suggestion[] | null; broken: boolean } {
  const text = str(obj(review).text);
  if (!review || !text) return { list: null, broken: false };
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return { list: [], broken: true };
  }
  const items = Array.isArray(doc)
    ? doc
    : (teamList(doc) ?? (Array.isArray(obj(doc).suggestions) ? (obj(doc).suggestions as unknown[]) : null));
  if (!items) return { list: [], broken: true };
  const list = items
    .map((e) => {
      const o = obj(e);
      return {
        title: str(o.title).trim() || str(o.id).trim(),
        text: str(o.statement).trim() || str(o.text).trim() || str(o.reason).trim(),
      };
    })
    .filter((s) => s.title || s.text);
  return { list, broken: false };
}

export function rulesModel(answer: unknown): RulesModel {
  const a = obj(answer);
  const repo = obj(a.repo);
  const records: DecisionRecord[] = [];
  const drafts: DecisionRecord[] = [];
  if (repo.ok === true && Array.isArray(repo.files))
    for (const f of repo.files) {
      const o = obj(f);
      const rec = readRecord(str(o.name), str(o.text), o.draft === true);
      (rec.draft ? drafts : records).push(rec);
    }
  const sug = readSuggestions(a.review);
  return {
    repoError: repo.ok === true ? null : str(repo.reason) || "The project's rules could not be read.",
    records,
    drafts,
    skipped: Array.isArray(repo.skipped) ? repo.skipped.filter((s): s is string => typeof s === "string") : [],
    team: readTeam(a.cloud),
    suggestions: sug.list,
    suggestionsBroken: sug.broken,
    shared: a.shared === true,
  };
}

// The message after a draft is saved: whether it reaches the team depends
// on whether the folder can be recognised on the team's other computers.
export function savedMessage(path: string, reachesTeam: boolean): string {
  return reachesTeam
    ? `Draft saved in ${path}. It reaches your team once it is in the repository.`
    : `Draft saved in ${path}. It stays on this computer.`;
}
