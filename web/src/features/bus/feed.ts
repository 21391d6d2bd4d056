// The Messages feed: this computer's bus, the hosts' buses and direct
// messages merged, read from the start for the unread mark and for the
// views that read it (team chat, the log, the Orchestrator). The Messages
// view (view.ts) draws it and loads when it first opens.
import { counts, nav, navigate, requestRender } from "../../app/frame";
import { onBoot } from "../../app/registry";
import { live, persist, scheduler, ws } from "../../app/state";
import { rawErrorText } from "../../core/errors";
import { hasBridge } from "../../core/ipc";
import { pollOrLive } from "../../core/refresh";
import { showNotice, type Notice } from "../../ui/toast";
import { currentWorkers } from "../presence/view";
import { hostLabelOf, hosts as hostRegistry, linkedHosts, links as hostLinks, ondrelMissingOn, onHostForgotten } from "../sessions/hosts";
import { setWaitersOf } from "../sessions/lists";
import { closedConversationList, sessionState } from "../sessions/view";
import type { SessionRecord } from "../sessions/logic";
import { terminalState } from "../terminals/view";
import { agentView } from "../agent_view/view";
import { transcript } from "../conversation/commands";
import { loadCloud, projectStatus, sameAccount, setSessionAgents, store as taskStore } from "../tasks/store";
import { projects as taskProjects } from "../tasks/view";
import { busCloudSendSigned, busHostSnapshot, busSnapshot, directMessages, type DirectRecord, type TeamAnswer } from "./commands";
import {
  SHOWN_STEP,
  YOU,
  busItem,
  buildItems,
  linkedVaults,
  teamBadgeRecord,
  refusalText,
  teamTarget,
  type CloudState,
  transcriptReplies,
  directReceiver,
  hostFolders,
  hostNote,
  hostRoots,
  sessionReason,
  timeOf,
  type BusAgent,
  type BusMessage,
  type DirectMessage,
  type HostNote,
  type Item,
  type Recipient,
  type Target,
  type Turn,
} from "./logic";
import { waitersOf } from "./waiters";

interface HostEntry {
  agents: BusAgent[];
  messages: BusMessage[];
  error: string | null;
  note: HostNote | null;
}

export const state = {
  load: "loading" as "loading" | "ok" | "error",
  error: "",
  agents: [] as BusAgent[],
  messages: [] as BusMessage[],
  local: { agents: [] as BusAgent[], messages: [] as BusMessage[] },
  hosts: new Map<string, HostEntry>(),
  directs: [] as DirectRecord[],
  items: [] as Item[],
  since: 0,
  seen: new Set<string>(),
  conv: "all",
  search: "",
  shown: SHOWN_STEP,
  targets: new Map<string, Target>(),
  drafts: new Map<string, string>(),
  // The note under the composer: "partial" when the message went to some of
  // its sessions and not the rest, "choose" when it waits for a To.
  errors: new Map<string, { text: string; kind?: "partial" | "choose" }>(),
  sending: false,
  chooser: false,
  newMenu: false,
  announced: new Set<string>(),
  // Sessions the person wrote to: their transcripts give the replies.
  wrote: new Map<string, { stamp: string | undefined; turns: Turn[] }>(),
  // Team conversations: the kind each sends as, and the person's own posts.
  category: new Map<string, "question" | "progress">(),
  sendAs: false,
  unfolded: new Set<string>(),
  // Echoes of team posts by first message id: the person's own, and the
  // Orchestrator's (by "orchestrator"), which are not shown as items.
  echo: new Map<
    string,
    { cloud: CloudState | null; text: string; conv: string; at: number; category: string; by: "person" | "orchestrator" }
  >(),
};

// The JSON text of the direct messages last received, and of those the
// feed was last built from: a list is drawn again only when it differs
// from the one last drawn.
let directsJson = "[]";
let drawnDirectsJson = "[]";

// The Messages view's draw once it is loaded; it draws only while shown.
let drawView: (force?: boolean) => void = () => undefined;
export function setDrawView(draw: (force?: boolean) => void): void {
  drawView = draw;
}

let hostPassAt = 0;
let hostPassBusy = false;

// ------------------------------------------------------------------ sessions

interface SessionRec {
  id: string;
  name: string;
  kind?: string;
  cwd?: string;
  host?: string;
  // A host session's folder there, when it differs from its folder here.
  rcwd?: string;
  queen?: boolean;
  claudeSessionId?: string;
  // Driven over ACP: its conversation is its agent's, not a Claude Code
  // transcript.
  acp?: boolean;
}

export function sessions(): SessionRec[] {
  return ws.state.sessions as unknown as SessionRec[];
}

export function sessionById(id: string): SessionRec | null {
  return sessions().find((s) => s.id === id || s.claudeSessionId === id) ?? null;
}

// A folder's project name, else the folder's own name.
export function projectLabel(cwd: string): string {
  return projectOf(cwd)?.name ?? (cwd.replace(/\/+$/, "").split("/").pop() || cwd);
}

export function projectOf(cwd: string): { root: string; name: string } | null {
  const ps = (ws.state.projects as Array<{ root?: string; name?: string }>).filter((p) => typeof p.root === "string");
  const hit = ps
    .filter((p) => cwd === p.root || cwd.startsWith(`${p.root!.replace(/\/+$/, "")}/`))
    .sort((a, b) => b.root!.length - a.root!.length)[0];
  return hit ? { root: hit.root!, name: hit.name ?? hit.root! } : null;
}

// The session waits for the person: an approval or an answer.
export function waiting(key: string): boolean {
  const st = agentView(key)?.state;
  return st === "permission" || st === "input";
}

export function roleOf(key: string): string | null {
  const role = (sessionById(key) as { role?: unknown } | null)?.role;
  return typeof role === "string" && role ? role : null;
}

// The agent ids that registered on the bus (here or on a host) from the session.
export function agentsOfSession(id: string): string[] {
  return state.agents
    .filter((a) => a.session === id || a.app_session === id)
    .map((a) => a.agent_id)
    .filter((a): a is string => typeof a === "string" && a !== "");
}

function recipientOf(s: SessionRec, st: string | null): Recipient {
  const agent = state.agents.find((a) => a.alive && (a.session === s.id || a.app_session === s.id));
  const folder = ws.state.assign[s.id] ?? null;
  return {
    key: s.id,
    name: s.name,
    label: s.name,
    agentId: typeof agent?.agent_id === "string" ? agent.agent_id : null,
    host: s.host ?? "",
    folder,
    project: projectOf(s.cwd ?? "")?.root ?? null,
    // On a host, the session's folder there.
    root: (s.host ? (s.rcwd ?? s.cwd) : s.cwd) ?? "",
    running: st !== null,
    ended: st === "ended",
    reason: sessionReason(s.name, { running: st !== null, ended: st === "ended", waiting: waiting(s.id) }),
  };
}

// A session's state, in a terminal or in its pane.
export function stateOf(s: SessionRec): string | null {
  return sessionState(s as unknown as SessionRecord);
}

// Every session that can be written to, running in a terminal or in its pane.
export function recipients(): Recipient[] {
  return sessions()
    .filter((s) => !s.queen && s.kind !== "shell")
    .map((s) => recipientOf(s, stateOf(s)));
}

// Every session as a member of a pair, the Orchestrator too, with its role.
export function pairMembers(): Array<Recipient & { role: string | null }> {
  return sessions().map((s) => ({ ...recipientOf(s, stateOf(s)), role: roleOf(s.id) }));
}

// ------------------------------------------------------------------ items

// A session that is starting or running, in a terminal or in its pane.
export function isLive(s: SessionRec): boolean {
  const st = stateOf(s);
  return st === "running" || st === "starting";
}

// The running session of that name, whose messages link to it.
function liveSessionNamed(name: string): string | null {
  return sessions().find((x) => x.name === name && isLive(x))?.id ?? null;
}

function directItems(): DirectMessage[] {
  const known = sessions().map((s) => ({ claudeSessionId: s.claudeSessionId, name: s.name, live: isLive(s) }));
  const recent = closedConversationList();
  return state.directs.map((d) => ({
    id: d.id,
    from: d.from_name,
    fromSession: liveSessionNamed(d.from_name),
    to: directReceiver(d.to_session, known, ws.state.names, recent, projectLabel),
    text: d.message,
    t: timeOf(d.timestamp),
  }));
}

function sameAcc(account: string): boolean {
  const mine = taskStore.computer.status?.account;
  return typeof mine !== "string" || !mine || sameAccount(mine, account);
}

export function vaults() {
  return linkedVaults(taskProjects(), projectStatus, sameAcc);
}

export function rebuild(): void {
  const ctx = { agents: state.agents, session: (id: string) => sessionById(id), workers: currentWorkers() };
  const bus = state.messages.map((m) => busItem(m, ctx));
  const replies: Item[] = [];
  for (const [key, w] of state.wrote) {
    const name = sessionById(key)?.name;
    if (name) replies.push(...transcriptReplies(name, w.turns, [...bus, ...replies], key));
  }
  const linked = new Set(
    vaults()
      .filter((v) => !v.foreign)
      .map((v) => `cloud:${v.address}`),
  );
  const team = (i: Item) => !i.conv.startsWith("cloud:") || linked.has(i.conv);
  const ids = new Set(bus.map((i) => i.id));
  // The person's own team posts that the bus does not carry yet.
  const echoes: Item[] = [...state.echo]
    .filter(([id, e]) => e.by === "person" && !ids.has(id))
    .map(([id, e]) => ({
      id,
      kind: "bus",
      from: YOU,
      to: null,
      fromSession: null,
      readers: [],
      category: e.category,
      text: e.text,
      t: e.at,
      conv: e.conv,
      remote: null,
      machine: null,
      task: null,
    }));
  state.items = buildItems(bus.filter(team), directItems(), [...replies, ...echoes.filter(team)]);
  drawnDirectsJson = directsJson;
  for (const i of state.items) if (i.from === YOU) state.seen.add(i.id);
  for (const fn of feedListeners) fn();
}

const feedListeners: Array<() => void> = [];

// Called after every rebuild of the merged feed.
export function onFeedChange(fn: () => void): void {
  feedListeners.push(fn);
}

// The vaults that projects here are shared with, for the team's views.
export function teamVaults() {
  return vaults();
}

function join(): void {
  state.agents = [...state.local.agents];
  state.messages = [...state.local.messages];
  for (const e of state.hosts.values()) {
    state.agents.push(...e.agents);
    state.messages.push(...e.messages);
  }
  if (state.hosts.size) state.messages.sort((a, b) => String(b.timestamp ?? "").localeCompare(String(a.timestamp ?? "")));
  rebuild();
}

function markRead(): void {
  const newest = state.items[0]?.t ?? 0;
  if (nav.view === "bus" && document.hasFocus() && newest > ws.state.lastRead) {
    ws.state.lastRead = newest;
    persist();
  }
}

// One local snapshot at a time: a call while one runs asks for one more
// after it (its answer may be older than what the caller just did), and
// waits for that.
let localRun: Promise<void> | null = null;
let localAgain = false;
export function refreshLocal(): Promise<void> {
  if (localRun) {
    localAgain = true;
    return localRun;
  }
  localRun = (async () => {
    try {
      do {
        localAgain = false;
        await snapshotOnce();
      } while (localAgain);
    } finally {
      localRun = null;
    }
  })();
  return localRun;
}

async function snapshotOnce(): Promise<void> {
  let answer;
  try {
    answer = await busSnapshot();
  } catch (err) {
    answer = { ok: false, error: rawErrorText(err) };
  }
  if (answer.ok !== true) {
    if (state.load !== "ok") {
      state.load = "error";
      state.error = answer.error || "Ondrel did not answer.";
      drawView();
    }
    return;
  }
  state.load = "ok";
  state.local = { agents: answer.agents ?? [], messages: answer.messages ?? [] };
  join();
  markRead();
  updateBadge();
  drawView();
  if (nav.view === "bus") void refreshReplies();
  if (nav.view === "bus") for (const p of taskProjects()) void loadCloud(p).catch(() => undefined);
}

// Direct messages between sessions, polled on their own; the last list
// received is kept, and a failed read keeps the previous one. A change is
// drawn at once: the sidebar keeps a name being typed, and open menus stay
// over a redraw.
async function refreshDirects(): Promise<void> {
  let list;
  try {
    list = await directMessages();
  } catch (err) {
    console.warn("directs", rawErrorText(err));
    return;
  }
  state.directs = list;
  directsJson = JSON.stringify(list);
  if (directsJson === drawnDirectsJson) return;
  rebuild();
  updateBadge();
  drawView();
  // The sidebar names who waits on each waiting session.
  requestRender();
}

// The live sessions that wrote to a session directly and got no bus
// message back from it since (to them or to everyone).
function waitersOfSession(r: { id: string; claudeSessionId?: string }): string[] {
  const live = sessions()
    .filter(isLive)
    .map((s) => ({ key: s.id, name: s.name }));
  const sent = state.messages.map((m) => ({
    fromSession: m.from_session ?? null,
    toSession: m.to_session ?? null,
    toEveryone: !m.to,
    t: timeOf(m.timestamp),
  }));
  return waitersOf({ key: r.id, claude: r.claudeSessionId ?? null }, state.directs, live, sent, Date.now());
}

// Reads again the transcripts of the sessions the person wrote to, one pass
// at a time, and redraws when one changed.
let repliesBusy = false;
async function refreshReplies(): Promise<void> {
  if (repliesBusy || !state.wrote.size) return;
  repliesBusy = true;
  let changed = false;
  try {
    for (const [key, w] of state.wrote) {
      const s = sessionById(key);
      if (!s?.claudeSessionId || !s.cwd || s.acp === true) continue;
      const host = s.host && s.host !== "local" ? s.host : undefined;
      const answer = await transcript({ cwd: (host && s.rcwd) || s.cwd, id: s.claudeSessionId, ...(host ? { host } : {}) }, w.stamp).catch(
        () => null,
      );
      if (!answer || "same" in answer) continue;
      w.stamp = answer.stamp;
      w.turns = answer.items;
      changed = true;
    }
  } finally {
    repliesBusy = false;
  }
  if (changed) {
    rebuild();
    drawView();
  }
}

// The error notice last shown for each host: it goes with its host.
const hostToasts = new Map<string, Notice>();
onHostForgotten((alias) => {
  hostToasts.get(alias)?.close();
  hostToasts.delete(alias);
  state.hosts.delete(alias);
});

// The hosts projects and sessions name, with their folders there.
function knownHosts(): Map<string, string[]> {
  return hostFolders(
    ws.state.projects as Array<Record<string, unknown>>,
    sessions().map((s) => {
      const st = terminalState(s.id);
      return { host: s.host, cwd: s.cwd, rcwd: s.rcwd, live: st !== null && st !== "ended" };
    }),
  );
}

async function refreshHosts(): Promise<void> {
  const folders = knownHosts();
  // A host stays known while a project or session names it, the registry
  // lists it or its link is asked for.
  const known = new Set([...folders.keys(), ...hostRegistry.map((h) => h.alias), ...hostLinks.keys()]);
  for (const h of [...state.hosts.keys()]) if (!known.has(h)) state.hosts.delete(h);
  // Every host whose link is up is asked, with the folders known there.
  const hosts = new Map(linkedHosts().map((h): [string, string[]] => [h, folders.get(h) ?? []]));
  if (hostPassBusy || !hosts.size || Date.now() - hostPassAt < 6000) return;
  hostPassBusy = true;
  hostPassAt = Date.now();
  try {
    await Promise.all(
      [...hosts].map(async ([host, folders]) => {
        let a;
        try {
          a = await busHostSnapshot(host, hostRoots(folders));
        } catch (err) {
          a = { ok: false, error: rawErrorText(err) };
        }
        const prev = state.hosts.get(host);
        const made = hostNote(host, hostLabelOf(host) || host, a);
        const note = made === undefined ? (prev?.note ?? null) : made;
        // Not told while the host's set-up already says Ondrel is not there
        // yet; told once that no longer explains it.
        const explained = note?.tone === "error" && ondrelMissingOn(host);
        if (note && !explained && !state.announced.has(note.key)) {
          if (state.announced.size >= 64) state.announced.clear();
          state.announced.add(note.key);
          console.warn(`bus on ${host}: ${note.title}:`, note.body);
          if (note.tone === "error") {
            const shown = showNotice(
              note.toast ?? `${note.title}.`,
              [
                {
                  label: "Open",
                  run: () => {
                    shown.close();
                    navigate("bus");
                  },
                },
              ],
              { error: true, ms: 12_000 },
            );
            hostToasts.set(host, shown);
          }
        }
        state.hosts.set(
          host,
          a.ok
            ? { agents: a.agents ?? [], messages: a.messages ?? [], error: null, note }
            : { agents: prev?.agents ?? [], messages: prev?.messages ?? [], error: a.error ?? "", note },
        );
      }),
    );
    join();
    updateBadge();
    drawView();
  } finally {
    hostPassBusy = false;
  }
}

// The person's question or progress note to a team channel, signed here;
// the Messages view and the Chat view send through it. A success keeps the
// echo of the post for its delivery badge and reads the bus again.
export async function sendTeamMessage(
  conv: string,
  text: string,
  category: "question" | "progress",
): Promise<{ ok: true; answer: TeamAnswer } | { ok: false; error: string; answer: TeamAnswer; rejected?: unknown }> {
  const t = teamTarget(conv, vaults());
  if (!("vault" in t)) return { ok: false, error: "No project here is linked to this vault.", answer: { ok: false } };
  let a: TeamAnswer;
  // A rejected call is a failed answer with the rejection's own text; the
  // rejection itself goes back too, for callers that word it their way.
  let rejected: { e: unknown } | null = null;
  try {
    a = await busCloudSendSigned({
      address: t.vault.address,
      message: text,
      category,
      projectRoot: t.vault.folder,
      thread: null,
      host: t.vault.host,
    });
  } catch (err) {
    a = { ok: false, error: rawErrorText(err) };
    rejected = { e: err };
  }
  if (a.ok !== true) return { ok: false, error: refusalText(a), answer: a, ...(rejected ? { rejected: rejected.e } : {}) };
  keepTeamEcho(a, text, conv, category, "person");
  return { ok: true, answer: a };
}

// After a team post was taken: its echo is kept under its first id (else
// "you:" and a random UUID), the view drawn again and the bus read again.
// Gives the echo's cloud state.
function keepTeamEcho(a: TeamAnswer, text: string, conv: string, category: string, by: "person" | "orchestrator"): CloudState | null {
  const id = a.ids?.[0] || `you:${crypto.randomUUID()}`;
  const cloud = a.cloud && typeof a.cloud.state === "string" ? { state: a.cloud.state, reason: a.cloud.reason ?? null } : null;
  state.echo.set(id, { cloud, text, conv, at: Date.now(), category, by });
  // The person's waiting message changes its badge at two minutes.
  if (by === "person" && cloud?.state === "queued" && cloud.reason === "awaiting_cloud") setTimeout(() => drawView(true), 2 * 60_000 + 50);
  rebuild();
  drawView(true);
  void refreshLocal();
  return cloud;
}

export function updateBadge(): void {
  const unread = state.items.some((i) => i.to === YOU && i.from !== YOU && i.t > ws.state.lastRead && !state.seen.has(i.id));
  document.documentElement.dataset.busUnread = unread ? "1" : "0";
  if (counts.unreadMessages !== unread) {
    counts.unreadMessages = unread;
    requestRender();
  }
}

export function installBus(): void {
  setWaitersOf(waitersOfSession);
  setSessionAgents(agentsOfSession);
  onBoot("jobs", () => {
    if (!hasBridge()) return;
    // While the window is hidden, at most every 30 s.
    pollOrLive(scheduler, live, "bus", refreshLocal, 2000, 30_000, ["message", "agents_changed"], { hidden: 30_000 });
    scheduler.every("host-bus", 3000, refreshHosts, { hidden: 30_000 });
    scheduler.every("directs", 4000, refreshDirects, { hidden: 30_000, first: 0 });
  });
  document.addEventListener("ondrel-view-entered", () => undefined);
}

// The latest local bus registry; null until a local snapshot has succeeded
// (a failed read later keeps the last one).
export function localRegistry(): BusAgent[] | null {
  return state.load === "ok" ? state.local.agents : null;
}

// The agents held for a host (those of its last good snapshot), empty when
// none came back yet.
export function hostAgents(host: string): BusAgent[] {
  return state.hosts.get(host)?.agents ?? [];
}

interface HostBus {
  host: string;
  up: boolean;
  snap: { clean: boolean; agents: BusAgent[] } | null;
}

// Each known host with whether its link is up and its latest snapshot
// (clean when it came back with no error and no problem noted); a host
// that is up but has not answered yet has none.
export function hostBuses(): HostBus[] {
  const up = new Set(linkedHosts());
  const out = [...state.hosts].map(([host, h]): HostBus => ({
    host,
    up: up.has(host),
    snap: { clean: h.error === null && !h.note, agents: h.agents },
  }));
  for (const host of up) if (!state.hosts.has(host)) out.push({ host, up: true, snap: null });
  return out;
}

// After one of the Orchestrator's team posts was taken: its echo is kept,
// and the bus read again so her message shows without waiting for a poll.
export function teamPostMade(a: TeamAnswer, text: string, address: string, category: string): CloudState | null {
  return keepTeamEcho(a, text, `cloud:${address}`, category, "orchestrator");
}

// The delivery record of the person's own team message, for other views of
// the team's messages.
export function teamPostRecord(i: Pick<Item, "id" | "from" | "conv">): { cloud: CloudState | null; at: number } | undefined {
  return teamBadgeRecord<{ cloud: CloudState | null; at: number }>(i, state.echo);
}

// The merged feed (this computer's bus, the hosts' buses, direct messages),
// newest first with fan-outs grouped, as the Messages view shows it.
export function messageFeed(): readonly Item[] {
  return state.items;
}
