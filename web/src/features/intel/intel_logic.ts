// What the intelligence view decides without the page: what the companion
// tool offers, the sources and what a failed check says about them, the
// code index and compose answers, source items, and knowledge entries.
// Provider settings, check texts and the policy list live with the
// Connectors tab and the project settings sheet.
import type { ProvidersAnswer } from "../plugins/commands";
import { providerList, providerName } from "../plugins/connectors";

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const txt = (v: unknown): string => (typeof v === "string" ? v : "");

export const REMOTE_WHY =
  "This project runs on a remote computer: its intelligence lives in that computer's Ondrel and is not offered here yet.";

// ------------------------------------------------------------------ capabilities

export type Route = "socket" | "tool" | null;
export interface Caps {
  service: boolean;
  local_read: boolean;
  version: string | null;
  tools: string[] | null;
  knowledge: Partial<Record<"remember" | "edit" | "relate" | "remove", Route>>;
  policies: boolean;
  policy_layers?: boolean;
  providers: boolean;
  provider_check: boolean;
}

export const NO_CAPS: Caps = {
  service: false,
  local_read: false,
  version: null,
  tools: null,
  knowledge: {},
  policies: false,
  providers: false,
  provider_check: false,
};

export function capsFrom(a: unknown): Caps {
  if (!isObj(a)) return NO_CAPS;
  const k = isObj(a.knowledge) ? a.knowledge : {};
  const route = (v: unknown): Route => (v === "socket" || v === "tool" ? v : null);
  return {
    service: a.service === true,
    local_read: a.local_read === true,
    version: typeof a.version === "string" ? a.version : null,
    tools: Array.isArray(a.tools) ? a.tools.filter((t): t is string => typeof t === "string") : null,
    knowledge: { remember: route(k.remember), edit: route(k.edit), relate: route(k.relate), remove: route(k.remove) },
    policies: a.policies === true,
    policy_layers: a.policy_layers === true,
    providers: a.providers === true,
    provider_check: a.provider_check === true,
  };
}

export function toolOffered(c: Caps, tool: string): boolean {
  return c.service && (c.tools === null || c.tools.includes(tool));
}

export const CODE_TOOLS = ["ctx_compose", "ctx_search", "ctx_callgraph", "ctx_graph", "ctx_index"] as const;

// The asking rule of a cached answer: again after `life` ms, never while a
// call is out.
export class Every<T> {
  private at = -Infinity;
  private busy = false;
  value: T;
  constructor(
    private readonly life: number,
    initial: T,
    private readonly now: () => number = Date.now,
  ) {
    this.value = initial;
  }
  due(): boolean {
    return !this.busy && this.now() - this.at >= this.life;
  }
  async load(ask: () => Promise<T>, fallback: (e: unknown) => T): Promise<boolean> {
    if (!this.due()) return false;
    this.busy = true;
    try {
      this.value = await ask();
    } catch (e) {
      this.value = fallback(e);
    } finally {
      this.busy = false;
      this.at = this.now();
    }
    return true;
  }
  drop(): void {
    this.at = -Infinity;
  }
}

// ------------------------------------------------------------------ providers

// The heading and text of a failed check, and whether it offers the set-up.
export function reasonNotice(name: string, reason: string | undefined): { title: string; body: string; setup: boolean } | null {
  switch (reason) {
    case "not_configured":
      return { title: `${name} is not set up`, body: `Ondrel has no ${name} settings for this project.`, setup: true };
    case "auth":
      return { title: `${name} refused the sign-in`, body: `The credentials Ondrel uses for ${name} were not accepted.`, setup: true };
    case "unreachable":
    case "timeout":
      return {
        title: `${name} could not be reached`,
        body: "The network or the service did not answer in time. Try again later.",
        setup: false,
      };
    case "rate_limited":
      return { title: `${name} is limiting requests`, body: "Too many requests for now. Try again later.", setup: false };
    case "not_found":
      return {
        title: `${name} did not find it`,
        body: "The project or repository Ondrel asked for does not exist there, or is not visible.",
        setup: true,
      };
  }
  return null;
}

// The sources list: the providers whose actions list something.
export const SOURCE_KINDS = ["issues", "pull_requests", "merge_requests", "pipelines", "actions", "sprints"] as const;
export interface Source {
  id: string;
  name: string;
  kinds: string[];
  status: string;
  checkable: boolean;
}
const FIXED_SOURCES: Source[] = [
  { id: "github", name: "GitHub", kinds: ["issues", "pull_requests", "pipelines"], status: "", checkable: false },
  { id: "gitlab", name: "GitLab", kinds: ["issues", "merge_requests", "pipelines"], status: "", checkable: false },
  { id: "jira", name: "Jira", kinds: ["issues"], status: "", checkable: false },
];

export function sourcesFrom(listed: boolean, a: ProvidersAnswer | null): { sources: Source[]; off: boolean } {
  if (!listed || !a || !a.available || !isObj(a.doc)) return { sources: FIXED_SOURCES, off: false };
  if (a.doc.enabled === false) return { sources: [], off: true };
  const sources = (providerList(a) ?? [])
    .map((p) => {
      const actions = Array.isArray(p.actions) ? (p.actions as unknown[]) : [];
      return {
        id: p.id,
        name: providerName(p),
        kinds: actions.filter((k): k is string => typeof k === "string" && (SOURCE_KINDS as readonly string[]).includes(k)),
        status: typeof p.status === "string" ? p.status : "",
        checkable: p.checkable === true,
      };
    })
    .filter((s) => s.kinds.length);
  return { sources, off: false };
}

export function kindLabel(provider: string, kind: string): string {
  if (provider === "jira" && kind === "issues") return "Tickets";
  const t = kind.replace(/_/g, " ");
  return t.charAt(0).toUpperCase() + t.slice(1);
}

export const hasState = (kind: string) => kind !== "actions" && kind !== "pipelines";

export function providerQueryArgs(o: { provider: string; kind: string; state: string; query: string }): Obj {
  return {
    action: "query",
    provider: o.provider,
    resource: o.kind,
    mode: "snapshot",
    limit: 50,
    ...(hasState(o.kind) ? { state: o.state } : {}),
    ...(o.query.trim() ? { query: o.query.trim() } : {}),
  };
}

export interface Item {
  id: string;
  title: string;
  url: string;
  state: string;
  author: string;
  labels: string[];
  age: string;
}

export function ageText(at: string, now: number): string {
  const t = Date.parse(at);
  if (!Number.isFinite(t)) return "";
  const m = Math.max(0, Math.floor((now - t) / 60_000));
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  return h < 48 ? `${h}h ago` : `${Math.floor(h / 24)}d ago`;
}

// The snapshot of a provider query: its items, or the error to show.
export function snapshotOf(json: unknown, now: number): { items: Item[]; truncated: boolean } | { error: string } {
  if (!isObj(json)) return { error: "Ondrel answered without a snapshot." };
  // An error without a message is still an error; it just has no text.
  if (isObj(json.error)) return { error: txt(json.error.message) };
  const result = isObj(json.result) ? json.result : {};
  const items = (Array.isArray(result.items) ? result.items : []).filter(isObj).map((i) => ({
    id: String(i.id ?? ""),
    title: txt(i.title),
    url: txt(i.url),
    state: txt(i.state),
    author: txt(i.author),
    labels: Array.isArray(i.labels) ? i.labels.map((l) => (isObj(l) ? txt(l.name) : txt(l))).filter(Boolean) : [],
    age: ageText(txt(i.updated_at) || txt(i.created_at), now),
  }));
  return { items, truncated: result.truncated === true };
}

export function emptyItemsText(kind: string, state: string): string {
  return hasState(kind) && state !== "all" ? `Nothing ${state} here.` : "Nothing here.";
}

// The first n characters (code points, so no cut halves one).
const firstChars = (text: string, n: number) => [...text].slice(0, n).join("");

export function taskProposalOf(providerName: string, it: Item): { title: string; text: string } {
  return { title: firstChars(it.title, 170), text: `From ${providerName} ${it.id}` + (it.url ? `: ${it.url}` : "") };
}

export function knowledgeFromItem(
  provider: string,
  providerName: string,
  kind: string,
  it: Item,
): { category: string; key: string; value: string } {
  return {
    category: "reference",
    key: keyFromValue(`${provider}-${kind}-${it.id}`),
    value: `${providerName} ${it.id}: ${it.title}` + (it.url ? ` (${it.url})` : ""),
  };
}

// ------------------------------------------------------------------ code tools

export const INDEX_PARTS: Array<[string, string]> = [
  ["graph_index", "Code graph"],
  ["bm25_index", "Text search"],
  ["semantic_index", "Semantic search"],
];

export function indexState(json: unknown): { rows: Array<{ label: string; state: string }>; files: number | null } | null {
  if (!isObj(json)) return null;
  const rows = INDEX_PARTS.filter(([k]) => json[k] !== undefined).map(([k, label]) => {
    const v = json[k];
    const s = isObj(v) ? txt(v.state) || txt(v.status) : txt(v);
    return { label, state: s === "ready" ? "ready" : s === "idle" ? "not built" : s || "unknown" };
  });
  const disk = isObj(json.disk) && isObj(json.disk.code_graph) ? json.disk.code_graph : null;
  const files = disk && typeof disk.file_count === "number" ? disk.file_count : null;
  if (!rows.length && files === null) return null;
  return { rows, files };
}

// The places a compose answer names in its "## Ranked files" section, and
// what it says about its results and the indexed chunks.
export function composePlaces(text: string): {
  places: Array<{ path: string; line: number | null }>;
  results: number | null;
  chunks: number | null;
} {
  const places: Array<{ path: string; line: number | null }> = [];
  const lines = text.split("\n");
  let inRanked = false;
  for (const raw of lines) {
    const l = raw.trim();
    if (/^#+\s/.test(l)) {
      inRanked = /^##\s+ranked files\b/i.test(l);
      continue;
    }
    if (!inRanked || !l) continue;
    const m = /`?([\w./@+-]*[\w@+-]\.[\w]+|[\w./@+-]+\/[\w.@+-]+)(?::(\d+))?`?/.exec(l.replace(/^[-*\d.)\s]+/, ""));
    if (m && !places.some((p) => p.path === m[1] && p.line === (m[2] ? Number(m[2]) : null)))
      places.push({ path: m[1]!, line: m[2] ? Number(m[2]) : null });
  }
  const num = (re: RegExp) => {
    const m = re.exec(text);
    return m ? Number(m[1]!.replace(/,/g, "")) : null;
  };
  return { places, results: num(/([\d,]+)\s+results?\b/i), chunks: num(/([\d,]+)\s+(?:indexed\s+)?chunks?\b/i) };
}

export function noPlaceText(chunks: number | null): string {
  return chunks === 0
    ? "Ondrel found no code for this question. This project has no search index yet: build it, then ask again."
    : "Ondrel found no code for this question. Try words that appear in the code, such as a function or file name. If files changed a lot, build the index again.";
}

export const explainTask = (path: string) => `Explain ${path}: what it does, its main parts and who uses it`;

// ------------------------------------------------------------------ knowledge entries

export const ENTRY_KINDS = ["fact", "decision", "gotcha", "procedure", "reference"] as const;
export const RELATIONS: Array<[string, string]> = [
  ["depends_on", "depends on"],
  ["related_to", "is related to"],
  ["supports", "supports"],
  ["contradicts", "contradicts"],
  ["supersedes", "supersedes"],
];

export function keyFromValue(value: string): string {
  let k = value
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  k = k.slice(0, 60).replace(/-+$/, "");
  return k || "entry";
}

export function splitEntryId(id: string): { category: string; key: string } | null {
  const at = id.indexOf("/");
  return at < 0 ? null : { category: id.slice(0, at), key: id.slice(at + 1) };
}

export function relateLabel(text: string): string {
  return [...text].length > 80 ? firstChars(text, 79) + "…" : text;
}

// Which entry actions an entry shows.
export function entryActions(c: Caps, id: string): Array<"edit" | "relate" | "history" | "remove"> {
  if (!id.includes("/")) return [];
  const k = c.knowledge;
  const out: Array<"edit" | "relate" | "history" | "remove"> = [];
  if (k.edit || k.remember) out.push("edit");
  if (k.relate) out.push("relate");
  if (toolOffered(c, "ctx_knowledge")) out.push("history");
  if (k.remove) out.push("remove");
  return out;
}

// ------------------------------------------------------------------ enforced policy

const shortTime = (t: unknown): string | null => {
  const ms = typeof t === "string" ? Date.parse(t) : NaN;
  if (!Number.isFinite(ms)) return null;
  return new Date(ms).toLocaleString("en-US", { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hour12: false });
};

// The "Enforced policy" panel's rows for a project folder, or null when
// the installed policy names no vault above it.
export function enforcedPolicyRows(answer: unknown, project: string): Array<[string, string]> | null {
  if (!isObj(answer) || answer.available !== true || !isObj(answer.installed)) return null;
  const inst = answer.installed;
  const strip = (p: string) => p.replace(/\/+$/, "") || "/";
  const folder = strip(project);
  let best: { root: string; vault: Obj } | null = null;
  for (const v of Array.isArray(inst.vaults) ? inst.vaults.filter(isObj) : []) {
    if (!["vault", "default", "unverified"].includes(txt(v.policy))) continue;
    for (const r of Array.isArray(v.roots) ? v.roots : []) {
      if (typeof r !== "string" || !r) continue;
      const root = strip(r);
      const under = folder === root || folder.startsWith(root === "/" ? "/" : `${root}/`);
      if (under && (!best || root.length > best.root.length)) best = { root, vault: v };
    }
  }
  if (!best) return null;
  const v = best.vault;
  const policy = txt(v.policy);
  const name = typeof v.ns === "string" && typeof v.name === "string" ? ` for @${v.ns}/${v.name}` : "";
  const version =
    typeof inst.version === "number" || (typeof inst.version === "string" && inst.version) ? ` · Version ${inst.version}` : "";
  const applies =
    (policy === "vault" ? "This vault's own policy" : policy === "default" ? "The team default" : "Cannot be told") +
    name +
    (policy === "unverified" ? ": the installed policy files are damaged or too old" : "") +
    version;
  const signature = typeof inst.signature === "string" ? inst.signature : policy === "unverified" ? "invalid" : "verified";
  const enforces =
    signature === "verified" && inst.state === "in_force"
      ? `In force, signed with key ${txt(inst.key_id)} and verified`
      : inst.state === "expired"
        ? "Expired: Ondrel refuses sensitive operations until your team sends a new version"
        : "Fails closed: Ondrel refuses sensitive operations until a valid policy is installed";
  const pulled = shortTime(inst.last_pull_at);
  const acked = shortTime(inst.acked_at);
  return [
    ["Applies", applies],
    ["Comes from", policy === "vault" ? "Your team, the vault's entry in its policy" : "Your team's policy"],
    ["Enforces", enforces],
    [
      "Updates",
      (inst.nudges === true ? "At once: Ondrel tells this computer when it changes" : "With the periodic pull from your team") +
        (pulled ? ` · last pulled ${pulled}` : ""),
    ],
    ["Acknowledged", inst.acked === true ? "Yes" + (acked ? `, ${acked}` : "") : "Not yet"],
  ];
}
