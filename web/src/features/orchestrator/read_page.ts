// The reading tools' view of the page: the session table with each
// session's state, folders, projects and touched files, the Messages view's
// feed, agents on other machines and the token account, gathered fresh on
// every call. Conflicts come from sessions' tasks, changed files and what
// they said on the bus.
import { appInfo, selectSession } from "../../app/frame";
import { waitingSessions } from "../../app/registry";
import { ws } from "../../app/state";
import { showToast } from "../../ui/toast";
import { refreshTokens } from "../access/account-view";
import { overviewTokens, sessionTokensText } from "../access/tokens-logic";
import { limitReportLine } from "../agent_view/limits";
import { agentLimit, agentView } from "../agent_view/view";
import { messageFeed, state as busState } from "../bus/feed";
import { YOU } from "../bus/logic";
import { toolStepText } from "../agent_view/logic";
import { terminalOpenedAt, terminalParked, terminalSince, terminalState } from "../terminals/view";
import { type AuthorityState, findAgent, folderScope, projScope, sessionProject } from "./authority";
import * as commands from "./commands";
import { placeOf } from "../knowledge";
import { loadRoles } from "./page_ports";
import { type PointAt, sessionShown } from "./pointer_memory";
import {
  type ConflictInput,
  type ConflictSession,
  type TouchedFile,
  boardClaims,
  busConflictMessages,
  detectConflicts,
  sessionTask,
  touchedLabel,
} from "./conflicts";
import type { SessionRecord } from "../sessions/logic";
import { normaliseWorkspace } from "../tasks/logic";
import { closedConversationList, finishedUnseen, sessionState } from "../sessions/view";
import { loadCloudForTool, store } from "../tasks/store";
import { projects as taskProjects } from "../tasks/view";
import { currentWorkers } from "../presence/view";
import {
  type MessageRow,
  feedRows,
  hostRows,
  type HostsRegistry,
  recentlyClosed,
  remoteAgents,
  type OverviewData,
  type OverviewSession,
  type ReadAdapter,
  type SessionFactsRecord,
  durationText,
  fileOverlaps,
  sessionRole,
} from "./read_tools";
import { headlineCut } from "../../core/text";
import { sessionShortName } from "../lookup/names";
import { conversations, queenSessions } from "./queen_store";

type Obj = Record<string, unknown>;

const str = (v: unknown) => (typeof v === "string" ? v : "");

export const STATE_LABELS: Record<string, string> = {
  starting: "Starting",
  working: "Working",
  permission: "Needs approval",
  input: "Needs your answer",
  done: "Done",
  idle: "Ready",
  error: "Error",
  limited: "Limited",
  exited: "Ended",
  shell: "Shell",
};

// When each session entered the state it is in, for a session neither its
// agent nor its terminal can tell: when the tools first saw that state.
const seen = new Map<string, { code: string; since: number }>();

export function stateCode(s: Obj): string {
  const id = str(s.id);
  if (s.kind !== "agent") return "shell";
  // A chat or ACP session runs in its pane.
  const term = sessionState(s as unknown as SessionRecord);
  const v = agentView(id);
  if (term === "ended") {
    // Parked while it rested, it is as its agent last said; a start that
    // failed is an error, with the sentence its terminal showed.
    if (terminalParked(id)) return v?.state ?? "idle";
    return v?.state === "error" ? "error" : "exited";
  }
  if (v?.state) return v.state;
  return term === "running" ? "idle" : "starting";
}

// The label of a session's state now, as the reading tools give it.
export function stateLabelOf(id: string): string {
  const s = ws.state.sessions.find((x) => x.id === id);
  const code = s ? stateCode(s) : "exited";
  return STATE_LABELS[code] ?? code;
}

// Since when it is in its state: a working session since its turn began,
// else as its agent's events tell it; a state its terminal gives since that
// terminal came to it (a shell since it was opened).
function sinceOf(id: string, code: string, now: number): number {
  const v = agentView(id);
  if (v && v.state === code) {
    if (code === "working" && v.turnStart > 0) return v.turnStart;
    if (v.since > 0) return v.since;
  }
  const term = code === "shell" ? terminalOpenedAt(id) : terminalSince(id);
  if (term > 0) return term;
  const held = seen.get(id);
  if (held && held.code === code) return held.since;
  seen.set(id, { code, since: now });
  return now;
}

const homeShort = (p: string, home: string) => (home && (p === home || p.startsWith(`${home}/`)) ? `~${p.slice(home.length)}` : p);

// Parked sessions a host still reports running, asked at most once a
// minute per host while the set of parked sessions stays the same.
const parkedSeen = new Map<string, { ids: string; at: number; count: number | null }>();

async function parkedOn(alias: string, ids: string[]): Promise<number | null> {
  if (!ids.length) return 0;
  const key = [...ids].sort().join(",");
  const kept = parkedSeen.get(alias);
  if (kept && kept.ids === key && Date.now() - kept.at < 60_000) return kept.count;
  const live = await commands.remoteLiveSessions(alias, ids).then(
    (r) => (Array.isArray(r) ? r.length : null),
    () => null,
  );
  parkedSeen.set(alias, { ids: key, at: Date.now(), count: live });
  return live;
}

async function hostsNow(list: Obj[], runningHere: number): Promise<Obj[]> {
  const reg: HostsRegistry | null = await commands.hostsRegistry().then(
    (a) => a.registry ?? null,
    () => null,
  );
  const counts = new Map<string, { running: number; parked: number | null }>();
  for (const h of reg?.hosts ?? []) {
    if (typeof h.alias !== "string" || !h.alias) continue;
    const mine = list.filter((s) => s.kind === "agent" && str(s.host) === h.alias);
    const up = (s: Obj) => ["running", "starting"].includes(terminalState(str(s.id)) ?? "");
    counts.set(h.alias, {
      running: mine.filter(up).length,
      parked: await parkedOn(
        h.alias,
        mine.filter((s) => terminalParked(str(s.id))).map((s) => str(s.id)),
      ),
    });
  }
  return hostRows(reg, runningHere, (alias) => counts.get(alias) ?? { running: 0, parked: 0 });
}

export function makeReadAdapter(authority: () => AuthorityState, pointAt: PointAt): ReadAdapter {
  const find = (name: string): Obj | null => {
    const found = findAgent(authority(), name, false);
    return found ? (ws.state.sessions.find((s) => s.id === found.id) ?? null) : null;
  };
  return {
    overview: () => overview(authority),
    session: (name) => {
      const s = find(name);
      return s ? { queen: s.queen === true, read: () => readSession(s) } : null;
    },
    sessionName: (name) => {
      const s = find(name);
      return s ? str(s.name) : null;
    },
    messages: (filter?: string): MessageRow[] => feedRows(messageFeed(), filter),
    offer: (name) => {
      const s = find(name);
      return s ? offerSession(s, pointAt) : null;
    },
    // A folder of a project on a host is asked about there.
    placeOf,
    get home() {
      return home();
    },
    cloudStatus: async (args) => {
      const got = await commands.cloudStatus(args);
      if (!got) throw new Error("cloud_status is not available in this build of the app.");
      const v = got.value;
      return v && typeof v === "object" && !Array.isArray(v) ? normaliseWorkspace(v as Record<string, unknown>) : v;
    },
  };
}

const home = () => appInfo.home ?? "";
const workers = () => ws.state.sessions.filter((s) => s.queen !== true);

function folderOf(s: Obj): Obj | undefined {
  const fid = (str(s.claudeSessionId) && ws.state.assign[str(s.claudeSessionId)]) || ws.state.assign[str(s.id)];
  return fid ? ws.state.folders.find((f) => f.id === fid) : undefined;
}

function projectName(a: AuthorityState, s: Obj): string | undefined {
  const root = sessionProject(a, { id: str(s.id), name: str(s.name), cwd: str(s.cwd) });
  return root ? a.projects.find((p) => p.root === root)?.name : undefined;
}

// The conversation id under which a session's Claude Code transcript is
// read; an agent over ACP keeps its conversation elsewhere.
const transcriptId = (s: Obj): string => (s.acp === true ? "" : str(s.claudeSessionId));

// The files each session touched, by session key.
async function touched(list: Obj[]): Promise<Map<string, TouchedFile[]>> {
  const asked = list.filter((s) => transcriptId(s) && str(s.cwd));
  const ask = asked.map((s) => [str(s.id), str(s.cwd), transcriptId(s)] as [string, string, string]);
  const out = new Map<string, TouchedFile[]>();
  if (!ask.length) return out;
  // A session on a host is read there.
  const hosts: Record<string, string> = {};
  for (const s of asked) if (str(s.host)) hosts[str(s.id)] = str(s.host);
  const got = await commands.touchedFiles(ask, hosts).catch(() => []);
  for (const [key, files] of got)
    out.set(
      key,
      files.map((f) => ({ path: f.path, t: Date.parse(f.ts) || 0 })),
    );
  return out;
}

// The roles' display names by id, read again for each answer: a row names
// its session's role as the person sees it.
let roleNames = new Map<string, string>();

async function readRoleNames(): Promise<void> {
  roleNames = new Map((await loadRoles().catch(() => [])).map((r) => [r.id, r.name]));
}

function facts(s: Obj, now: number, files: string[], overlaps: SessionFactsRecord["overlaps"]): SessionFactsRecord & { said: string } {
  const id = str(s.id);
  const code = stateCode(s);
  const v = agentView(id);
  const since = sinceOf(id, code, now);
  const detailed = ["permission", "input", "error", "limited"].includes(code);
  const limit = agentLimit(id);
  return {
    key: id,
    name: str(s.name) || id,
    role: sessionRole(roleNames.get(str(s.role)) ?? str(s.role), id, busState.agents),
    where: "this app",
    host: str(s.host) || "this computer",
    folder: str(folderOf(s)?.name) || null,
    project: homeShort(str(s.cwd), home()),
    cwd: str(s.cwd),
    state: STATE_LABELS[code] ?? code,
    for: durationText(now - since),
    // The agent view's placeholder before the first tool reads "Working…".
    doing: code === "working" ? (v?.doing && v.doing !== "Working…" ? v.doing : "Working") : null,
    asking: code === "limited" && limit ? limitReportLine(limit, now) : detailed ? v?.detail || null : null,
    last_reply: headlineCut(v?.said ?? "", 400) || null,
    files_changed_lately: files.slice(0, 8),
    overlaps,
    said: v?.said ?? "",
  };
}

// What the overview reads of the live sessions' files: each one's touched
// files, and the same with paths as the person reads them.
interface Touched {
  now: number;
  live: Obj[];
  files: Map<string, TouchedFile[]>;
  labelled: Map<string, TouchedFile[]>;
}

// The claims on the shared task boards of the live sessions' projects, as
// the Tasks page last read them (read now when it has not yet).
async function boardsOf(a: AuthorityState, live: Obj[]): Promise<Pick<ConflictInput, "claims" | "titles">> {
  const held = live.map((s) => ({ key: str(s.id), conv: str(s.claudeSessionId) || null }));
  const out: Pick<ConflictInput, "claims" | "titles"> = { claims: [], titles: {} };
  const roots = new Set(live.map((s) => sessionProject(a, { id: str(s.id), name: str(s.name), cwd: str(s.cwd) })).filter(Boolean));
  for (const p of taskProjects().filter((x) => roots.has(x.root))) {
    await loadCloudForTool(p);
    const list = store.cloud.get(p.root)?.list;
    if (!list?.ok) continue;
    const name = a.projects.find((x) => x.root === p.root)?.name ?? p.name;
    const board = boardClaims(name, list.tasks, held, Date.now(), busState.agents);
    out.claims.push(...board.claims);
    out.titles[name] = board.titles;
  }
  return out;
}

function conflictsNow(a: AuthorityState, w: Touched, boards: Pick<ConflictInput, "claims" | "titles">) {
  const { now, live, files, labelled } = w;
  const sessions: ConflictSession[] = live.map((s) => {
    const own = files.get(str(s.id)) ?? [];
    const task = sessionTask(s.task, str(s.name));
    const project = projectName(a, s);
    return {
      key: str(s.id),
      name: str(s.name) || str(s.id),
      // Review roles are told by the name the person gave the role.
      role: roleNames.get(str(s.role)) ?? (str(s.role) || null),
      conv: str(s.claudeSessionId) || null,
      ...(task !== undefined ? { task } : {}),
      ...(project ? { project } : {}),
      ...(own.length ? { since: Math.min(...own.map((f) => f.t)) } : {}),
    };
  });
  return detectConflicts({
    now,
    sessions,
    files: Object.fromEntries(labelled),
    claims: boards.claims,
    messages: busConflictMessages(
      busState.messages,
      busState.agents,
      live.map((s) => ({ id: str(s.id), conv: str(s.claudeSessionId) || null })),
    ),
    titles: boards.titles,
  });
}

function overlapsOf(s: Obj, live: Obj[], files: Map<string, TouchedFile[]>, now: number): SessionFactsRecord["overlaps"] {
  const facts = (o: Obj) => ({ id: str(o.id), name: str(o.name), conv: str(o.claudeSessionId) });
  return fileOverlaps(facts(s), live.map(facts), files, now, home());
}

// The agent conversation ids that belong to a Rovur conversation: those of
// her sessions and the earlier ones each conversation keeps.
function rovurConversationIds(): Set<string> {
  const ids = [
    ...queenSessions().map((s) => str(s.claudeSessionId)),
    ...conversations().flatMap((c) => {
      const earlier = (c as unknown as Obj).episodes;
      return Array.isArray(earlier) ? earlier.map(str) : [];
    }),
  ];
  return new Set(ids.filter(Boolean).map((id) => id.toLowerCase()));
}

// A session's row: its facts, its files and the live sessions that changed
// the same files lately.
function overviewRow(s: Obj, w: Touched, account: Awaited<ReturnType<typeof refreshTokens>> | null): OverviewSession {
  const { now, live, files } = w;
  const id = str(s.id);
  const own = (files.get(id) ?? []).map((f) => homeShort(f.path, home()));
  const { said, ...rest } = facts(s, now, own, overlapsOf(s, live, files, now));
  const tokens = sessionTokensText(account, id);
  return { ...rest, said, files: own, ...(tokens !== undefined ? { tokens } : {}) };
}

function folderRows(a: AuthorityState, list: Obj[]) {
  return ws.state.folders.map((f) => {
    const rec = {
      id: str(f.id),
      name: str(f.name),
      ...(f.project ? { project: str(f.project) } : {}),
      ...(f.level ? { level: str(f.level) } : {}),
    };
    const project = rec.project ? (a.projects.find((p) => p.root === rec.project)?.name ?? null) : null;
    const members = list.filter(
      (s) =>
        folderOf(s)?.id === rec.id &&
        (sessionProject(a, { id: str(s.id), name: str(s.name), cwd: str(s.cwd) }) ?? "") === (rec.project ?? ""),
    );
    return { name: rec.name, project, authority: folderScope(a, rec).level, sessions: members.map((s) => str(s.name)) };
  });
}

function projectRows(a: AuthorityState) {
  return a.projects.map((p) => {
    const raw = ws.state.projects.find((x) => str(x.root) === p.root);
    const prio = raw?.prio === 1 || raw?.prio === 3 ? raw.prio : 2;
    return { name: p.name, root: p.root, authority: projScope(a, p.root).level, priority: prio };
  });
}

async function overview(authority: () => AuthorityState): Promise<OverviewData> {
  const account = await refreshTokens().catch(() => null);
  await readRoleNames();
  const now = Date.now();
  const a = authority();
  const list = workers();
  const files = await touched(list);
  const live = list.filter((s) => stateCode(s) !== "exited");
  const labelled = new Map<string, TouchedFile[]>();
  for (const s of live)
    labelled.set(
      str(s.id),
      (files.get(str(s.id)) ?? []).map((f) => ({ path: touchedLabel(f.path, str(s.cwd), projectName(a, s), home()), t: f.t })),
    );
  const w: Touched = { now, live, files, labelled };
  const conflicts = conflictsNow(a, w, await boardsOf(a, live));
  const rows = list.map((s) => overviewRow(s, w, account));
  // The needs-you list's order: what waits for an approval or an answer,
  // then what stopped, each by how urgent it is.
  const rowNames = new Map(rows.map((r) => [r.key, r.name]));
  const needYou = waitingSessions().flatMap((w) => (rowNames.has(w.id) ? [rowNames.get(w.id)!] : []));
  const running = list.filter(
    (s) => s.kind === "agent" && !str(s.host) && ["running", "starting"].includes(terminalState(str(s.id)) ?? ""),
  ).length;
  const appLevel = projScope(a, null).level;
  const tokenTexts = overviewTokens(account);
  return {
    now: new Date(now).toISOString(),
    counts: {
      sessions: rows.length,
      working: rows.filter((r) => r.state === "Working").length,
      need_you: needYou.length,
      done_unseen: rows.filter((r) => r.state === "Done" && finishedUnseen(r.key)).length,
      unread_messages: messageFeed().filter((i) => i.t > (ws.state.lastRead ?? 0) && i.from !== YOU).length,
    },
    need_you: needYou,
    conflicts,
    sessions: rows,
    hosts: await hostsNow(list, running),
    remote: {
      note: "Agents on other machines, seen through your team's Ondrel in the last 24 hours. Read only: you cannot open or steer them; their bus messages appear in cloud_messages under the same role (or under the agent's name). Machine names are not reported yet; group by address (the vault bus).",
      ...remoteAgents(currentWorkers(), now),
    },
    folders: folderRows(a, list),
    projects: projectRows(a),
    authority: {
      outside_folders: `the project's own level, else the cloud's (now ${appLevel}); see cloud_projects`,
      observe: "read only; organizing and acting both need the person's approval",
      organise: "organize folders and names freely; acting needs approval",
      execute: "also start, message and restart sessions in this folder without asking; closing still needs approval",
    },
    recently_closed: recentlyClosed(
      closedConversationList().filter((c) => !rovurConversationIds().has(c.id.toLowerCase())),
      home(),
      (id) => str(folderOf({ claudeSessionId: id })?.name) || null,
    ),
    queens: ((ws.state.queenConvs ?? []) as Obj[])
      .filter((c) => !c.archived)
      .map((c) => ({
        conv: str(c.id),
        conversation: str(c.title),
        context_tokens: null,
        wakes_today: null,
        tick_wakes_today: null,
        tokens_today: null,
      })),
    ...(tokenTexts ? { tokens: tokenTexts } : {}),
  };
}

// A session's transcript as the reading tool returns it.
async function readSession(s: Obj) {
  const id = transcriptId(s);
  // A session on a host is read in its folder there.
  const cwd = str(s.host) ? str(s.rcwd) || str(s.cwd) : str(s.cwd);
  const t = id && cwd ? await commands.transcript(cwd, id, str(s.host) || undefined).catch(() => null) : null;
  await readRoleNames();
  const now = Date.now();
  const list = workers();
  const live = list.filter((o) => stateCode(o) !== "exited");
  const files = await touched(live.includes(s) ? live : [...live, s]);
  const { said: _said, ...f } = facts(s, now, [], overlapsOf(s, live, files, now));
  return {
    facts: f,
    model: t?.model ?? null,
    context_tokens: t ? t.context_tokens : null,
    truncated: t?.truncated ?? false,
    items: (t?.items ?? []).map((i) => ({
      kind: i.kind,
      at: i.ts,
      ...(i.kind === "work" ? { steps: i.tools.map(([name, arg]) => toolStepText(name, arg ?? "")) } : { text: i.text }),
      ...(i.from ? { from: i.from } : {}),
    })),
  };
}

// Points the person at a session: a toast unless it is shown, and a note
// for when the window gets the focus back.
function offerSession(s: Obj, pointAt: PointAt): string {
  const id = str(s.id);
  const short = sessionShortName(str(s.name) || id);
  const open = { label: "Open", run: () => selectSession(id) };
  if (!sessionShown(id)) showToast(`The Orchestrator points you at ${short}.`, open);
  if (!document.hasFocus()) pointAt.memory = { key: id, at: Date.now() };
  return str(s.name) || id;
}
