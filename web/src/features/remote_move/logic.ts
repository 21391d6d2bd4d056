// Rules of moving sessions between this computer and a host that need no
// page: where a folder lives on the host, which sessions can move, how they
// group by repository, the sheet's sentences, the move of each group, the
// move back with its undo, and the settling of move-backs left from an
// earlier run.
import type { AnswerOf } from "../../core/ipc";
import { hostRefusal, type ProbeAnswer } from "../sessions/logic";

// ------------------------------------------------------------------ records

// A session as the move sees it, read afresh from the session table.
export interface MoveSession {
  id: string;
  name: string;
  kind: "agent" | "shell";
  agent?: string;
  cwd: string;
  host?: string;
  rcwd?: string;
  claudeSessionId?: string;
  queen?: boolean;
  // The title of the Orchestrator's conversation that this session of hers runs.
  conversation?: string;
  shellOf?: string;
  login?: string;
  cloudConnect?: boolean;
  queenVault?: string;
  state: string; // "starting", "working", "permission", "input", "error", "idle", "exited", …
  ptyAlive: boolean;
  parked: boolean;
  detail?: string;
}

export interface MoveProject {
  root: string;
  name: string;
  runsOn?: string;
  remoteRoot?: string;
}

export interface HostEntry {
  alias: string;
  label?: string;
}

export const hostLabel = (hosts: readonly HostEntry[], alias: string): string => hosts.find((h) => h.alias === alias)?.label || alias;

export const plural = (n: number, word: string): string => `${n} ${word}${n === 1 ? "" : "s"}`;

export function isHelperShell(s: MoveSession): boolean {
  return !!(s.shellOf || s.login || s.cloudConnect || s.queenVault);
}

export function isMidTurn(s: MoveSession): boolean {
  return ["starting", "working", "permission", "input"].includes(s.state) && s.ptyAlive && !s.parked;
}

const otherAgent = (s: MoveSession) => s.kind === "agent" && !!s.agent && s.agent !== "claude";

// ------------------------------------------------------------------ folders

const trimSlash = (p: string) => (p.length > 1 ? p.replace(/\/+$/, "") : p);

// The folder of `cwd` on the host: below the host folder of its project (the
// one with the longest root holding it) when that project has one, else
// ~/src/<name> for a folder of the usual projects place; null when it has none.
export function hostFolderOf(cwd: string, projects: readonly MoveProject[]): string | null {
  const c = trimSlash(cwd);
  let best: MoveProject | null = null;
  for (const p of projects) {
    const root = trimSlash(p.root);
    if ((c === root || c.startsWith(root + "/")) && (!best || root.length > trimSlash(best.root).length)) best = p;
  }
  if (best?.remoteRoot) return trimSlash(best.remoteRoot) + c.slice(trimSlash(best.root).length);
  const m = /\/Documents\/Privat\/Projects\/([^/]+)$/.exec(c);
  return m ? `~/src/${m[1]}` : null;
}

export function orchestratorHostFolder(probeFolder: string | null | undefined): string {
  return probeFolder === "~/rovu-zavoz" ? "~/rovu-zavoz" : "~/ondrel-orchestrator";
}

// The Orchestrator's folder on a host, as its last probe reports it.
export function orchestratorFolderOn(p: { orch?: string | null } | undefined): string {
  return orchestratorHostFolder(p?.orch ? `~/${p.orch}` : null);
}

// A home folder at the start of a path written as "~".
export function tildeHome(path: string, alsoHome = false): string {
  const re = alsoHome ? /^\/(Users|home)\/[^/]+(?=\/|$)/ : /^\/Users\/[^/]+(?=\/|$)/;
  return path.replace(re, "~");
}

// What keeps a host from taking sessions, from its last probe; null when
// ready. A host that is not ready takes nothing, shells included.
export function readinessProblem(p: Partial<ProbeAnswer>, label: string): string | null {
  if (p.ready) return null;
  return hostRefusal(label, { ...p, alias: label, reachable: p.reachable === true }, "claude") ?? `${label} is not ready.`;
}

// ------------------------------------------------------------------ the "Move to" menu

export interface MenuRow {
  value: string; // host alias, or "local" for this computer
  label: string;
  note: string;
  checked: boolean;
  disabled: boolean;
  icon?: string;
}

// Why the session cannot move to a host, or null.
export function moveToReason(s: MoveSession, moving: boolean): string | null {
  if (moving) return "Moving…";
  if (isHelperShell(s)) return "A helper shell stays where it runs.";
  if (otherAgent(s)) return "Only Claude Code sessions move for now. Others would start fresh.";
  if (s.host) return "Move it to this computer first.";
  return null;
}

// Why the session cannot move back to this computer, or null.
export function moveBackReason(s: MoveSession, moving: boolean): string | null {
  if (!s.host) return null;
  if (moving) return "Moving…";
  if (isHelperShell(s)) return "A helper shell stays where it runs.";
  if (otherAgent(s)) return "Only Claude Code sessions move for now. Others would start fresh.";
  if (s.queen) return "The Orchestrator does not move back from here yet.";
  if (isMidTurn(s)) return "Its turn is running. Move it when the turn ends.";
  return null;
}

const startsThere = (s: MoveSession) => (s.kind === "shell" ? "A new shell starts there." : "Resumes its conversation there.");

// The rows of the session's "Move to" menu: one per host, then this computer.
export function moveMenu(
  s: MoveSession,
  hosts: readonly HostEntry[],
  moving: boolean,
  readiness: (alias: string) => string | null,
): MenuRow[] {
  const rows: MenuRow[] = hosts.map((h) => {
    const label = h.label || h.alias;
    if (s.host === h.alias) return { value: h.alias, label, note: "Runs here now.", checked: true, disabled: true };
    const reason = moveToReason(s, moving);
    return { value: h.alias, label, note: reason ?? readiness(h.alias) ?? startsThere(s), checked: false, disabled: !!reason };
  });
  // A host no longer listed still names where the session is.
  if (s.host && !hosts.some((h) => h.alias === s.host))
    rows.unshift({ value: s.host, label: s.host, note: "No longer in Settings › Remote.", checked: true, disabled: true });
  const here = !s.host;
  const reason = moveBackReason(s, moving);
  rows.push({
    value: "local",
    label: "This computer",
    icon: "laptop",
    note: here ? "Runs here now." : (reason ?? startsThere(s)),
    checked: here,
    disabled: here || !!reason,
  });
  return rows;
}

// The submenu's own note: the distinct reasons its rows are closed, in
// their order ("Runs here now." is no reason).
export function moveMenuNote(rows: readonly MenuRow[]): string {
  const reasons: string[] = [];
  for (const r of rows) if (r.disabled && !r.checked && r.note && !reasons.includes(r.note)) reasons.push(r.note);
  return reasons.join(" ");
}

// ------------------------------------------------------------------ the sidebar's menus

// The host the sidebar's "Move to" entries are for: the registry's default
// when it is a registered host, else the first host.
export function menuHost(hosts: readonly HostEntry[], def: string | null | undefined): string | null {
  if (def && hosts.some((h) => h.alias === def)) return def;
  return hosts[0]?.alias ?? null;
}

export interface MenuMove {
  label: string;
  note?: string;
  disabled: boolean;
  items: MoveItem[];
}

// "Move to <host>" of a folder's, a project's or a conversation's menu:
// what can go there of its sessions (and of the projects, whose folder is
// set up there), or why nothing can.
export function menuMove(o: {
  host: string;
  label: string;
  sessions: readonly MoveSession[];
  moving: (id: string) => boolean;
  projects?: readonly MoveProject[];
  conversation?: boolean;
}): MenuMove {
  const label = `Move to ${o.label}`;
  const one = o.conversation ? o.sessions[0] : undefined;
  if (one && one.kind === "agent" && !one.claudeSessionId) return { label, note: "No conversation yet.", disabled: true, items: [] };
  const items: MoveItem[] = [];
  for (const s of o.sessions) if (!moveToReason(s, o.moving(s.id))) items.push({ k: "session", id: s.id, name: s.name });
  for (const p of o.projects ?? []) if (p.runsOn !== o.host || !p.remoteRoot) items.push({ k: "project", root: p.root, name: p.name });
  if (items.length) return { label, disabled: false, items };
  return { label, note: `Nothing here can move to ${o.label}.`, disabled: true, items };
}

// An Orchestrator conversation as a move sees it: its Claude Code
// conversation, whether her session runs now, the host it is on, and
// whether she runs on another agent program (which stays here).
export interface MovableConversation {
  conv: string;
  name: string;
  claudeId?: string;
  live: boolean;
  host?: string;
  otherAgent?: boolean;
}

// "Move to <host>" of an Orchestrator conversation's menu: one that has an
// agent conversation and no live session here moves.
export function conversationMove(c: MovableConversation | undefined, host: string, hostLabel: string): MenuMove {
  const label = `Move to ${hostLabel}`;
  if (c?.otherAgent) return { label, note: `Nothing here can move to ${hostLabel}.`, disabled: true, items: [] };
  if (!c?.claudeId) return { label, note: "No conversation yet.", disabled: true, items: [] };
  const items = everythingItems([], [], [c], host);
  return items.length
    ? { label, disabled: false, items }
    : { label, note: `Nothing here can move to ${hostLabel}.`, disabled: true, items };
}

// ------------------------------------------------------------------ sentences

// A failure's text as the middle of a sentence: without "Error:", one
// blank between words, a capitalised first word made lower-case, and a
// full stop.
export function reasonText(raw: string, empty = "the move did not finish."): string {
  let t = raw
    .replace(/^\s*Error:\s*/, "")
    .trim()
    .replace(/\s+/g, " ");
  if (!t) return empty;
  t = t.replace(/^\p{Lu}(?=\p{Ll}*(?:[\s\p{P}]|$))/u, (c) => c.toLowerCase());
  return /[.!?…]$/.test(t) ? t : t + ".";
}

// ------------------------------------------------------------------ groups

export type MoveItem =
  | { k: "session"; id: string; name: string }
  | { k: "conv"; conv: string; name: string; claudeId: string }
  | { k: "project"; root: string; name: string };

export interface Member {
  id?: string;
  conv?: string;
  name: string;
  cwd: string;
  rcwd: string;
  claudeId?: string;
  along?: boolean;
}

// A transcript's plan as the core writes it.
export type TranscriptPlan = NonNullable<AnswerOf<"remote_move_back_preflight">["transcript"]>;
// The move's preflight; a group not read yet has none of it.
export type Preflight = Partial<Omit<AnswerOf<"remote_move_preflight">, "transcripts"> & { transcripts: TranscriptPlan[] }>;

export interface Group {
  key: string;
  queen: boolean;
  members: Member[];
  root?: string;
  name?: string;
  folder?: string | null;
  why?: string;
  pre?: Preflight;
  out?: "moved" | "skipped" | "failed";
  notStarted: Record<string, string>;
}

export interface PlanContext {
  host: string;
  hostLabel: (alias: string) => string;
  sessions: readonly MoveSession[]; // every session the interface holds
  projects: readonly MoveProject[];
  tops: ReadonlyMap<string, string | null>; // folder → repository top
  orchestratorFolder?: string | null; // the Orchestrator's folder here
  orchestratorRcwd: string;
}

// Why a session of this computer cannot go to the host, or null.
function planReason(s: MoveSession, ctx: PlanContext): string | null {
  if (s.host === ctx.host) return `Already on ${ctx.hostLabel(ctx.host)}.`;
  if (s.host) return `Runs on ${ctx.hostLabel(s.host)}.`;
  if (isHelperShell(s)) return "A helper shell of this computer.";
  if (otherAgent(s)) return "Only Claude Code sessions move for now.";
  return null;
}

const memberOf = (s: MoveSession, rcwd: string, along = false): Member => {
  const m: Member = { id: s.id, name: s.name, cwd: s.cwd, rcwd };
  if (s.kind === "agent" && s.claudeSessionId) m.claudeId = s.claudeSessionId;
  if (along) m.along = true;
  return m;
};

// The groups of a move: session groups by repository top in the order
// formed, the Orchestrator's group among them, then project groups.
export function planGroups(items: readonly MoveItem[], ctx: PlanContext): Group[] {
  const groups: Group[] = [];
  const byKey = new Map<string, Group>();
  const chosen = new Set<string>();
  const topOf = (cwd: string) => ctx.tops.get(cwd) ?? cwd;
  const sessionOf = (id: string) => ctx.sessions.find((s) => s.id === id);
  let queen: Group | null = null;
  const queenGroup = () => {
    if (!queen) {
      queen = { key: "queen", queen: true, members: [], notStarted: {} };
      groups.push(queen);
    }
    return queen;
  };
  for (const it of items) {
    if (it.k === "project") continue;
    if (it.k === "conv") {
      const g = queenGroup();
      if (!g.members.some((m) => m.claudeId === it.claudeId))
        g.members.push({
          conv: it.conv,
          name: it.name,
          cwd: ctx.orchestratorFolder ?? "",
          rcwd: ctx.orchestratorRcwd,
          claudeId: it.claudeId,
        });
      continue;
    }
    const s = sessionOf(it.id);
    if (!s || chosen.has(s.id)) continue;
    chosen.add(s.id);
    if (s.queen) {
      // Her session works in her folder here; the sheet names it by its
      // conversation, as her resting conversations are.
      const m = memberOf(s.cwd ? s : { ...s, cwd: ctx.orchestratorFolder ?? "" }, ctx.orchestratorRcwd);
      if (s.conversation) m.name = s.conversation;
      // Her session on another agent program, or already on a host, stays
      // where it runs: a group of its own says why, and her other
      // conversations still go.
      const reason = planReason(s, ctx);
      if (reason) {
        groups.push({ key: `queen:${s.id}`, queen: true, members: [m], why: `${s.name}: ${reason}`, notStarted: {} });
        continue;
      }
      const g = queenGroup();
      const same = g.members.findIndex((x) => x.claudeId && x.claudeId === m.claudeId);
      if (same >= 0) g.members[same] = m;
      else g.members.push(m);
      continue;
    }
    const key = topOf(s.cwd);
    let g = byKey.get(key);
    if (!g) {
      g = { key, queen: false, members: [], notStarted: {} };
      byKey.set(key, g);
      groups.push(g);
    }
    const reason = planReason(s, ctx);
    const rcwd = hostFolderOf(s.cwd, ctx.projects);
    if (reason) g.why ??= `${s.name}: ${reason}`;
    else if (rcwd === null)
      g.why ??= `${tildeHome(s.cwd)} has no folder on ${ctx.hostLabel(ctx.host)} (its project › Runs on › Set folder).`;
    g.members.push(memberOf(s, rcwd ?? ""));
  }
  // Others working in a group's top come along, or hold the group here.
  for (const g of groups) {
    if (g.queen) continue;
    for (const s of ctx.sessions) {
      if (chosen.has(s.id) || s.queen || s.host || topOf(s.cwd) !== g.key) continue;
      const reason = planReason(s, ctx);
      const rcwd = hostFolderOf(s.cwd, ctx.projects);
      if (reason)
        g.why ??= `${s.name} also works in ${tildeHome(g.key)} and cannot move (${reason.replace(/\.$/, "")}). Close it or end its work first, so the work does not split.`;
      else if (rcwd === null)
        g.why ??= `${s.name} also works in ${tildeHome(g.key)} and has no folder there. Close it or end its work first, so the work does not split.`;
      g.members.push(memberOf(s, rcwd ?? "", true));
    }
  }
  for (const it of items) {
    if (it.k !== "project" || groups.some((g) => g.root === it.root)) continue;
    groups.push({
      key: `project:${it.root}`,
      queen: false,
      members: [],
      root: it.root,
      name: it.name,
      folder: hostFolderOf(it.root, ctx.projects),
      notStarted: {},
    });
  }
  return groups;
}

// The items that "Check again" plans anew: those of the groups that did not move.
export function itemsToRetry(groups: readonly Group[]): MoveItem[] {
  const out: MoveItem[] = [];
  for (const g of groups) {
    if (g.out === "moved") continue;
    if (g.root) out.push({ k: "project", root: g.root, name: g.name ?? g.root });
    for (const m of g.members) {
      if (m.along) continue;
      if (m.id) out.push({ k: "session", id: m.id, name: m.name });
      else if (m.conv && m.claudeId) out.push({ k: "conv", conv: m.conv, name: m.name, claudeId: m.claudeId });
    }
  }
  return out;
}

// ------------------------------------------------------------------ the sheet's words

export function groupTitle(g: Group): string {
  if (g.root) return `Project “${g.name ?? g.root}”`;
  if (g.queen)
    return g.members.length === 1 ? `Orchestrator · ${g.members[0]!.name}` : `The Orchestrator · ${g.members.length} conversations`;
  const names = g.members.map((m) => m.name);
  return names.length <= 2 ? names.join(", ") : `${names[0]} and ${names.length - 1} more`;
}

export function groupText(g: Group, host: string, orchestratorFolder: string): string {
  if (g.why) return g.why;
  if (g.root) return `New sessions run on ${host} in ${g.folder}.`;
  const parts: string[] = [];
  const along = g.members.filter((m) => m.along).map((m) => m.name);
  if (along.length) parts.push(`with ${along.join(", ")} (same worktree)`);
  const p = g.pre ?? {};
  if (g.queen) parts.push(`private folder ${orchestratorFolder}`);
  else if (p.repo) {
    if (p.same) parts.push("already there");
    else {
      if (p.branch) parts.push(p.branch);
      if (p.behind) parts.push("brings its commits");
      if (p.changed_total) parts.push(plural(p.changed_total, "changed file"));
    }
    const left = p.stays ?? [];
    if (left.length) {
      const shown = left.slice(0, 3).join(", ") + (left.length > 3 ? ` +${left.length - 3}` : "");
      parts.push(`${shown} stay${left.length === 1 ? "s" : ""}`);
    }
  }
  const convs = (p.transcripts ?? []).filter((t) => t.plan === "new" || t.plan === "append").length;
  if (convs) parts.push(plural(convs, "conversation"));
  if (p.rcwd) parts.push(`→ ${tildeHome(p.rcwd, true)}`);
  return parts.join(" · ");
}

export type Phase = "planning" | "plan" | "running" | "done";

const movable = (g: Group) => !g.why || !!g.out;

export function leadText(o: { phase: Phase; groups: readonly Group[]; step: string; host: string }): string {
  const gs = o.groups;
  if (o.phase === "planning") return o.step || "Reading what would move…";
  if (o.phase === "plan") {
    const can = gs.filter((g) => !g.why);
    if (!can.length) return "Nothing can move yet (below).";
    const n = can.filter((g) => !g.root).reduce((a, g) => a + g.members.length, 0);
    const k = gs.length - can.length;
    return (
      `${plural(n, "session")} and conversations in ${plural(can.length, "group")} can move. Each finishes its turn first; nothing on this computer is deleted.` +
      (k ? ` ${k} stay${k === 1 ? "s" : ""} here (below).` : "")
    );
  }
  if (o.phase === "running") {
    const total = gs.filter(movable).length;
    const current = Math.min(gs.filter((g) => g.out).length + 1, total);
    return `${current} of ${total} · ${o.step}`;
  }
  const moved = gs.filter((g) => g.out === "moved").length;
  const stayed = gs.filter((g) => g.out !== "moved" && g.why).length;
  const notStarted = gs.reduce((a, g) => a + Object.keys(g.notStarted).length, 0);
  return (
    `${moved} of ${gs.length} on ${o.host}.` +
    (stayed ? ` ${stayed} stayed on this computer.` : "") +
    (notStarted ? ` ${notStarted} did not start there.` : "")
  );
}

// The share of the groups that could move which have an outcome, in percent.
export function movedShare(groups: readonly Group[]): number {
  const could = groups.filter(movable);
  return could.length ? Math.round((100 * could.filter((g) => g.out).length) / could.length) : 0;
}

// The try-again button of a finished move: groups with a reason only.
export function retryLabel(groups: readonly Group[]): string | null {
  const k = groups.filter((g) => g.out !== "moved" && g.why).length;
  if (!k) return null;
  return k === 1 ? "Try it again" : `Try these ${k} again`;
}

export function moveButtonLabel(groups: readonly Group[]): string {
  const n = groups.filter((g) => !g.why).length;
  return n <= 1 ? "Move it" : `Move these ${n}`;
}

export function stepForPreflight(g: Group): string {
  const p = g.pre ?? {};
  if (g.queen) return "Moving the conversations";
  if (p.same) return "Already there; switching";
  if (p.changed_total) return `Moving its commits and ${plural(p.changed_total, "changed file")}`;
  if (p.repo) return "Bringing its branch there";
  return "Moving the conversations";
}

export function waitStep(s: MoveSession): string {
  if (s.state === "permission") return `${s.name} waits for your approval; then its turn ends`;
  if (s.state === "input") return `${s.name} waits for your answer; then its turn ends`;
  return `Waiting for ${s.name} to end its turn`;
}

// ------------------------------------------------------------------ running a move

export interface MoveDeps {
  host: string;
  hostLabel: string;
  session(id: string): MoveSession | null;
  // `waiting` is true while the group waits for a running turn to end.
  setStep(text: string, waiting?: boolean): void;
  // Set by the sheet's buttons while the move runs.
  control: { skip: boolean; stopAfter: boolean };
  moving: Set<string>;
  // Settles once the session's program here has ended.
  stop(id: string): Promise<void> | void;
  startThere(id: string): Promise<void>;
  startHere(id: string): Promise<void>;
  moveGroup(req: {
    alias: string;
    cwd: string;
    rcwd: string;
    queen: boolean;
    transcripts: Array<{ cwd: string; rcwd: string; claude_id: string }>;
  }): Promise<{ home?: string }>;
  setPlace(id: string, host: string | null, rcwd: string | null): void;
  convOnHost(conv: string, host: string, rcwd: string): void;
  projectRunsOn(root: string, host: string, folder: string): void;
  save(): void;
  sleep(ms: number): Promise<void>;
}

const expandHome = (rcwd: string, home: string | undefined) =>
  home && (rcwd === "~" || rcwd.startsWith("~/")) ? home.replace(/\/+$/, "") + rcwd.slice(1) : rcwd;

// Moves one group: waits for running turns, stops its sessions here, moves
// the work and the conversations, and starts the sessions on the host. A
// failure leaves everything on this computer and running again.
export async function runGroup(g: Group, d: MoveDeps): Promise<void> {
  if (g.root) {
    d.setStep("Its new sessions will run there");
    d.projectRunsOn(g.root, d.host, g.folder ?? "");
    g.out = "moved";
    return;
  }
  const live = () => g.members.filter((m) => m.id).map((m) => d.session(m.id!));
  for (;;) {
    const busy = live().find((s) => s && isMidTurn(s));
    if (!busy) break;
    if (d.control.skip) {
      d.control.skip = false;
      g.out = "skipped";
      g.why = "Skipped; it stays on this computer.";
      return;
    }
    d.setStep(waitStep(busy), true);
    await d.sleep(1000);
  }
  if (live().some((s) => !s)) {
    g.out = "failed";
    g.why = "One of its sessions was closed meanwhile; check again.";
    return;
  }
  const ids = g.members.filter((m) => m.id).map((m) => m.id!);
  for (const id of ids) d.moving.add(id);
  const running = live().filter((s): s is MoveSession => !!s && s.ptyAlive && !s.parked);
  // A session starts again only once its program here has ended: the end of
  // the old one, come late on a busy machine, would read as the new one's.
  let stops: Promise<void>[] = [];
  if (running.length) {
    d.setStep(running.length === 1 ? `Stopping ${running[0]!.name} here` : `Stopping ${running.length} sessions here`);
    stops = running.map((s) => Promise.resolve(d.stop(s.id)).catch(() => undefined));
    await d.sleep(1500);
  }
  d.setStep(stepForPreflight(g));
  const first = g.members[0]!;
  let answer: { home?: string };
  try {
    answer = await d.moveGroup({
      alias: d.host,
      cwd: first.cwd,
      rcwd: first.rcwd,
      queen: g.queen,
      transcripts: g.members.filter((m) => m.claudeId).map((m) => ({ cwd: m.cwd, rcwd: m.rcwd, claude_id: m.claudeId! })),
    });
  } catch (e) {
    for (const id of ids) d.moving.delete(id);
    await Promise.all(stops);
    for (const s of running) await d.startHere(s.id).catch(() => undefined);
    g.out = "failed";
    g.why = errorWords(e) || "The move did not finish.";
    return;
  }
  for (const m of g.members) {
    const rcwd = expandHome(m.rcwd, answer?.home);
    if (m.id) d.setPlace(m.id, d.host, rcwd);
    else if (m.conv) d.convOnHost(m.conv, d.host, rcwd);
  }
  d.save();
  for (const id of ids) d.moving.delete(id);
  await Promise.all(stops);
  for (const s of running) {
    d.setStep(`Resuming ${s.name} on ${d.hostLabel}`);
    let why: string | null = null;
    try {
      await d.startThere(s.id);
      for (let i = 0; i < 40; i++) {
        const now = d.session(s.id);
        if (!now || now.state !== "starting") break;
        await d.sleep(250);
      }
      const now = d.session(s.id);
      if (!now || now.state === "error" || !now.ptyAlive) why = now?.detail?.trim() || `It did not start on ${d.hostLabel}.`;
    } catch (e) {
      why = errorWords(e) || d.session(s.id)?.detail?.trim() || `It did not start on ${d.hostLabel}.`;
    }
    if (why) g.notStarted[s.id] = why;
  }
  g.out = "moved";
}

// Runs every group that can move, in order, until the end or "Stop after this one".
export async function runMove(groups: Group[], d: MoveDeps, current: (i: number) => void): Promise<void> {
  for (let i = 0; i < groups.length; i++) {
    const g = groups[i]!;
    if (g.why || g.out) continue;
    if (d.control.stopAfter) break;
    current(i);
    d.control.skip = false;
    await runGroup(g, d);
  }
  d.save();
}

export function errorWords(e: unknown): string {
  const t =
    e instanceof Error
      ? e.message
      : typeof e === "string"
        ? e
        : e && typeof e === "object" && "message" in e
          ? String((e as { message: unknown }).message)
          : String(e ?? "");
  return t.replace(/^\s*Error:\s*/, "").trim();
}

// ------------------------------------------------------------------ moving back

export interface BackDeps {
  session(id: string): MoveSession | null;
  now?(): number; // the clock, in ms
  hostLabel(alias: string): string;
  notice(text: string, o?: { error?: boolean; ms?: number; action?: { label: string; run: () => void } }): void;
  moving: Set<string>;
  starts: Set<string>;
  liveOnHost(alias: string, id: string): Promise<boolean>;
  preflight(a: BackArgs): Promise<{ blocked?: string | null }>;
  moveBack(a: BackArgs): Promise<unknown>;
  mark(host: string, id: string): Promise<number>;
  unmark(id: string, at: number): Promise<unknown>;
  tx(cwd: string, claudeId: string, cut: number | null): Promise<number | null>;
  endMoved(host: string, id: string, at: number): Promise<unknown>;
  park(id: string): void;
  start(id: string): Promise<void>;
  setPlace(id: string, host: string | null, rcwd: string | null): void;
  open(id: string): void;
  sleep(ms: number): Promise<void>;
}

export interface BackArgs {
  alias: string;
  rcwd: string;
  cwd: string;
  claudeId: string | null;
}

class Stop extends Error {}

// Brings a session from its host back to this computer, undoing the steps
// already taken, in reverse order, when one fails. Answers whether it moved.
export async function moveBack(id: string, d: BackDeps): Promise<boolean> {
  const s0 = d.session(id);
  if (!s0 || !s0.host || d.moving.has(id)) return false;
  const host = s0.host;
  const rcwd = s0.rcwd;
  const name = s0.name;
  d.notice(`Moving “${name}” to this computer…`, { ms: 600_000 });
  const ran = s0.ptyAlive && !s0.parked;
  d.moving.add(id);
  const claudeId = s0.kind === "agent" && s0.claudeSessionId ? s0.claudeSessionId : null;
  let switched = false;
  let size: number | null | undefined;
  let at: number | undefined;
  let parked = false;
  let hostLeft = false;
  const fail = (why: string) => {
    throw new Stop(why);
  };
  try {
    const cur = () => d.session(id);
    if (ran && cur() && isMidTurn(cur()!)) fail("Its turn is running. Move it when the turn ends.");
    if (!ran && (await d.liveOnHost(host, id))) fail("It still runs on the computer. Open it, and move it when its turn ends.");
    if (!rcwd) fail("Its folder on the computer is not known.");
    const args: BackArgs = { alias: host, rcwd: rcwd!, cwd: s0.cwd, claudeId };
    const pre = await d.preflight(args);
    if (pre?.blocked) fail(pre.blocked);
    if (ran && cur() && isMidTurn(cur()!)) fail("Its turn is running. Move it when the turn ends.");
    if (ran) {
      d.park(id);
      parked = true;
      await d.sleep(1500);
    }
    await d.moveBack(args);
    at = await d.mark(host, id);
    d.setPlace(id, null, null);
    switched = true;
    if (ran) {
      size = claudeId ? await d.tx(s0.cwd, claudeId, null) : null;
      d.starts.add(id);
      try {
        await d.start(id);
      } finally {
        d.starts.delete(id);
      }
      // Looked at every 250 ms for up to 30 s of the clock.
      const clock = d.now ?? Date.now;
      const until = clock() + 30_000;
      let started = false;
      for (;;) {
        const now = cur();
        if (!now || now.state === "error" || !now.ptyAlive) fail(now?.detail?.trim() || "It did not start on this computer.");
        if (now!.state !== "starting") started = true;
        if (started || clock() >= until) break;
        await d.sleep(250);
      }
      if (!started) fail("It did not start on this computer in time.");
    }
    try {
      await d.endMoved(host, id, at);
    } catch {
      hostLeft = true;
    }
  } catch (e) {
    const why = e instanceof Stop ? e.message : errorWords(e);
    if (switched) {
      d.setPlace(id, host, rcwd ?? null);
      const now = d.session(id);
      if (ran && now && now.ptyAlive) d.park(id);
    }
    if (size != null && claudeId) await d.tx(s0.cwd, claudeId, size).catch(() => undefined);
    if (at !== undefined) await d.unmark(id, at).catch(() => undefined);
    if (parked && d.session(id)) {
      d.starts.add(id);
      await d.start(id).catch(() => undefined);
      d.starts.delete(id);
    }
    d.moving.delete(id);
    d.notice(`Couldn't move “${name}”: ${reasonText(why)} It stays where it was.`, {
      error: true,
      action: { label: "Try again", run: () => void moveBack(id, d) },
    });
    return false;
  }
  d.moving.delete(id);
  d.notice(
    `“${name}” is on this computer now.` +
      (hostLeft ? ` Its agent on ${d.hostLabel(host)} still runs; the app stops it the next time Ondrel Code starts.` : ""),
    { action: { label: "Open", run: () => d.open(id) } },
  );
  return true;
}

// ------------------------------------------------------------------ settling at start-up

export type Pending = AnswerOf<"remote_back_pending">[number];

export interface SettleDeps {
  session(id: string): MoveSession | null;
  moving(id: string): boolean;
  unmark(id: string, at: number, forget: boolean): Promise<unknown>;
  endMoved(host: string, id: string, at: number): Promise<unknown>;
  // The application's hosts, or null while the list is not loaded.
  hosts(): readonly HostEntry[] | null;
  notice(text: string, o: { error?: boolean; action?: { label: string; run: () => void } }): void;
}

function subjectOf(records: readonly Pending[], d: SettleDeps): string {
  if (records.length === 1) {
    const s = d.session(records[0]!.id);
    return s ? `“${s.name}”` : "A moved session";
  }
  return `${records.length} moved sessions`;
}

const oneHost = (records: readonly Pending[]) => records.every((r) => r.host === records[0]!.host);

export function retrySentence(records: readonly Pending[], d: SettleDeps): string {
  const place = oneHost(records) ? hostLabel(d.hosts() ?? [], records[0]!.host) : "their computers";
  const subject = subjectOf(records, d);
  return records.length === 1
    ? `${subject} still has an agent running on ${place}. Ondrel Code could not stop it and tries again the next time the app starts.`
    : `${subject} still have agents running on ${place}. Ondrel Code could not stop them and tries again the next time the app starts.`;
}

export function goneSentence(records: readonly Pending[], d: SettleDeps): string {
  const where = oneHost(records)
    ? `${hostLabel(d.hosts() ?? [], records[0]!.host)}, no longer one of your computers`
    : "computers no longer yours";
  const subject = subjectOf(records, d);
  return records.length === 1
    ? `${subject} may still have an agent on ${where}. Ondrel Code can't stop it; Forget stops trying.`
    : `${subject} may still have agents on ${where}. Ondrel Code can't stop them; Forget stops trying.`;
}

export function stoppedSentence(records: readonly Pending[], d: SettleDeps): string {
  const place = oneHost(records) ? hostLabel(d.hosts() ?? [], records[0]!.host) : "their computers";
  return `Ondrel Code stopped the ${records.length === 1 ? "agent" : "agents"} of ${subjectOf(records, d)} on ${place}.`;
}

// Ends or clears each pending move-back; what could not be ended is told,
// with "Try now" while its host is still one of the application's, else
// "Forget".
export async function settlePending(records: readonly Pending[], d: SettleDeps, again = false): Promise<void> {
  const failed: Pending[] = [];
  const ended: Pending[] = [];
  for (const r of records) {
    if (d.moving(r.id)) continue;
    if (d.session(r.id)?.host === r.host) {
      await d.unmark(r.id, r.at, false).catch(() => undefined);
      continue;
    }
    try {
      await d.endMoved(r.host, r.id, r.at);
      ended.push(r);
    } catch {
      failed.push(r);
    }
  }
  if (!failed.length) {
    if (again && ended.length) d.notice(stoppedSentence(ended, d), {});
    return;
  }
  const hosts = d.hosts();
  if (hosts === null || failed.some((r) => hosts.some((h) => h.alias === r.host))) {
    d.notice(retrySentence(failed, d), { error: true, action: { label: "Try now", run: () => void settlePending(failed, d, true) } });
  } else {
    d.notice(goneSentence(failed, d), {
      error: true,
      action: {
        label: "Forget",
        run: () => {
          for (const r of failed) void d.unmark(r.id, r.at, true).catch(() => undefined);
        },
      },
    });
  }
}

// ------------------------------------------------------------------ moving everything

// What "Move everything" to `host` takes: every session on this computer
// that can move (helper shells come along with theirs; sessions of other
// agent programs and those on hosts stay), the Orchestrator conversations
// here with a conversation id and no live session, and the projects that
// do not run there yet or have no folder there.
export function everythingItems(
  sessions: readonly MoveSession[],
  projects: readonly MoveProject[],
  conversations: readonly MovableConversation[],
  host: string,
): MoveItem[] {
  const out: MoveItem[] = [];
  for (const s of sessions) if (!s.host && !isHelperShell(s) && !otherAgent(s)) out.push({ k: "session", id: s.id, name: s.name });
  for (const c of conversations)
    if (c.claudeId && !c.live && !c.host && !c.otherAgent) out.push({ k: "conv", conv: c.conv, name: c.name, claudeId: c.claudeId });
  for (const p of projects) if (p.runsOn !== host || !p.remoteRoot) out.push({ k: "project", root: p.root, name: p.name });
  return out;
}

export interface MoveReport {
  moved: string[];
  failed: Array<{ name: string; why: string }>;
  notStarted: Array<{ name: string; why: string }>;
}

// What a finished move tells the Orchestrator, group by group.
export function moveReport(groups: readonly Group[]): MoveReport {
  const r: MoveReport = { moved: [], failed: [], notStarted: [] };
  for (const g of groups) {
    const names = g.members.map((m) => m.name).filter(Boolean);
    const name = g.name ?? (names.length ? names.join(", ") : g.key);
    if (g.out === "moved") r.moved.push(name);
    else r.failed.push({ name, why: g.out === "skipped" ? "Skipped; it stays on this computer." : g.why || g.out || "not moved" });
    for (const [id, why] of Object.entries(g.notStarted)) r.notStarted.push({ name: g.members.find((m) => m.id === id)?.name ?? id, why });
  }
  return r;
}

// Waits while `busy` holds, looking `checks` times, `ms` apart; true when
// it stopped holding in that time.
export async function waitWhile(busy: () => boolean, checks: number, ms: number, sleep: (ms: number) => Promise<void>): Promise<boolean> {
  for (let i = 0; i < checks && busy(); i++) await sleep(ms);
  return !busy();
}
