// The docs view's pure parts: the answers' shapes, the rows and their
// groups, the texts of the state panels, page links, anchor chips, the
// preview's focus line and the prompts handed to agents.
import type { AnswerOf } from "../../core/ipc";
import type { PageRef } from "../../ui/markdown";

export interface DocSummary {
  id: string;
  title: string;
  status: string;
  kind: string | null;
  updated?: string | null;
  summary?: string | null;
  anchor_state: string;
  sections?: number;
  anchors?: number;
  to_verify: number;
  gone: number;
  open_notes: number;
}

// The core passes each page row and each page on as it built them, so its
// declared answers leave them untyped; they are DocSummary rows and a DocPage.
type WithPages<A> = A extends { pages: unknown[] } ? Omit<A, "pages"> & { pages: DocSummary[] } : A;
export type DocListAnswer = WithPages<AnswerOf<"project_docs">>;
type WithPage<A> = A extends { page: unknown } ? Omit<A, "page"> & { page: DocPage } : A;
export type DocPageAnswer = WithPage<AnswerOf<"project_doc">>;

// The parts not every form of the two answers has: a failed answer's,
// and the reason, vault and page of those that have them.
type DocsFailed = Extract<AnswerOf<"project_doc">, { needs_update: boolean }>;
export const docsFailure = (a: DocListAnswer | DocPageAnswer): Partial<DocsFailed> | null => (a.ok ? null : a);
export const answerReason = (a: DocListAnswer | DocPageAnswer): string => ("reason" in a && typeof a.reason === "string" ? a.reason : "");
export const answerVault = (a: DocListAnswer | DocPageAnswer | undefined): string | null => (a && "vault" in a ? a.vault : null);
export const shownPage = (a: DocPageAnswer | undefined): DocPage | undefined => (a && "page" in a ? a.page : undefined);

export interface DocAnchor {
  kind: string;
  path: string;
  symbol: string | null;
  line: number | null;
  role?: string;
  state: string;
  section?: string | null;
}

export interface DocNote {
  id: string;
  body: string;
  state: string;
  author: string | null;
  at: string | null;
}

export interface DocSection {
  id: string;
  heading: string;
  level: number;
  text: string;
  anchors: DocAnchor[];
  notes: DocNote[];
}

export interface DocPage {
  id: string;
  title: string;
  status: string;
  kind: string | null;
  updated: string | null;
  anchor_state: string;
  anchors: DocAnchor[];
  notes: DocNote[];
  sections: DocSection[];
  to_verify: number;
  gone: number;
  open_notes: number;
}

export type DocFileView = AnswerOf<"doc_file">;

export const UPDATE_VERSION = "3.12.6";

export function updateSentence(purpose: string): string {
  return `Update to Ondrel ${UPDATE_VERSION} or newer to ${purpose}.`;
}

export function docAnchorSummary(p: { to_verify?: number; gone?: number; anchor_state?: string }): string {
  const parts: string[] = [];
  if ((p.to_verify ?? 0) > 0) parts.push(`${p.to_verify} to verify`);
  if ((p.gone ?? 0) > 0) parts.push(`${p.gone} gone`);
  if (parts.length) return parts.join(" · ");
  if (p.anchor_state === "to_verify") return "to verify";
  if (p.anchor_state === "gone") return "anchor gone";
  return "";
}

// The query's words: split at Unicode white space, as the core splits them.
export function searchWords(text: string): string[] {
  return text
    .split(/\p{White_Space}+/u)
    .filter(Boolean)
    .map((w) => w.toLowerCase());
}

// Only the members that are texts are searched.
export function pageMatches(p: DocSummary, words: string[]): boolean {
  const members: unknown[] = [p.title, p.id, p.kind, p.summary, p.status];
  const hay = members
    .filter((v): v is string => typeof v === "string")
    .join(" ")
    .toLowerCase();
  return words.every((w) => hay.includes(w));
}

export const GROUPS: ReadonlyArray<{ status: string; label: string }> = [
  { status: "canonical", label: "Canonical" },
  { status: "draft", label: "Drafts" },
  { status: "retired", label: "Retired" },
];

// The groups with pages, in their order; the answer's order within each.
export function groupPages(pages: DocSummary[], search: string): Array<{ label: string; pages: DocSummary[] }> {
  const words = searchWords(search);
  const shown = pages.filter((p) => pageMatches(p, words));
  return GROUPS.map((g) => ({ label: g.label, pages: shown.filter((p) => p.status === g.status) })).filter((g) => g.pages.length);
}

export function noRowsText(search: string): string {
  return searchWords(search).length ? "No page matches." : "No pages yet.";
}

export function rowSub(p: DocSummary): string {
  const parts: string[] = [];
  if (p.kind && p.kind !== "page") parts.push(p.kind);
  const anchors = docAnchorSummary(p);
  if (anchors) parts.push(anchors);
  if (p.open_notes > 0) parts.push(`${p.open_notes} ${p.open_notes === 1 ? "note" : "notes"}`);
  return parts.join(" · ");
}

// The state panel that replaces the whole view, or none.
export type DocsPanel =
  | { kind: "loading" }
  | { kind: "needs_update"; purpose: string; more: string }
  | { kind: "not_synced" }
  | { kind: "error"; title: string; text: string }
  | { kind: "empty" };

export function docsStatePanel(a: DocListAnswer | undefined): DocsPanel | null {
  if (!a) return { kind: "loading" };
  const f = docsFailure(a);
  if (f?.needs_update === true) return { kind: "needs_update", purpose: "read a project's docs here", more: "Reload once it is updated." };
  if (f?.code === "not_synced") return { kind: "not_synced" };
  if (f && (f.code === "no_vault" || f.linked === false)) {
    if (f.local === "unavailable")
      return { kind: "error", title: "The docs could not be read", text: f.local_reason || "Ondrel did not answer." };
    return {
      kind: "needs_update",
      purpose: "keep docs for projects on this computer",
      more: "This project is not shared, so its docs live in Ondrel here; shared projects read theirs from their vault.",
    };
  }
  if (!a.ok)
    return {
      kind: "error",
      title: "The docs could not be read",
      text: answerReason(a) || "Ondrel did not answer.",
    };
  if (!a.pages.length) return { kind: "empty" };
  return null;
}

export function docsSubtitle(a: DocListAnswer | undefined): string {
  const vault = answerVault(a);
  if (vault) return `Shared · ${vault}`;
  if (a && "source" in a && a.source === "local") return "On this computer";
  return "";
}

export function docsReason(a: DocListAnswer): string {
  const code = "code" in a ? a.code : undefined;
  const f = docsFailure(a);
  if (code === "not_synced") return "Shared, but its docs have not synced to this computer yet.";
  if (code !== "no_vault" && ("linked" in a ? a.linked : undefined) !== false) return answerReason(a) || "Ondrel did not answer.";
  if (f?.local === "unavailable") return `Local docs could not be read: ${f.local_reason || "Ondrel did not answer."}`;
  return (
    "Not shared with a vault, and this Ondrel does not keep docs for projects on this computer. " +
    updateSentence("keep docs for projects on this computer") +
    " The person updates it in Settings › Ondrel."
  );
}

// ---- times

// A page's or a note's time as the tool gives it: a time text, or a whole
// number of seconds (milliseconds from 10^12 on) since 1970; none when it
// reads as no time.
export function docTimeMs(t: string): number | null {
  const s = t.trim();
  if (/^\d+$/.test(s)) {
    const n = Number(s);
    return n < 1e12 ? n * 1000 : n;
  }
  const ms = Date.parse(s);
  return Number.isNaN(ms) ? null : ms;
}

// ---- page links

export function titleSlug(title: string): string {
  // Lowered before the decomposition, so what it brings in ("™" → "TM")
  // keeps its case.
  return title
    .toLowerCase()
    .normalize("NFKD")
    .replace(/[^A-Za-z0-9_\s-]/g, "")
    .trim()
    .replace(/[\s_]+/g, "-");
}

export function pageResolver(pages: DocSummary[]): (target: string) => PageRef | null {
  const table = new Map<string, PageRef>();
  const put = (key: string, p: DocSummary) => {
    if (key && !table.has(key)) table.set(key, { id: p.id, title: p.title });
  };
  for (const p of pages) {
    const id = p.id.toLowerCase();
    put(id, p);
    put(id.slice(id.lastIndexOf("/") + 1), p);
    put(titleSlug(p.title), p);
  }
  return (raw: string) => {
    // The prefixes are matched as written; only ".md" is matched without case.
    let t = raw.replace(/^(page|doc|cloud-page|cloud-doc):/, "");
    const hash = t.indexOf("#");
    if (hash >= 0) t = t.slice(0, hash);
    t = t.replace(/\.md$/i, "");
    if (!t || /^[a-z][a-z0-9+.-]*:\/\//i.test(t)) return null;
    const low = t.toLowerCase();
    return table.get(low) ?? table.get(low.slice(low.lastIndexOf("/") + 1)) ?? table.get(titleSlug(t)) ?? null;
  };
}

// ---- anchors

const STATE_WORD: Record<string, string> = { to_verify: "to verify", gone: "gone", noted: "noted" };

export function anchorStateWord(state: string): string {
  return STATE_WORD[state] ?? "";
}

export function chipLabel(a: DocAnchor): string {
  const name = a.path.slice(a.path.lastIndexOf("/") + 1) || a.path;
  if (!name && !a.symbol) return "(root)";
  if (!name) return a.symbol!;
  return a.symbol ? `${name} · ${a.symbol}` : name;
}

export function chipTooltip(a: DocAnchor): string {
  let head = a.path;
  if (a.symbol) head += ` · ${a.symbol}`;
  if (a.line !== null && a.line !== undefined) head += `:${a.line}`;
  const sentence =
    a.state === "to_verify"
      ? "The code moved since this was written — to verify."
      : a.state === "gone"
        ? "This file or symbol no longer exists."
        : a.state === "noted"
          ? "The code moved; a note accounts for it."
          : "Matches the code.";
  return `${head}\n${sentence}` + (a.state === "gone" ? "" : "\nClick to preview");
}

export function previewStateLine(state: string): string {
  if (state === "to_verify") return "The code moved since the page was written: what the page says here is to verify.";
  if (state === "noted") return "The code moved; a note on the page accounts for it.";
  if (state === "gone") return "This anchor no longer exists in the code.";
  return "";
}

export function isMediaPath(path: string): boolean {
  return /\.(png|jpe?g|gif|webp|svg|heic|heif|pdf)$/i.test(path);
}

export function numberedLines(content: string): Array<[number, string]> {
  const lines = content.replace(/\r/g, "").split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return lines.map((l, i) => [i + 1, l]);
}

const DEF_WORDS = "fn|function|class|struct|enum|trait|interface|type|const|let|def|impl|mod|var";
// Word edges in any script: no letter, mark, digit or "_" beside it.
const WORD_CHAR = "[\\p{L}\\p{M}\\p{N}_]";

// The line (from 1) the preview brings into view, or none.
export function focusLine(content: string, a: Pick<DocAnchor, "line" | "symbol">): number | null {
  if (a.line) return a.line;
  if (!a.symbol) return null;
  // An empty last part ("Conn::") is no word to define; every line holds it.
  const part = a.symbol.split("::").pop()!.split(".").pop()!;
  const quoted = part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const def = new RegExp(`(?<!${WORD_CHAR})(?:${DEF_WORDS})\\s+${quoted}(?!${WORD_CHAR})`, "u");
  const lines = numberedLines(content);
  const hit = (part ? lines.find(([, l]) => def.test(l)) : undefined) ?? lines.find(([, l]) => l.includes(part));
  return hit ? hit[0] : null;
}

// ---- agents

export function docAskPrompt(page: { id: string; title: string }, folder: string): string {
  return `About the doc page “${page.title}” (id ${page.id}) of ${folder}: `;
}

export function updateSessionName(title: string): string {
  return `Docs · ${title}`.slice(0, 40);
}

export function docUpdatePrompt(p: DocPage): string {
  const moved: string[] = [];
  const seen = new Set<string>();
  for (const a of [...p.anchors, ...p.sections.flatMap((s) => s.anchors)]) {
    if (a.state !== "to_verify" && a.state !== "gone") continue;
    const key = `${a.path}#${a.symbol ?? ""}`;
    if (seen.has(key)) continue;
    seen.add(key);
    moved.push(`\`${a.path}${a.symbol ? `#${a.symbol}` : ""}\` (${a.state === "gone" ? "gone" : "to verify"})`);
  }
  const lines = [
    `- Read it with ctx_doc (it is a ${p.status} page${p.kind ? `, kind ${p.kind}` : ""}).`,
    moved.length ? `- Check what moved: ${moved.join(", ")}.` : "- Check each section against the code it describes.",
    p.open_notes > 0
      ? `- Work the ${p.open_notes} ${p.open_notes === 1 ? "open note" : "open notes"} into the text where they still hold.`
      : "",
    "- Write every change through ctx_doc and re-pin the anchors; never edit the vault or its files by hand.",
    "- Keep the page's structure and voice. Finish with a short list of what you changed.",
  ].filter(Boolean);
  return `Update the doc page “${p.title}” (id \`${p.id}\`) so it matches the code again.\n\n${lines.join("\n")}`;
}

export const DOCUMENT_PROMPT = [
  "Write the first documentation pages for this project.",
  "",
  "- Start with one overview page: what the project is, how it is built and run, and its main parts. Then add one page for each main part.",
  "- Write every page through ctx_doc and pin each section to the code it describes; never edit the docs vault or its files by hand.",
  "- Keep each page short and plain. Finish with a short list of the pages you wrote.",
].join("\n");
