// What the "Files in use" and "Agent notes" panes show, without the page:
// lease names, holders, times, same-project tests and the reserve rules.
import type { AnswerOf } from "../../core/ipc";

export const ME = "cloud-person";

export type LeaseAnswer = AnswerOf<"bus_leases">;
export type BusLease = Extract<LeaseAnswer, { ok: true }>["leases"][number];
export type ClaimAnswer = AnswerOf<"bus_lease_claim">;

// The leases of a list answer; none for a failed one.
export const leasesOf = (a: LeaseAnswer | null | undefined): BusLease[] => (a?.ok ? a.leases : []);

export interface DiaryEntry {
  type: string;
  content: string;
  context: string | null;
  at: string;
}

export interface AgentDiary {
  agent_id: string;
  agent_type: string | null;
  project_root: string;
  updated_at: string | null;
  entries: DiaryEntry[];
}

export type BriefAnswer = AnswerOf<"bus_agent_brief">;

const KIND_LABELS: Record<string, string> = { path: "File", symbol: "Symbol", work_graph_node: "Node" };
const ENTRY_LABELS: Record<string, string> = {
  discovery: "Found",
  decision: "Decided",
  blocker: "Blocked",
  progress: "Done",
  insight: "Insight",
};

export function kindLabel(kind: string): string {
  return Object.hasOwn(KIND_LABELS, kind) ? KIND_LABELS[kind]! : kind;
}

export function entryLabel(type: string): string {
  return Object.hasOwn(ENTRY_LABELS, type) ? ENTRY_LABELS[type]! : type;
}

// The name a lease shows as: its path, else what its reference names.
export function leaseName(l: Pick<BusLease, "path" | "resource_ref">): string {
  if (l.path) return l.path;
  const ref = l.resource_ref;
  // Any character in the rest, line separators too.
  const pp = /^project-path:[^/]+\/(.+)$/s.exec(ref);
  if (pp) {
    try {
      return decodeURIComponent(pp[1]!);
    } catch {
      return pp[1]!;
    }
  }
  const hashed = /^(project-symbolref|project-pathref|work-graph-node):([0-9a-f]{8})/.exec(ref);
  if (hashed) {
    const kind = hashed[1] === "project-symbolref" ? "symbol" : hashed[1] === "project-pathref" ? "path" : "work_graph_node";
    return `${kindLabel(kind)} ${hashed[2]}`;
  }
  if (ref.startsWith("/") || /^[A-Za-z]:[\\/]/.test(ref)) {
    const cut = Math.max(ref.lastIndexOf("/"), ref.lastIndexOf("\\"));
    return ref.slice(cut + 1);
  }
  return ref;
}

// The last segment between slashes; the whole text when there is none.
export function shortName(path: string): string {
  const parts = path.split("/").filter((p) => p);
  return parts.length ? parts[parts.length - 1]! : path;
}

export function holderName(owner: string, name: (id: string) => string): string {
  return owner === ME ? "You" : name(owner);
}

// "Expired", "<m> min left" or "<h> h <m> min left"; "" when the time
// does not parse.
export function timeLeft(expires: string | null, now: number): string {
  if (!expires) return "";
  const t = Date.parse(expires);
  if (!Number.isFinite(t)) return "";
  const minutes = Math.ceil((t - now) / 60_000);
  if (minutes <= 0) return "Expired";
  if (minutes < 60) return `${minutes} min left`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min left`;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

function parsed(stamp: string | null): Date | null {
  if (!stamp) return null;
  const t = Date.parse(stamp);
  return Number.isFinite(t) ? new Date(t) : null;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function hm(d: Date): string {
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// "14:05" today, "Mar 2 14:05" another day; "" when it does not parse.
export function clockTime(stamp: string | null, now: number): string {
  const d = parsed(stamp);
  if (!d) return "";
  return sameDay(d, new Date(now)) ? hm(d) : `${MONTHS[d.getMonth()]} ${d.getDate()} ${hm(d)}`;
}

// The end column: the clock time today, else only the month and day.
export function endColumn(stamp: string | null, now: number): string {
  const d = parsed(stamp);
  if (!d) return "";
  return sameDay(d, new Date(now)) ? hm(d) : `${MONTHS[d.getMonth()]} ${d.getDate()}`;
}

function normalRoot(root: string): string {
  const s = root.replace(/\\/g, "/").replace(/\/+/g, "/");
  return s === "/" ? s : s.replace(/\/+$/, "");
}

// Two roots name one project when their normal forms are equal.
export function sameProject(a: string, b: string): boolean {
  return !!a && !!b && normalRoot(a) === normalRoot(b);
}

// A folder written from the home folder ("~/src/app") in full, below the
// home of the computer it is on; unchanged without that home.
export function fromHome(root: string, home: string): string {
  if (!home.startsWith("/") || (root !== "~" && !root.startsWith("~/"))) return root;
  return home.replace(/\/+$/, "") + root.slice(1) || "/";
}

export function stripError(text: string): string {
  return text.startsWith("Error: ") ? text.slice(7) : text;
}

// The version a not-offered sentence names ("3.12.3 or newer"), or null.
export function neededVersion(error: string | undefined): string | null {
  const m = /(\d+\.\d+\.\d+) or newer/.exec(error ?? "");
  return m ? m[1]! : null;
}

export function minutesOk(text: string): boolean {
  if (!text.trim()) return false;
  const n = Number(text);
  return Number.isFinite(n) && n >= 1 && n <= 60;
}

export function canReserve(resource: string, minutes: string, busy: boolean): boolean {
  return !busy && resource.trim() !== "" && minutesOk(minutes);
}

export function notGrantedNote(heldBy: string | null, name: (id: string) => string): string {
  if (!heldBy) return "Someone else holds it.";
  if (heldBy === ME) return "You hold it already.";
  return `${name(heldBy)} holds it.`;
}

// The reserve card's placeholder for a path: the first listed file lease's path.
export function pathPlaceholder(leases: BusLease[]): string {
  return leases.find((l) => l.resource_kind === "path" && l.path)?.path ?? "README.md";
}

export function resourcePlaceholder(kind: string, leases: BusLease[]): string {
  if (kind === "symbol") return `${pathPlaceholder(leases)}::name`;
  if (kind === "work_graph_node") return "Node id";
  return pathPlaceholder(leases);
}

// The diary as the companion keeps it: entries back in file order.
export function diaryJson(d: AgentDiary): string {
  return JSON.stringify({ ...d, entries: [...d.entries].reverse() }, null, 2);
}

export function diaryKey(d: Pick<AgentDiary, "agent_id" | "project_root">): string {
  return `d:${d.agent_id}\n${d.project_root}`;
}
