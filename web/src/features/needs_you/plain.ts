// The plain wording of needs-you texts: what the agents wrote in their own
// words (drafts, the bus, commit hashes, run counts) rewritten into the
// words the person knows from the window.

export interface PlainContext {
  // The item's host, and the label the person gave it.
  hostAlias?: string | null;
  hostLabel?: string | null;
  // The item's since time; run counts become "since <time>".
  since?: string | null;
}

const NAME = "Ondrel";
const SEP = /[\s,;:(\u2013-]+$/;
const escRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Runs `fn` on the parts of `text` outside `code spans`.
function outsideCode(text: string, fn: (t: string) => string): string {
  return text
    .split(/(`[^`]*`)/)
    .map((part, i) => (i % 2 ? part : fn(part)))
    .join("");
}

// Cuts an opening parenthesis (after the start) that is never closed.
function cutUnclosed(t: string): string {
  const open: number[] = [];
  for (let i = 0; i < t.length; i++) {
    if (t[i] === "(") open.push(i);
    else if (t[i] === ")") open.pop();
  }
  const at = open.find((i) => i > 0);
  if (at === undefined) return t;
  return t.slice(0, at).replace(SEP, "") + "\u2026";
}

const BUS_NOUNS = "messages?|directives?|threads?|posts?|mail|events?";

// Nouns agents write after "the bus", beside those their ending tells. A
// plural that reads as a verb as well ("runs", "logs") is left out.
const NOUNS = new Set(
  (
    "message messages directive directives thread threads post posts mail event events agent agents queue " +
    "server servers service services daemon daemons channel channels entry entries inbox log record note " +
    "snapshot snapshots history address addresses route topic topics feed state status client clients " +
    "session sessions id ids name key keys lease diary diaries registry command commands tool tools traffic " +
    "activity reply delivery directory broker endpoint endpoints socket port file folder list item items task " +
    "tasks job jobs run check loop engine view page data cache protocol protocols payload payloads backlog " +
    "outage outages output health api config schema url urls link host network usage metrics stats window " +
    "timeout limit load pool token tokens"
  ).split(" "),
);
// Words with a noun's ending that are none.
const NOT_NOUNS = new Set(
  "after over under never ever either neither whether rather later other another however together per for nor or hence".split(" "),
);
// Singular only where a verb takes the same ending ("answers", "insists").
const NOUN_ENDING = /(?:(?:tion|sion|ment|ness|ity|ance|ence)s?|er|or|ist)$/;

// Whether a word is a noun, as far as the list or its ending tells.
function isNoun(word: string | undefined): boolean {
  const w = (word ?? "").toLowerCase();
  if (!w) return false;
  return NOUNS.has(w) || (w.length > 3 && NOUN_ENDING.test(w) && !NOT_NOUNS.has(w));
}

const REF = "(?:(?:(?:MR|PR|merge request|pull request|request)\\s+)?[!#]\\d+|pipeline\\s+#?\\d+)";

const REWRITES: [RegExp, string | ((...m: string[]) => string)][] = [
  // The sentence only where it ends there; inside a longer one the word
  // rule below applies.
  [/\bOnly a human undrafts(?:[.!?](?=\s|$)|(?=\s*$))/gi, "Only you can mark it ready."],
  [/\bundrafted\b/gi, "marked ready"],
  [/\bundrafts\b/gi, "marks ready"],
  [/\bundraft\b/gi, "mark ready"],
  [/\bauthor cloud-agent idle\s*>\s*(\d+)\s*min\b/gi, "the agent that wrote it has been idle for over $1 min"],
  [/\bcloud-agents?\b/gi, "agent"],
  [/\bso (?:that )?the auto-merge loop can land it\b/gi, `so ${NAME} can merge it`],
  [/\b(?:the )?(?:auto-merge loop|integration engine on the bus|integration engine)\b/gi, NAME],
  // A clause that only says where something was posted.
  [/\s*;[^;.!?]*\bposted (?:to|on|via) (?:the )?(?:agent )?bus\b[^;.!?]*/gi, ""],
  [/(^|[.!?]\s+)[^.!?;]*\bposted (?:to|on|via) (?:the )?(?:agent )?bus\b[^.!?;]*(?:[.!?]\s*|$)/gi, "$1"],
  // The article stays only where a noun follows.
  [
    new RegExp(`\\b(the) (?:agent |${NAME}'s |${NAME} |cloud )?bus\\b(?:(?= ([A-Za-z][\\w-]*))|)`, "gi"),
    (_m, the, next) => (isNoun(next) ? `${the} ${NAME}` : NAME),
  ],
  // The product's (or Cloud's) bus without an article in front.
  [new RegExp(`\\b(?:${NAME}|cloud)'s bus\\b`, "gi"), NAME],
  [/\b(on|via|over|to|through|onto|into|from) bus\b/gi, `$1 ${NAME}`],
  [new RegExp(`(^|[.!?]\\s+|\\b(?:the|a|an)\\s+)bus (${BUS_NOUNS})\\b`, "gi"), `$1${NAME} $2`],
  [/(^|[.!?]\s+)Bus:/g, `$1${NAME}:`],
  [/\bQueens\b/g, "Orchestrators"],
  [/\bRovur\b/g, "Orchestrator"],
  [/\bcloud\b/gi, NAME],
  [/\bPipeline (#?\d+) green\b/g, "Pipeline $1 passed"],
  [/\bPipeline (#?\d+) red\b/g, "Pipeline $1 failed"],
  [
    new RegExp(`(${REF}) (?:is )?green(?:,| and)? (?:idle|waiting) (?:for )?(?:over )?(\\d+)\\s*(?:h|hours?)\\b`, "gi"),
    "$1 passed its checks and has waited over $2 h",
  ],
  [new RegExp(`(${REF}) (?:is )?green\\b`, "gi"), "$1 passed its checks"],
];

const CODE_REWRITES: [RegExp, string][] = [
  [/\bvarlo-server(?: container)?\b/gi, `${NAME} server`],
  [/\b(?:Varlo|varlo|VARLO)\b/g, NAME],
  [/\bprod\b/g, "production"],
];

const HASH = /(?: (?:at|on|@))? ?\b(?=[0-9a-f]*\d)(?=[0-9a-f]*[a-f])[0-9a-f]{7,40}\b/g;
const RUNS = /\s*\bfor \d+ (?:consecutive )?(?:runs|checks|polls|ticks)\b(?=\s*(?:[.,;:!?)]|$))/gi;
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// "15 Mar 14:05" in the window's time zone; null for no time.
export function sinceText(since: string | null | undefined): string | null {
  const at = since ? new Date(since) : null;
  if (!at || Number.isNaN(at.getTime())) return null;
  const two = (n: number) => String(n).padStart(2, "0");
  return `${at.getDate()} ${MONTHS[at.getMonth()]} ${two(at.getHours())}:${two(at.getMinutes())}`;
}

// The text in the product's words. `runs` also replaces run counts (titles
// and whys only).
export function plainWording(text: string, ctx: PlainContext = {}, runs = false): string {
  let t = text.replace(/\s+/g, " ").trim();
  t = t.replace(/^(?:draft:\s*)+/i, "").replace(/: (?:draft:\s*)+/gi, ": ");
  t = cutUnclosed(t);
  if (ctx.hostAlias && ctx.hostLabel && ctx.hostLabel !== ctx.hostAlias)
    t = t.replace(new RegExp(`(?<![\\w-])${escRe(ctx.hostAlias)}(?![\\w-])`, "g"), ctx.hostLabel);
  for (const [re, to] of REWRITES) t = t.replace(re, to as string);
  t = outsideCode(t, (part) => CODE_REWRITES.reduce((acc, [re, to]) => acc.replace(re, to), part));
  t = t.replace(HASH, "");
  if (runs) {
    const since = sinceText(ctx.since);
    t = t.replace(RUNS, since ? ` since ${since}` : "");
  }
  t = t
    .replace(new RegExp(`\\b${NAME}(?: ${NAME})+\\b`, "g"), NAME)
    .replace(/\(\s*\)/g, "")
    .replace(/ {2,}/g, " ")
    .replace(/\s+([.,;:!?)])(?!\w)/g, "$1")
    .replace(new RegExp(`\\b([Aa]) ${NAME}\\b`, "g"), `$1n ${NAME}`)
    .trim();
  return t;
}

// The commit types are written in lower case, and a prefix with nothing
// after it is the whole title, so it stays.
const COMMIT_PREFIX = /^(?:feat|fix|chore|docs|refactor|perf|test|build|ci|style|revert)(?:\([^)]*\))?!?: (?=\S)/;
// A leading part that names a request or a pipeline, ending in ": ".
const LEAD = /^[^:]*(?:[!#]\d|\b(?:MR|PR|merge request|pull request|request|pipeline)\b)[^:]*: /i;

// A title without its conventional-commit prefix, also after a leading
// part that names the request or pipeline ("!42: fix(ui): …").
export function withoutCommitPrefix(title: string): string {
  const lead = LEAD.exec(title)?.[0];
  if (lead) {
    const rest = title.slice(lead.length);
    if (COMMIT_PREFIX.test(rest)) return lead + rest.replace(COMMIT_PREFIX, "");
  }
  return title.replace(COMMIT_PREFIX, "");
}
