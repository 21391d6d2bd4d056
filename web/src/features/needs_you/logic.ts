// The needs-you group's pure logic: reading the core's answer into view
// items, their labels, the store of open, answered and resolved items, and
// the message a choice sends to the agents.

import type { AnswerOf } from "../../core/ipc";
import { errorSentence } from "../../core/errors";
import { plainWording, withoutCommitPrefix, type PlainContext } from "./plain";

export interface Detail {
  [field: string]: string;
}

export interface NeedsYouViewItem {
  id: string;
  title: string;
  kind: string;
  repo: string | null;
  ref: string | null;
  why: string | null;
  recommendation: string | null;
  options: string[];
  since: string | null;
  url: string | null;
  host: string | null;
  decision: Detail | null;
  change: Detail | null;
  // Landing overlaps: the code units concerned and the tasks' pages.
  units?: string[];
  links?: LandingLink[];
  resolvedAt?: string;
  superseded?: { by: string; note: string | null };
  // Live overlaps: the two sessions, the one to finish first first.
  sessions?: { key: string; name: string }[];
}

export interface LandingLink {
  number: number;
  url: string;
}

export type NeedsYouAnswer = AnswerOf<"needs_you_items">;

type Raw = Record<string, unknown>;

export function cut(v: unknown, n: number): string | null {
  if (typeof v !== "string") return null;
  const t = v.trim().slice(0, n);
  return t ? t : null;
}

export function shorten(v: unknown, n: number): string | null {
  if (typeof v !== "string") return null;
  let t = v.replace(/\s+/g, " ").trim();
  if (!t) return null;
  if (t.length <= n) return t;
  t = t.slice(0, n - 1);
  const blank = t.lastIndexOf(" ");
  if (blank >= 0.6 * n) t = t.slice(0, blank);
  t = t.replace(/[\s,;:(\u2013-]+$/, "");
  return t + "\u2026";
}

function detail(v: unknown, fields: [string, number][]): Detail | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const out: Detail = {};
  for (const [f, n] of fields) {
    const x = (v as Raw)[f];
    if (typeof x === "number") out[f] = String(x);
    else {
      const c = cut(x, n);
      if (c) out[f] = c;
    }
  }
  return Object.keys(out).length ? out : null;
}

export function readItem(raw: unknown): NeedsYouViewItem | null {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return null;
  const r = raw as Raw;
  const id = cut(r.id, 160);
  const title = shorten(r.title, 160);
  if (!id || !title || id.startsWith("live-overlap:")) return null;
  const kind = cut(r.kind, 40) ?? "decision";
  let options = Array.isArray(r.options)
    ? r.options
        .map((o) => cut(o, 60))
        .filter((o): o is string => !!o)
        .slice(0, 6)
    : [];
  if (kind === "decision-conflict" && !options.length) options = ["fix-change", "supersede-decision", "override-once"];
  let recommendation = shorten(r.recommendation, 600);
  let units: string[] | undefined;
  let links: LandingLink[] | undefined;
  if (kind === "landing-overlap") {
    options = options.filter((o) => !/^land-\d+-first$/.test(o));
    recommendation = null;
    if (!options.length) options = ["open-both"];
    units = Array.isArray(r.units)
      ? r.units
          .map((u) => shorten(u, 300))
          .filter((u): u is string => !!u)
          .slice(0, 12)
      : [];
    links = readLinks(r.links);
  }
  const url = cut(r.url, 400);
  const item: NeedsYouViewItem = {
    id,
    title,
    kind,
    repo: cut(r.repo, 80),
    ref: cut(r.ref, 120),
    why: shorten(r.why, 600),
    recommendation,
    options,
    since: cut(r.since, 40),
    url: url && /^https:\/\/\S+$/.test(url) ? url : null,
    host: cut(r.host, 120),
    decision: detail(r.decision, [
      ["id", 120],
      ["title", 160],
      ["statement", 600],
      ["source_ref", 200],
    ]),
    change: detail(r.change, [
      ["ref", 120],
      ["path", 300],
      ["line", 12],
      ["excerpt", 400],
      ["message", 400],
    ]),
  };
  if (units) item.units = units;
  if (links) item.links = links;
  const resolvedAt = cut(r.resolved_at, 40);
  if (resolvedAt) {
    const sup = r.superseded && typeof r.superseded === "object" ? (r.superseded as Raw) : null;
    const by = cut(sup ? sup.by : r.superseded_by, 64);
    if (by) {
      item.resolvedAt = resolvedAt;
      item.superseded = { by, note: shorten(sup ? sup.note : r.superseded_note, 300) };
    }
  }
  return item;
}

const LINK_URL = /^https:\/\/[^\s@/?#]+(?:[/?#]\S*)?$/;

function readLinks(v: unknown): LandingLink[] {
  if (!Array.isArray(v)) return [];
  const out: LandingLink[] = [];
  for (const l of v) {
    if (out.length >= 4) break;
    if (!l || typeof l !== "object") continue;
    const { number, url } = l as Raw;
    if (typeof number !== "number" || !Number.isSafeInteger(number) || number <= 0 || typeof url !== "string") continue;
    const u = url.trim().slice(0, 2048);
    if (LINK_URL.test(u)) out.push({ number, url: u });
  }
  return out;
}

// The tasks whose pages a landing-overlap choice opens: every link for
// "open-both", the named one for "open-<n>" when it has a link.
export function landingOpenNumbers(item: Pick<NeedsYouViewItem, "links">, option: string): number[] {
  const numbers = (item.links ?? []).map((l) => l.number);
  if (option === "open-both") return numbers;
  const m = /^open-(\d+)$/.exec(option);
  if (m && numbers.includes(Number(m[1]))) return [Number(m[1])];
  return [];
}

// Opens each task's page in turn through `open` and words the notice.
export async function openLandingLinks(
  item: Pick<NeedsYouViewItem, "id" | "host" | "links">,
  option: string,
  open: (args: { id: string; number: number; host: string | null }) => Promise<unknown>,
): Promise<{ ok: boolean; text: string }> {
  const numbers = landingOpenNumbers(item, option);
  if (!numbers.length) return { ok: false, text: "There is no link for these tasks yet." };
  const failed: number[] = [];
  for (const number of numbers) {
    try {
      await open({ id: item.id, number, host: item.host });
    } catch {
      failed.push(number);
    }
  }
  const list = (ns: number[]) => ns.map((n) => `!${n}`).join(" and ");
  if (failed.length) return { ok: false, text: `Could not open ${list(failed)}.` };
  return { ok: true, text: `Opened ${list(numbers)}.` };
}

export function readItems(answer: NeedsYouAnswer | null): NeedsYouViewItem[] {
  if (!answer || answer.ok !== true || !Array.isArray(answer.items)) return [];
  return answer.items.map(readItem).filter((i): i is NeedsYouViewItem => !!i);
}

export const itemKey = (i: { host: string | null; id: string }) => `${i.host ?? ""}\u0000${i.id}`;

const KIND_LABELS = new Map<string, string>([
  ["ci-red", "Pipeline red"],
  ["merge-conflict", "Merge conflict"],
  ["stuck-mr", "Merge request stuck"],
  ["decision", "Decision"],
  ["decision-conflict", "Decision conflict"],
  ["landing-overlap", "Same code"],
]);

function plainOption(o: string): string {
  const t = o.replace(/[-_]+/g, " ").trim();
  return t.charAt(0).toUpperCase() + t.slice(1);
}

export function kindLabel(kind: string): string {
  const known = KIND_LABELS.get(kind);
  if (known) return known;
  return optionLabel(
    kind
      .replace(/(?<![a-z])cloud(?![a-z])/gi, "Computer")
      .replace(/(?<![a-z])queen(?![a-z])/gi, "Orchestrator")
      .replace(/(?<![a-z])workspace(?![a-z])/gi, "team"),
    { ref: null },
  );
}

export function optionLabel(option: string, item: Pick<NeedsYouViewItem, "ref" | "sessions">): string {
  const ses = /^open-session-([01])$/.exec(option);
  if (ses && item.sessions?.[Number(ses[1])]) return `Open ${item.sessions[Number(ses[1])]!.name}`;
  const m = /^(land|open)-(\d+)(-first)?$/.exec(option);
  if (m) return `${m[1] === "land" ? "Land" : "Open"} !${m[2]}${m[3] ? " first" : ""}`;
  const ig = /^ignore-(\d+)([hd])$/.exec(option);
  if (ig) return `Ignore for ${ig[1]} ${ig[2]}`;
  if (option === "close" && item.ref?.includes("!")) return "Close MR";
  if (option === "dismiss") return "Dismiss";
  const prod = option.replace(/[-_]prod$/i, "-production");
  return plainOption(prod);
}

export function whereText(item: Pick<NeedsYouViewItem, "repo" | "ref">): string {
  const ref = item.ref && item.ref !== "-" ? item.ref : null;
  const repo = item.repo;
  if (repo && ref) {
    if (ref.startsWith("!")) return repo + ref;
    if (ref.includes("!")) return ref;
    return `${repo} · ${ref}`;
  }
  return repo ?? ref ?? "";
}

// The option's first word: "-" and "_" separate words as in its label.
const DANGEROUS = /^(close|revert|delete|abandon|discard|drop|force)(?![a-z0-9])/i;

// The confirmation of a dangerous option, or none.
export function confirmationOf(option: string, item: NeedsYouViewItem): { title: string; line: string } | null {
  if (!DANGEROUS.test(option)) return null;
  const label = optionLabel(option, item);
  const where = whereText(item);
  const word = DANGEROUS.exec(option)![1]!.toLowerCase();
  const line =
    word === "close"
      ? "It is closed without merging. It can be reopened on the forge, where the merge request is kept."
      : word === "revert"
        ? "The change is undone with a new commit."
        : "This cannot be undone from Ondrel.";
  return { title: where ? `${label} ${where}?` : `${label}?`, line };
}

// The four lines a choice posts in the thread "needs-you".
export function choiceMessage(item: NeedsYouViewItem, option: string): string {
  const where = whereText(item);
  return [
    `Needs you: ${item.title}`,
    `Decision: ${option}`,
    `Item: ${item.id} (${[item.kind, where].filter(Boolean).join(", ")})`,
    "Chosen by the person in the app.",
  ].join("\n");
}

// ---- the sheet's texts

type Labels = (host: string) => string;
const contextOf = (item: NeedsYouViewItem, label: Labels): PlainContext => ({
  hostAlias: item.host,
  hostLabel: item.host ? label(item.host) : null,
  since: item.since,
});
const collapse = (t: string) => t.replace(/\s+/g, " ").trim();

// The title a resolved row shows: plain-worded, its commit prefix kept.
export function resolvedTitle(item: NeedsYouViewItem, label: Labels = (h) => h): string {
  if (item.kind === "landing-overlap") return collapse(item.title);
  return plainWording(item.title, contextOf(item, label), true) || kindLabel(item.kind);
}

// The title the row and the sheet show.
export function sheetTitle(item: NeedsYouViewItem, label: Labels = (h) => h): string {
  if (item.kind === "landing-overlap") return collapse(item.title);
  return withoutCommitPrefix(plainWording(item.title, contextOf(item, label), true)) || kindLabel(item.kind);
}

// The why, the recommendation and a superseding note in the sheet's words.
export function sheetText(item: NeedsYouViewItem, which: "why" | "recommendation" | "note", label: Labels = (h) => h): string {
  const raw = which === "note" ? (item.superseded?.note ?? null) : item[which];
  if (!raw) return "";
  if (item.kind === "landing-overlap") return collapse(raw);
  return plainWording(raw, contextOf(item, label), which === "why");
}

// The sheet's summary: the why in the sheet's words, else the kind label
// (a decision conflict without a why has none).
export function sheetSummary(item: NeedsYouViewItem, label: Labels = (h) => h): string {
  if (item.kind === "decision-conflict" && !item.why) return "";
  return sheetText(item, "why", label) || kindLabel(item.kind);
}

export interface Fact {
  label: string;
  text: string;
  // The address the fact's text links to.
  link?: string;
}

// A decision conflict's facts, shown before the others, and the change's
// excerpt ("The change").
export function conflictFacts(item: NeedsYouViewItem): { facts: Fact[]; excerpt: string | null } {
  const d = item.decision ?? {};
  const c = item.change ?? {};
  const facts: Fact[] = [];
  const add = (label: string, text: string | undefined, link?: string) => {
    if (text) facts.push(link ? { label, text, link } : { label, text });
  };
  add("Decision", d.title ?? d.id);
  add("Rule", d.statement);
  const ref = d.source_ref;
  if (ref && /^https:\/\/\S+$/.test(ref)) add("Source", "Where it was decided", ref);
  else add("Source", ref);
  add("Change", [c.ref, c.path && (c.line ? `${c.path}:${c.line}` : c.path)].filter(Boolean).join(" · "));
  add("Breaks it", c.message);
  return { facts, excerpt: c.excerpt ?? null };
}

// ---- the store

export class NeedsYouStore {
  all: NeedsYouViewItem[] = [];
  moot: NeedsYouViewItem[] = [];
  private held = new Map<string, string>();

  set(items: NeedsYouViewItem[], now: number): void {
    const open = items.filter((i) => !i.superseded);
    const keys = new Set(open.map(itemKey));
    this.all = open;
    this.moot = items
      .filter((i) => {
        if (!i.superseded || !i.resolvedAt || keys.has(itemKey(i))) return false;
        const at = Date.parse(i.resolvedAt);
        return !Number.isNaN(at) && at >= now - 24 * 3_600_000 && at <= now + 60_000;
      })
      .sort((a, b) => Date.parse(b.resolvedAt!) - Date.parse(a.resolvedAt!));
    for (const [key, options] of [...this.held]) {
      const item = open.find((i) => itemKey(i) === key);
      if (!item || item.options.join("\u0000") !== options) this.held.delete(key);
    }
  }

  hold(item: NeedsYouViewItem): void {
    this.held.set(itemKey(item), item.options.join("\u0000"));
  }

  release(item: NeedsYouViewItem): void {
    this.held.delete(itemKey(item));
  }

  open(): NeedsYouViewItem[] {
    return this.all.filter((i) => !this.held.has(itemKey(i)));
  }
}

// ---- answering

export interface AnswerDeps {
  // The first project folder known on the host; none when there is none.
  projectOnHost: (host: string) => string | null;
  hostLabel: (host: string) => string;
  post: (args: { to: string[]; message: string; projectRoot: string | null; thread: string; host: string | null }) => Promise<unknown>;
  // Called once the item is held, before the post goes out, so the list
  // hides it while the post runs.
  held?: () => void;
}

// Sends a choice: hides the item while it is sent and shows it again when
// sending fails. Answers the sentence to show.
export async function sendChoice(
  store: NeedsYouStore,
  item: NeedsYouViewItem,
  option: string,
  deps: AnswerDeps,
): Promise<{ ok: boolean; text: string }> {
  let root: string | null = null;
  if (item.host) {
    root = deps.projectOnHost(item.host);
    if (!root) return { ok: false, text: `Open a project on ${deps.hostLabel(item.host)} to send this choice from here.` };
  }
  store.hold(item);
  deps.held?.();
  try {
    await deps.post({ to: [], message: choiceMessage(item, option), projectRoot: root, thread: "needs-you", host: item.host });
    return { ok: true, text: `Sent: ${option}` };
  } catch (err) {
    store.release(item);
    return { ok: false, text: errorSentence("Not sent", err) };
  }
}

// The rule draft "Record as rule" hands to the Rules view after a choice.
export function ruleDraftOf(item: NeedsYouViewItem): {
  title: string;
  statement: string;
  rationale: string;
  source: { kind: string; ref: string };
} {
  return {
    title: item.title,
    statement: item.recommendation ?? "",
    rationale: item.why ?? "",
    source: { kind: "owner-answer", ref: item.url ?? `needs-you:${item.id}` },
  };
}
