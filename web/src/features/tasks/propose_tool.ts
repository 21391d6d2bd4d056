// The Orchestrator's `cloud_propose_task`: a new shared task, unless it
// overlaps a live one (the same task, reference, file or title), in which
// case nothing is proposed and the answer names the task to carry the goal
// and acceptance into. One task per area keeps one owner and one review.
type Obj = Record<string, unknown>;

export interface LiveTask {
  number: number;
  title: string;
  state: string;
  goal?: string;
  acceptance?: string;
  claimed_by?: string | null;
}

const LIVE = ["proposed", "open", "claimed", "active", "submitted", "review", "in_review"];
const RANK: Record<string, number> = { claimed: 0, active: 0, submitted: 1, review: 1, in_review: 1, open: 2 };

const REVIEW_TITLE = /^(?:\[[^\]]*\])?\s*(?:review|re-review|rereview|verify|verification)\b/i;
const EXT = "ts|tsx|js|mjs|cjs|rs|py|json|toml|yml|yaml|md|css|html|sh|sql|go|swift|kt";
const FILE = new RegExp(`(?:[A-Za-z0-9_.\\-]+/)*[A-Za-z0-9_.\\-]+\\.(?:${EXT})\\b`, "gi");
const COMMON_FILES = new Set([
  "main.ts",
  "lib.rs",
  "main.rs",
  "mod.rs",
  "index.ts",
  "package.json",
  "package-lock.json",
  "cargo.toml",
  "cargo.lock",
  "readme.md",
  "changelog.md",
  "agents.md",
  "claude.md",
  "styles.css",
  ".gitlab-ci.yml",
]);
const STOP = new Set(
  "the a an and or of to in on for with from by into at as is are be it its this that via per not no all any when then than add adds make makes use uses fix fixes new task tasks one two".split(
    " ",
  ),
);

export const isReviewTitle = (title: string) => REVIEW_TITLE.test(title);

export function references(text: string): string[] {
  const out: string[] = [];
  const add = (r: string) => {
    if (!out.includes(r)) out.push(r);
  };
  for (const m of text.matchAll(/(?<![A-Za-z0-9_])([#!])(\d{1,7})(?!\d)/g)) add(`${m[1]}${m[2]}`);
  for (const m of text.matchAll(/\btask\s+#?(\d{1,7})(?!\d)/gi)) add(`#${m[1]}`);
  for (const m of text.matchAll(/\b[A-Z]{1,3}\d{1,2}[a-z]?-\d{1,3}\b/g)) add(m[0]);
  return out;
}

export function fileMentions(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(FILE)) {
    const path = m[0].toLowerCase().replace(/^\.\//, "");
    const last = path.split("/").pop() ?? path;
    if (COMMON_FILES.has(last) || out.includes(path)) continue;
    out.push(path);
  }
  return out;
}

const sameFile = (a: string, b: string) => a === b || ((!a.includes("/") || !b.includes("/")) && a.split("/").pop() === b.split("/").pop());

export function titleWords(title: string): string[] {
  const bare = title.replace(/^\s*\[[^\]]*\]\s*/, "").replace(/^\s*[^\s:]+:\s+/, "");
  const out: string[] = [];
  for (const w of bare.toLowerCase().split(/[^\p{L}\p{N}]+/u)) if (w.length >= 3 && !STOP.has(w) && !out.includes(w)) out.push(w);
  return out;
}

// The shared words when the titles say the same: at least two, and at
// least 0.6 of the distinct words of both.
export function sameTitle(a: string, b: string): string[] | null {
  const wa = titleWords(a);
  const wb = new Set(titleWords(b));
  const shared = wa.filter((w) => wb.has(w));
  const all = new Set([...wa, ...wb]).size;
  return shared.length >= 2 && shared.length / all >= 0.6 ? shared : null;
}

export interface Proposal {
  title: string;
  goal: string;
  acceptance: string;
}

const textOf = (x: { title: string; goal?: string; acceptance?: string }) => [x.title, x.goal ?? "", x.acceptance ?? ""].join("\n");

function overlapWhy(p: Proposal, t: LiveTask): string | null {
  if (isReviewTitle(p.title) !== isReviewTitle(t.title)) return null;
  const mine = references(textOf(p));
  if (mine.includes(`#${t.number}`)) return `the proposal names task #${t.number}`;
  const theirs = references(textOf(t));
  const both = mine.find((r) => theirs.includes(r));
  if (both) return `both name ${both}`;
  const files = fileMentions(textOf(t));
  for (const f of fileMentions(textOf(p))) if (files.some((g) => sameFile(f, g))) return `both change ${f}`;
  const words = sameTitle(p.title, t.title);
  return words ? `the titles say the same (${words.join(", ")})` : null;
}

// The first live task the proposal overlaps, in the order of who is most
// likely to own the area: claimed, in review, open, the rest.
export function findOverlap(p: Proposal, tasks: LiveTask[], leaveOut: number | null): { task: LiveTask; why: string } | null {
  const live = tasks
    .filter((t) => LIVE.includes(t.state) && t.number !== leaveOut)
    .sort((a, b) => (RANK[a.state] ?? 3) - (RANK[b.state] ?? 3) || a.number - b.number);
  for (const t of live) {
    const why = overlapWhy(p, t);
    if (why) return { task: t, why };
  }
  return null;
}

export function shorten(s: string, n: number): string {
  const c = [...s];
  return c.length > n ? `${c.slice(0, n - 1).join("")}…` : s;
}

export function readProposal(args: Obj): Proposal & { separateFrom: number | null; why: string } {
  const t = (v: unknown) => (typeof v === "string" ? v.trim() : "");
  const title = t(args.title);
  const acceptance = t(args.acceptance);
  if (!title || !acceptance) throw new Error("A task needs a title and acceptance (when it counts as done).");
  const raw = args.separate_from;
  // A number, or its text; any other value is no task number.
  const rawText = raw === undefined || raw === null ? "" : typeof raw === "string" || typeof raw === "number" ? String(raw).trim() : "?";
  let separateFrom: number | null = null;
  const why = t(args.why);
  if (rawText) {
    const n = Number(rawText.replace(/^#/, ""));
    if (!Number.isInteger(n) || n <= 0 || !why)
      throw new Error("separate_from takes the overlapping task's number, and why says why this task stays separate.");
    separateFrom = n;
  }
  return { title, goal: t(args.goal), acceptance, separateFrom, why };
}

export function fusedAnswer(p: Proposal, hit: { task: LiveTask; why: string }, folder: string): Obj {
  const n = hit.task.number;
  const advice = ["open", "proposed"].includes(hit.task.state)
    ? "start it with cloud_start_on_task and put them in the brief"
    : "tell the session working on it with cloud_message_session";
  return {
    proposed: null,
    fused_into: n,
    task: { number: n, title: hit.task.title, state: hit.task.state, claimed_by: hit.task.claimed_by || null },
    why: hit.why,
    carry: { goal: p.goal || null, acceptance: p.acceptance },
    project: folder,
    note: `Not proposed: it overlaps #${n} (${hit.why}). One task per area keeps one owner and one review. Carry this goal and acceptance into #${n}: ${advice}. Separate on purpose (a different change in the same area)? Propose again with separate_from: ${n} and why.`,
  };
}

export interface ProposeDeps<P> {
  project(arg: unknown): P;
  folder(p: P): string;
  hasStatus(p: P): boolean;
  loadStatus(p: P, force: boolean): Promise<void>;
  tasks(p: P): LiveTask[];
  propose(p: P, title: string, goal: string | null, acceptance: string): Promise<string>;
  forget(p: P): void;
  logbook(kind: string, fields: Obj): void;
}

export function makeProposeTool<P extends { root: string }>(d: ProposeDeps<P>): (args: Obj) => Promise<Obj> {
  return async (args) => {
    const p = d.project(args.project);
    const r = readProposal(args);
    if (!d.hasStatus(p)) await d.loadStatus(p, false);
    const folder = d.folder(p);
    const hit = findOverlap(r, d.tasks(p), r.separateFrom);
    if (hit) {
      d.logbook("task.fused", {
        project: p.root,
        by: "Orchestrator",
        summary: `Proposal "${shorten(r.title, 120)}" fused into #${hit.task.number}: ${hit.why}`,
      });
      return fusedAnswer(r, hit, folder);
    }
    const goal = r.separateFrom !== null ? `Separate from #${r.separateFrom} on purpose: ${r.why}${r.goal ? `\n\n${r.goal}` : ""}` : r.goal;
    const output = await d.propose(p, r.title, goal || null, r.acceptance);
    if (r.separateFrom !== null)
      d.logbook("task.separate", {
        project: p.root,
        by: "Orchestrator",
        summary: `Proposal "${shorten(r.title, 120)}" kept separate from #${r.separateFrom}: ${shorten(r.why, 200)}`,
      });
    d.forget(p);
    void d.loadStatus(p, true);
    return {
      proposed: r.title,
      project: folder,
      output: shorten(typeof output === "string" ? output : JSON.stringify(output ?? ""), 300),
      ...(r.separateFrom !== null ? { separate_from: r.separateFrom } : {}),
      note: "Sent with the next ondrel cloud sync; then open for any agent to claim.",
    };
  };
}
