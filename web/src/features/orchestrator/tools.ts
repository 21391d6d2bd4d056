// The tools that start sessions and put messages into them, over a port to
// the page's session table so they run without a page in tests. Every
// start and message passes through the orchestrator log.
import type { SpawnExtras } from "../../core/commands";
import { errorCode } from "../../core/errors";
import { headlineCut } from "../../core/text";
import { writesInRepo } from "../sessions/own_worktree_logic";
import { type AuthorityState, findAgent, findRecent } from "./authority";
import { BudgetRefusal, type LogContext, type OrchestratorLog, type StartGate, type StartQueue, queuedStart } from "./budget";
import type { CallContext, ToolFn } from "./executor";
import { type Sender, frameMessage } from "./framing";
import { isAbsolutePath } from "../lookup/places";
import {
  answerText,
  consentWords,
  questionsList,
  readCardAnswers,
  type CardAnswer,
  type CardQuestion,
  type ConsentWords,
} from "./card_answers";
import { type AgentFacts, agentStartRefusal, pickAgent, shellRefusal } from "./agent_choice";
import { OLD_ROLE_IDS } from "./roles_tool";

export interface RoleInfo {
  id: string;
  name: string;
  model?: string;
  deny?: string[];
  profile?: { write?: string[] } | null;
  // The agent the role starts on, when it names one.
  agent?: string;
  permission?: string;
  allow?: string[];
  needs_shell?: boolean;
  // The role may use the cloud's tools (start helpers of its own).
  cloud?: boolean;
  // Where its models come from: "ondrel" for Ondrel's models.
  source?: string;
}

export interface LiveSession {
  id: string;
  name: string;
  cwd: string;
  role?: string;
  queen?: boolean;
  conv?: string;
  ward?: boolean;
  wardOf?: string;
  spawnedBy?: string;
  branch?: string;
  alive: boolean;
  // Its program is still starting.
  starting?: boolean;
  parked?: boolean;
  // Placed on this computer's pool.
  onMac?: boolean;
  // The agent's own state: "permission" while it waits for an approval,
  // "input" while it waits for the person's answer.
  state?: string;
  // The card the session waits on: its questions, or an approval. `id`
  // tells one card from another that asks the same again.
  q?: { kind: "ask"; questions: CardQuestion[]; id?: string } | { kind: "perm" };
}

export interface SessionPort {
  authority(): AuthorityState;
  // A start given a task becomes a start on that task in its project.
  onTask?(args: Record<string, unknown>, ctx: CallContext): Promise<unknown>;
  // The agent programs a start may run on, and a project's default one;
  // without them every start runs on Claude Code.
  agents?(): Promise<AgentFacts>;
  projectAgent?(cwd: string): string | null;
  sessions(): LiveSession[];
  roles(): Promise<RoleInfo[]>;
  folderExists(path: string): Promise<boolean>;
  // Where the start runs (the pool folder on this computer when placed
  // there, with a held slot to release; or a host with the folder there);
  // throws the placement's refusal.
  place?(id: string, cwd: string, host: string): Promise<Placed>;
  // Whether the role registry enforces role rights (only then does a
  // writing role get a worktree of its own).
  enforcesRights?(): Promise<boolean>;
  // Makes (or grants again) the worker's worktree of `cwd` (on the host,
  // when given) on `branch` with the session as its holder; its folder and
  // whether this grant made it, or the refusal thrown.
  worktree?(cwd: string, branch: string, id: string, name: string, host?: string): Promise<{ path: string; created: boolean }>;
  // Lets the session's hold on its worktree go; with `drop`, the worktree
  // and its branch go too while nothing was done in them. True when they
  // were removed.
  releaseWorktree?(path: string, id: string, drop: boolean, host?: string): Promise<boolean>;
  // Tells the person of a worktree grant that was refused (its holder may
  // be one they can clear).
  worktreeRefused?(refusal: unknown, host?: string): void;
  // Registers and starts the session: true once its program runs, false
  // when it was not taken; a refused start throws the refusal (the session
  // is then gone from the list). `poolChecked`: its place on this
  // computer's pool was checked and its slot is held, so its launch does
  // not ask the pool again.
  add(record: Record<string, unknown>, prompt: string, extras: SpawnExtras, opts?: { poolChecked?: boolean }): Promise<boolean>;
  // Why a role on Ondrel's models cannot start here (on this agent, on a
  // host, or while the model gateway cannot serve it), or null.
  modelRefusal?(role: RoleInfo, claude: boolean, remote: boolean): string | null;
  // Sends the text as the person would: a prompt to an agent in its chat,
  // else pasted into its terminal and submitted, and followed until the
  // agent takes it (the person is told when it stays in the input).
  send(id: string, text: string): Promise<void>;
  // Starts a parked session again, and waits while a session starts; true
  // once it runs.
  wake?(id: string): Promise<boolean>;
  conversationTitle(conv: string): string;
  // Stops the session and lets it go; its conversation can be reopened.
  close(id: string): void;
  rename(id: string, name: string): void;
  // Stores the person's name for a closed conversation.
  renameClosed(conversationId: string, name: string): void;
  // Stops the session and starts it again on its conversation; false when
  // it did not start.
  restart(id: string): Promise<boolean>;
  // The label of the session's state now ("Working", "Done", …).
  stateLabel?(id: string): string;
  // A session a Rovur conversation started joins the worker round of the
  // start's folder.
  joinRound?(folder: string, member: { key: string; name: string }): void;
  // Sessions start only on hosts (a default remote host is set).
  startsOnlyOnHosts?(): Promise<boolean>;
  // The refusal of this computer's pool to start a session placed on it
  // again, or null.
  poolRestartRefusal?(id: string): Promise<string | null>;
  uuid(): string;
  randomHex4(): string;
  // Counts a dropped unverified message where the pipeline delivery keeps
  // its counters; the new count.
  dropUnverified?(): number;
  // A pipeline event the Lead sent for a session, offered to the pipeline
  // watcher; null when the text is no pipeline event.
  pipelineEvent?(sessionKey: string, text: string): Promise<unknown>;
  logbook?(kind: string, fields: Record<string, unknown>): void;
  // Files a sidebar member (a conversation id, else a session key) into the
  // folder of that name in the project of cwd, made when there is none.
  file?(member: string, cwd: string, folder: string): void;
  // Files a started session by `folder`, else by its name's plan tag (a
  // start on a task without one into "Tasks"); the folder's name or null.
  filePlan?(member: string, cwd: string, name: string, folder: string | null, onTask: boolean): string | null;
  // Asks the person whether an agent's answers to a card go out; true on
  // Accept. `notice` is the desktop notification shown first when the
  // window has no focus.
  consent?(words: ConsentWords, notice: { title: string; body: string }): Promise<boolean>;
  // Gives each answer to its own question of the session's card and
  // submits it, as the person's answer would be.
  answerCard?(id: string, questions: CardQuestion[], answers: CardAnswer[]): Promise<void>;
  // Why the session's card cannot take these answers (its kind of session
  // takes only some), or null.
  cardRefusal?(id: string, questions: CardQuestion[], answers: CardAnswer[]): string | null;
  // True while the app types answers into the session's card.
  cardBusy?(id: string): boolean;
  // Why a start on the agent and model is refused while their provider is
  // at its usage limit, or null.
  limitRefusal?(agent: string, model: string | undefined): string | null;
}

export interface Placed {
  folder: string;
  onMac: boolean;
  // A start on a host: its alias and the session's folder there.
  host?: { alias: string; folder: string };
  release(): void;
}

const VERDICT_ROLES = new Set(["code_reviewer", "reviewer", "security_reviewer", "tester"]);
const MODEL_OK = /^[A-Za-z0-9._:/\-[\]]{1,64}$/;

const t = (v: unknown): string => (typeof v === "string" ? v.trim() : typeof v === "number" ? String(v) : "");
const cut = (s: string, n: number) => [...s].slice(0, n).join("");

// A worker session as the sender of a message: its role as the person
// names it, else the role's id, else "none".
export function workerSender(w: { name: string; key: string; role: string }, roles: RoleInfo[]): Sender {
  const role = w.role ? (findRole(roles, w.role)?.name ?? w.role) : "none";
  return { kind: "worker", name: w.name, key: w.key, role };
}

export function findRole(roles: RoleInfo[], asked: string): RoleInfo | null {
  const id = asked.trim().toLowerCase() || "developer";
  return (
    roles.find((r) => r.id === id) ?? roles.find((r) => r.id === OLD_ROLE_IDS[id]) ?? roles.find((r) => r.name.toLowerCase() === id) ?? null
  );
}

// The role a start names, for its command key: the role's id, whether it
// is named by its id, an older id or its name; an unknown text as given,
// lower-cased; "" for none.
export function keyRole(roles: RoleInfo[], asked: string): string {
  const low = asked.trim().toLowerCase();
  if (!low) return "";
  return findRole(roles, low)?.id ?? OLD_ROLE_IDS[low] ?? low;
}

// "#1234" from the goal, else its first four words, else "<folder> <n>".
export function sessionNameFromGoal(goal: string, folder: string, inFolder: number): string {
  const task = /#(\d{2,6})(?!\d)/.exec(goal);
  if (task) return `#${task[1]}`;
  const words = goal.trim().split(/\s+/).filter(Boolean).slice(0, 4).join(" ");
  if (words) return [...words].length > 36 ? `${cut(words, 35)}…` : words;
  return `${folder.replace(/\/+$/, "").split("/").pop()} ${inFolder + 1}`;
}

// An explicit branch is kept as given; a generated one gets a random
// suffix so two starts on one goal never share a worktree.
export function worktreeBranchName(branch: string | undefined, goal: string, hex4: string): string {
  const given = branch?.trim();
  if (given) return given;
  const words = goal.trim().toLowerCase().split(/\s+/).slice(0, 5).join(" ");
  let slug = words.replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
  slug = slug.slice(0, 40).replace(/-+$/, "") || "work";
  return `${`feat/${slug}`.replace(/[-/]+$/, "")}-${hex4}`;
}

const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e)).trim();

const homeShort = (p: string, home: string) => (home && (p === home || p.startsWith(`${home}/`)) ? `~${p.slice(home.length)}` : p);

export interface ToolsDeps {
  port: SessionPort;
  gate: StartGate;
  queue: StartQueue;
  log: OrchestratorLog;
  // Runs the queue once; resolves when that pass is over.
  pump: () => void | Promise<void>;
}

export function logContext(ctx: CallContext, conv: string | null): LogContext {
  const scope = ctx.queued ?? conv ?? ctx.worker ?? ctx.caller ?? ctx.from ?? (ctx.lead ? "lead" : "");
  return { scope, call: { ...ctx }, ...(ctx.queued ? { queued: ctx.queued } : {}) };
}

export interface SessionTools {
  tools: Record<string, ToolFn>;
  run: (tool: string, args: Record<string, unknown>, lc: LogContext) => Promise<unknown>;
}

export function makeSessionTools(d: ToolsDeps, conversationOf: (session: string | undefined) => string | null): SessionTools {
  const k = new SessionToolKit(d, conversationOf);
  return {
    tools: {
      cloud_start_session: k.journalled("cloud_start_session"),
      cloud_restart_session: (args, ctx) => k.restartSession(args, ctx),
      cloud_message_session: k.journalled("cloud_message_session"),
      cloud_close_session: async (args, ctx) => k.closeSession(args, ctx),
      cloud_rename_session: async (args, ctx) => k.renameSession(args, ctx),
    },
    // What the log runs for an accepted command, with the call's context.
    run: (tool, args, lc) => {
      const ctx = lc.call ?? { fromQueen: false };
      if (tool === "cloud_start_session")
        // A start is a ward of the calling Rovur conversation, else of "cloud"
        // (the Lead, an outside agent); the log's scope says only whose
        // repeats these are.
        return k
          .startSession(args, {
            ...ctx,
            ...(lc.queued ? { queued: lc.queued } : {}),
            conv: (ctx.fromQueen || lc.queued) && lc.scope ? lc.scope : "cloud",
          })
          .then((answer) => {
            const key = (answer as { key?: unknown } | null)?.key;
            if ((ctx.fromQueen || lc.queued) && typeof key === "string" && key)
              d.port.joinRound?.(t(args.folder), { key, name: t(args.name) || key });
            return answer;
          });
      if (tool === "cloud_message_session") return k.messageSession(args, ctx);
      return Promise.reject(new Error(`Unknown tool ${tool}`));
    },
  };
}

// The agent program a start runs on.
interface StartAgent {
  id: string;
  name: string;
  acp: boolean;
}

const CLAUDE: StartAgent = { id: "claude", name: "Claude Code", acp: false };

// A start whose arguments passed and whose slot is held.
interface Start {
  args: Record<string, unknown>;
  ctx: CallContext & { conv?: string };
  cwd: string;
  goal: string;
  role: RoleInfo;
  model: string;
  agent: StartAgent;
  home: string;
  conv: string;
  reservation: string | null;
  id: string;
  name: string;
}

// Where a placed start runs: `folder` on this computer and, on a host, the
// session's folder there; the worktree this start made, if any.
interface Site {
  folder: string;
  there: string | undefined;
  branch: string | undefined;
  made: { path: string; created: boolean } | null;
}

// The session's record and the extras its start carries.
function sessionRecord(st: Start, site: Site, placed: Placed, claudeSessionId: string) {
  const { model, role, ctx } = st;
  const { branch } = site;
  const record: Record<string, unknown> = {
    id: st.id,
    name: st.name,
    kind: "agent",
    agent: st.agent.id,
    cwd: site.folder,
    role: role.id,
  };
  // An agent over ACP starts in the app's chat; Claude Code in a terminal.
  if (st.agent.acp) record.acp = true;
  else record.claudeSessionId = claudeSessionId;
  if (model) record.model = model;
  if (placed.onMac) record.onMac = true;
  if (placed.host) {
    record.host = placed.host.alias;
    record.rcwd = site.there;
  }
  if (ctx.worker) record.spawnedBy = ctx.worker;
  else {
    record.ward = true;
    record.wardOf = st.conv;
  }
  if (branch) record.branch = branch;
  const extras: SpawnExtras = { role: role.id };
  if (model) extras.model = model;
  if (branch) extras.branch = branch;
  if (ctx.worker) extras.spawnedBy = ctx.worker;
  return { record, extras };
}

// How the sender of a message is named to an agent asked to answer a card.
function senderWords(sender: Sender): string {
  if (sender.kind === "queen") return "The Orchestrator";
  if (sender.kind === "lead") return "The Lead";
  if (sender.kind === "app") return `App · ${sender.app}`;
  if (sender.kind === "worker") return sender.name;
  return "An agent";
}

// The session tools over one port, with what they keep between calls.
class SessionToolKit {
  private readonly d: ToolsDeps;
  private readonly p: SessionPort;
  private readonly conversationOf: (session: string | undefined) => string | null;
  private droppedUnverified = 0;
  // Consent dialogs come one at a time: a new one waits for the one shown.
  private consentQueue: Promise<unknown> = Promise.resolve();
  // A restart of a ward that does not run takes a slot of its conversation;
  // a second restart while one is under way does not take another.
  private readonly restarting = new Set<string>();

  constructor(d: ToolsDeps, conversationOf: (session: string | undefined) => string | null) {
    this.d = d;
    this.p = d.port;
    this.conversationOf = conversationOf;
  }

  async startSession(args: Record<string, unknown>, ctx: CallContext & { conv?: string }): Promise<unknown> {
    const checked = await this.checkStart(args, ctx);
    const { d, p } = this;
    if ("onTask" in checked) return p.onTask!(checked.onTask, ctx);
    const counted = !ctx.worker && (ctx.fromQueen || !!ctx.queued);
    const conv = ctx.queued ?? ctx.conv ?? "cloud";
    let reservation: string | null = null;
    if (counted) {
      // Entries a pump would start now do not hold this start back.
      if (!ctx.queued && d.queue.pending(conv) > 0) await d.pump();
      if (!ctx.queued && d.queue.pending(conv) > 0) return this.queued(conv, args, "Older starts of this conversation wait in its queue.");
      try {
        reservation = d.gate.reserve(conv, p.conversationTitle(conv));
      } catch (e) {
        if (e instanceof BudgetRefusal && !ctx.queued) return this.queued(conv, args, e.message);
        throw e;
      }
    }
    const id = p.uuid();
    if (reservation) d.gate.settle(reservation, id);
    const { cwd, goal } = checked;
    const name = cut(t(args.name), 48) || sessionNameFromGoal(goal, cwd, p.sessions().filter((x) => x.cwd === cwd).length);
    const start: Start = { args, ctx, ...checked, conv, reservation, id, name };
    let placed: Placed = { folder: cwd, onMac: false, release: () => undefined };
    if (p.place) {
      try {
        placed = await p.place(id, cwd, t(args.host));
      } catch (e) {
        if (reservation) d.gate.release(id);
        throw e;
      }
    }
    try {
      return await this.startPlaced(start, placed);
    } finally {
      placed.release();
    }
  }

  // The start's arguments, checked in the order the caller is told of them.
  private async checkStart(
    args: Record<string, unknown>,
    ctx: CallContext,
  ): Promise<
    { onTask: Record<string, unknown> } | { cwd: string; goal: string; role: RoleInfo; model: string; agent: StartAgent; home: string }
  > {
    const { p } = this;
    const s = p.authority();
    const cwd = t(args.cwd);
    const projects = s.projects.map((x) => `${x.name} (${homeShort(x.root, s.home)})`).join(", ");
    if (!isAbsolutePath(cwd))
      throw new Error(
        projects
          ? `cwd must be an absolute directory or a project name; projects on this computer: ${projects}.`
          : "cwd must be an absolute directory.",
      );
    const goal = t(args.prompt);
    if (!goal) throw new Error("A session needs a first goal.");
    if (!(await p.folderExists(cwd)))
      throw new Error(
        `The directory ${cwd} does not exist on this computer.${projects ? ` Name the project or give its folder on this computer: ${projects}.` : ""}`,
      );
    const worker = ctx.worker ? p.sessions().find((x) => x.id === ctx.worker) : undefined;
    if (ctx.worker && !worker) throw new Error("Your session is no longer one of this app's sessions. This call was refused.");
    const roles = await p.roles();
    if (worker) {
      const mine = worker.role ? findRole(roles, worker.role) : null;
      if (mine?.cloud !== true)
        throw new Error(`Your role (${mine?.name ?? "none"}) does not use the cloud's tools. Ask the Rovur on the bus.`);
    }
    const role = findRole(roles, t(args.role));
    if (!role) throw new Error(`No role “${t(args.role).toLowerCase()}”. Roles: ${roles.map((r) => r.id).join(", ")} (cloud_roles).`);
    if (t(args.task) && p.onTask) {
      const onTask: Record<string, unknown> = { project: cwd, task: args.task, role: role.id };
      if (t(args.agent)) onTask.agent = args.agent;
      if (t(args.folder)) onTask.folder = args.folder;
      return { onTask };
    }
    if (ctx.worker && VERDICT_ROLES.has(role.id))
      throw new Error(
        `A ${role.name} never starts as a session's own helper: a verdict is blind. Ask the Orchestrator for a separate review.`,
      );
    const agent = await this.startAgent(t(args.agent), role, cwd);
    if (agent.id === "claude") {
      const shell = shellRefusal(role);
      if (shell) throw new Error(shell);
    }
    // A model is Claude Code's argument; another agent's start ignores it.
    // Whether the agent can start at all is told before the model's form.
    const model = agent.id === "claude" ? t(args.model) : "";
    const limited = p.limitRefusal?.(agent.id, agent.id === "claude" ? model || role.model || undefined : undefined);
    if (limited) throw new Error(limited);
    if (agent.facts) {
      const refused = agentStartRefusal(agent.facts, agent.id);
      if (refused) throw new Error(refused);
    }
    if (model && !MODEL_OK.test(model)) throw new Error("model is an alias like opus, sonnet or haiku, or a model name.");
    return { cwd, goal, role, model, agent: { id: agent.id, name: agent.name, acp: agent.acp }, home: s.home };
  }

  // The agent named in the call; else the role's, else the project's, else
  // Claude Code, as long as it is ready (the app's default stands in for
  // one that is not).
  private async startAgent(asked: string, role: RoleInfo, cwd: string): Promise<StartAgent & { facts?: AgentFacts }> {
    const { p } = this;
    if (!p.agents) {
      const id = asked.toLowerCase();
      if (id && id !== "claude") throw new Error(`Unknown agent "${id}". Known: claude.`);
      return CLAUDE;
    }
    const facts = await p.agents();
    const id = pickAgent(facts, asked, role.agent ?? p.projectAgent?.(cwd) ?? "claude");
    const row = facts.table.find((a) => a.id === id);
    return { id, name: row?.name ?? id, acp: row?.driver === "acp", facts };
  }

  private async startPlaced(st: Start, placed: Placed): Promise<unknown> {
    const { d, p } = this;
    const { host } = placed;
    // A role on Ondrel's models is refused before anything is made for it.
    const refused = p.modelRefusal?.(st.role, st.agent.id === "claude", !!host);
    if (refused) {
      if (st.reservation) d.gate.release(st.id);
      throw new Error(refused);
    }
    const site = await this.worktreeFor(st, placed);
    const { record, extras } = sessionRecord(st, site, placed, p.uuid());
    let started: boolean;
    try {
      started = await p.add(record, st.goal, extras, { poolChecked: placed.onMac });
    } catch (e) {
      // The add's own error ends the call. A host that was not reached
      // keeps its worktree: the agent may still run there.
      const unreached = !!host && errorCode(e) === "not_connected";
      throw await this.notStarted(st, unreached ? { ...site, made: null } : site, host?.alias, errorText(e), true);
    }
    if (!started) throw await this.notStarted(st, site, host?.alias, "its record was not taken, so nothing was started.");
    return {
      started: st.name,
      key: st.id,
      agent: st.agent.name,
      role: st.role.name,
      // A role on Ondrel's models runs on its own model, whatever was asked.
      model: st.agent.id !== "claude" ? null : st.role.source === "ondrel" ? (st.role.model ?? null) : st.model || st.role.model || null,
      folder: this.fileStarted(st, record, placed.folder),
      project: host ? site.there : homeShort(site.folder, st.home),
      host: host ? host.alias : "this computer",
    };
  }

  // The worker's own worktree is made first; the session starts in it. On
  // a host the session's folder there is `there`; `folder` stays the folder
  // on this computer.
  private async worktreeFor(st: Start, placed: Placed): Promise<Site> {
    const { d, p } = this;
    const { host } = placed;
    const enforced =
      st.agent.id === "claude" && writesInRepo(st.role) && (p.enforcesRights ? await p.enforcesRights().catch(() => false) : true);
    const branch = enforced ? worktreeBranchName(t(st.args.branch) || undefined, st.goal, p.randomHex4()) : undefined;
    const site: Site = { folder: placed.folder, there: host?.folder, branch, made: null };
    if (!branch || !p.worktree) return site;
    try {
      site.made = await p.worktree(host ? host.folder : placed.folder, branch, st.id, st.name, host?.alias);
      if (host) site.there = site.made.path;
      else site.folder = site.made.path;
    } catch (e) {
      // The grant's refusal is the start's error, as it is.
      if (st.reservation) d.gate.release(st.id);
      p.worktreeRefused?.(e, host?.alias);
      throw new Error(errorText(e));
    }
    return site;
  }

  // A start that fails once placed gives back the worktree it was granted;
  // one this start made goes with its branch when it is unused.
  private async notStarted(st: Start, site: Site, host: string | undefined, why: string, own = false): Promise<Error> {
    if (st.reservation) this.d.gate.release(st.id);
    if (site.made && site.branch && this.p.releaseWorktree)
      await this.p.releaseWorktree(site.made.path, st.id, site.made.created, host).catch(() => false);
    return new Error(own ? why : `${st.name} was not started: ${why}`);
  }

  // A helper is filed only into a folder it was given; the folder's name.
  // A session gone from the list by now (closed while it started) is filed
  // nowhere.
  private fileStarted(st: Start, record: Record<string, unknown>, cwd: string): string | null {
    const { p } = this;
    if (!p.sessions().some((x) => x.id === st.id)) return null;
    const member = (record.claudeSessionId as string | undefined) ?? st.id;
    const folder = cut(t(st.args.folder), 48) || undefined;
    if (p.filePlan) return folder || !st.ctx.worker ? p.filePlan(member, cwd, st.name, folder ?? null, false) : null;
    if (!folder) return null;
    p.file?.(member, cwd, folder);
    return folder;
  }

  private queued(conv: string, args: Record<string, unknown>, why: string): unknown {
    return queuedStart(this.d.queue, this.d.pump, conv, "cloud_start_session", args, why);
  }

  async messageSession(args: Record<string, unknown>, ctx: CallContext): Promise<unknown> {
    const { p } = this;
    const target = findAgent(p.authority(), t(args.session), true);
    if (!target) throw new Error(`No session called "${t(args.session)}". Call cloud_overview for the names.`);
    const live = p.sessions().find((x) => x.id === target.id);
    const name = target.name;
    const text = t(args.text);
    if (!text) throw new Error("The message is empty.");
    if (!live || (!live.alive && !live.parked)) throw new Error(`${name} has ended.`);
    if (ctx.lead && p.pipelineEvent) {
      const offered = await p.pipelineEvent(target.id, text);
      if (offered !== null) return offered;
    }
    if (!ctx.lead && !ctx.fromQueen && !ctx.worker) return this.dropUnverified(ctx, name);
    const sender = await this.senderOf(ctx);
    const card = live.q;
    const given = !ctx.lead && args.answers !== undefined && args.answers !== null;
    if (live.state === "permission" || card?.kind === "perm")
      throw new Error(`${name} waits for the person's approval. An agent can never answer an approval; ask the person instead.`);
    if (card?.kind === "ask" && (live.state === "input" || given))
      return this.answerCardFor(live, name, sender, card.questions, text, ctx.lead ? undefined : args.answers);
    if (!card && live.state === "input")
      throw new Error(`${name} is waiting for the person. A message now would answer its prompt; ask the person instead.`);
    if (given && !card) throw new Error(`${name} has no question card waiting; send text only.`);
    return this.deliver(live, name, sender, text, ctx);
  }

  // Who a verified message comes from: the Lead, her conversation or a
  // session of this app.
  private async senderOf(ctx: CallContext): Promise<Sender> {
    const { p } = this;
    if (ctx.lead) return { kind: "lead" };
    if (ctx.fromQueen) {
      const conv = this.conversationOf(ctx.caller) ?? "cloud";
      return { kind: "queen", title: p.conversationTitle(conv) };
    }
    const w = p.sessions().find((x) => x.id === ctx.worker);
    if (!w) throw new Error("Your session is no longer one of this app's sessions. This call was refused.");
    return workerSender({ name: w.name, key: w.id, role: w.role ?? "" }, await p.roles());
  }

  private dropUnverified(ctx: CallContext, name: string): unknown {
    const { p } = this;
    const count = p.dropUnverified ? p.dropUnverified() : ++this.droppedUnverified;
    const by = ctx.from || "unknown caller";
    p.logbook?.("message.dropped", {
      session: name,
      by,
      summary: `A message to ${name} from an unverified sender (${by}) was dropped before the session (${count} so far)`,
    });
    return {
      sent_to: null,
      dropped:
        "The sender is unverified (no Rovur conversation, not the Lead, no session of this app): the message was dropped before it reached the session.",
      unverified_dropped: count,
    };
  }

  // Waking a parked session from a Rovur conversation takes a slot of the
  // conversation the session works for (a ward's, or that of the ward that
  // started a helper), held until it runs again, given back when the send
  // fails; a session that works for none wakes without one.
  private async deliver(live: LiveSession, name: string, sender: Sender, text: string, ctx: CallContext): Promise<unknown> {
    const { d, p } = this;
    const parent = live.spawnedBy ? p.sessions().find((x) => x.id === live.spawnedBy) : undefined;
    const budgetConv = live.ward ? (live.wardOf ?? "cloud") : parent?.ward ? (parent.wardOf ?? "cloud") : null;
    const parked = !live.alive && !!live.parked;
    const conv = ctx.fromQueen && !live.queen && parked && !d.gate.holds(live.id) ? budgetConv : null;
    if (conv) d.gate.settle(d.gate.reserve(conv, p.conversationTitle(conv)), live.id);
    try {
      if ((parked || live.starting) && p.wake && !(await p.wake(live.id)))
        throw new Error(`${name} could not start, so the message was not sent.`);
      await p.send(live.id, frameMessage(sender, text, !!live.queen));
    } catch (e) {
      if (conv) d.gate.release(live.id);
      throw e;
    }
    const after = p.sessions().find((x) => x.id === live.id);
    const guessed = after?.alive ? "Working" : after?.parked ? "Starting" : "Ended";
    return { sent_to: name, state_then: p.stateLabel?.(live.id) ?? guessed };
  }

  private async answerCardFor(
    live: LiveSession,
    name: string,
    sender: Sender,
    qs: CardQuestion[],
    text: string,
    answers: unknown,
  ): Promise<unknown> {
    const { p } = this;
    const checked = live.q?.kind === "ask" ? live.q.id : undefined;
    const read = readCardAnswers(name, qs, text, answers);
    if (typeof read === "string") throw new Error(read);
    if (!p.consent || !p.answerCard)
      throw new Error(`${name}'s question card cannot be answered by an agent in this build; ask the person instead.`);
    const refused = p.cardRefusal?.(live.id, qs, read);
    if (refused) throw new Error(`${name} cannot take these answers: ${refused}. Its questions: ${questionsList(qs)}`);
    const who = senderWords(sender);
    const notice = { title: `${who} wants to answer for you`, body: `${name}: ${headlineCut(qs[0]?.question ?? "", 120)}` };
    const asked = this.consentQueue.then(() => p.consent!(consentWords(who, name, qs, read), notice));
    this.consentQueue = asked.catch(() => false);
    if ((await asked.catch(() => false)) !== true) throw new Error(`The person declined these answers; nothing was sent to ${name}.`);
    const now = p.sessions().find((x) => x.id === live.id);
    if (!now || now.q?.kind !== "ask" || now.q.id !== checked || JSON.stringify(now.q.questions) !== JSON.stringify(qs))
      throw new Error(`${name}'s question was answered or withdrawn meanwhile; nothing was sent.`);
    if (p.cardBusy?.(live.id)) throw new Error(`${name}'s card is being answered right now.`);
    await p.answerCard(live.id, qs, read);
    return {
      sent_to: name,
      answered: qs.map((q, i) => ({ question: q.question, answer: answerText(q, read[i]!) })),
      confirmed_by: "the person",
    };
  }

  journalled(tool: string): ToolFn {
    return async (args, ctx) => {
      const conv = ctx.fromQueen ? (this.conversationOf(ctx.caller) ?? "cloud") : null;
      const lc = logContext(ctx, conv);
      if (tool === "cloud_message_session") {
        lc.session = findAgent(this.p.authority(), t(args.session), true)?.id ?? t(args.session);
      } else {
        const roles = await this.p.roles().catch(() => [] as RoleInfo[]);
        lc.role = keyRole(roles, t(args.role) || "developer");
        lc.agent = await this.keyAgent(args);
      }
      return this.d.log.submit(tool, args, lc);
    };
  }

  // The agent the start will run, so that naming the default agent and
  // leaving it out are one command. A refusal is the start's to answer.
  private async keyAgent(args: Record<string, unknown>): Promise<string> {
    const asked = t(args.agent).toLowerCase();
    try {
      const role = findRole(await this.p.roles(), t(args.role));
      if (role) return (await this.startAgent(asked, role, t(args.cwd))).id;
    } catch {
      // The start itself says why it cannot run.
    }
    return asked || "claude";
  }

  private workerCheck(ctx: CallContext, target: LiveSession | undefined): Promise<void> {
    const roleOf = (id: string) => {
      const s = this.p.sessions().find((x) => x.id === id);
      return s ? (s.role ?? "") : null;
    };
    return checkWorker(roleOf, () => this.p.roles(), ctx, target);
  }

  private target(args: Record<string, unknown>): LiveSession {
    const found = findAgent(this.p.authority(), t(args.session), true);
    const live = found ? this.p.sessions().find((x) => x.id === found.id) : undefined;
    if (!live) throw new Error(`No session called "${t(args.session)}".`);
    return live;
  }

  async restartSession(args: Record<string, unknown>, ctx: CallContext): Promise<unknown> {
    const { d, p, restarting } = this;
    const s = this.target(args);
    await this.workerCheck(ctx, s);
    const counted = ctx.fromQueen && !!s.ward && !s.alive && !restarting.has(s.id) && !d.gate.holds(s.id);
    // A pool session is checked against the pool again before it starts:
    // a refusal leaves it as it is, and the caller hears whether it started.
    const pooled = !!s.onMac && !!(await p.startsOnlyOnHosts?.());
    if (pooled) {
      const refusal = await p.poolRestartRefusal?.(s.id);
      if (refusal) throw new Error(refusal);
    }
    if (!counted) {
      if (pooled) {
        if (!(await p.restart(s.id))) throw new Error(`${s.name} did not start again.`);
      } else void p.restart(s.id).catch(() => false);
      return { restarted: s.name };
    }
    const conv = s.wardOf ?? "cloud";
    d.gate.settle(d.gate.reserve(conv, p.conversationTitle(conv)), s.id);
    restarting.add(s.id);
    let ok = false;
    try {
      ok = await p.restart(s.id);
    } finally {
      restarting.delete(s.id);
      if (!ok) d.gate.release(s.id);
    }
    if (!ok) throw new Error(`${s.name} did not start again.`);
    return { restarted: s.name };
  }

  async closeSession(args: Record<string, unknown>, ctx: CallContext): Promise<unknown> {
    const s = this.target(args);
    await this.workerCheck(ctx, s);
    this.p.close(s.id);
    return { closed: s.name, resumable: true };
  }

  async renameSession(args: Record<string, unknown>, ctx: CallContext): Promise<unknown> {
    const name = cut(t(args.name), 48);
    if (!name) throw new Error("Give the new name.");
    const found = findAgent(this.p.authority(), t(args.session), true);
    const s = found ? this.p.sessions().find((x) => x.id === found.id) : undefined;
    if (!s) {
      // Not running: a recently closed conversation keeps the new name.
      const c = findRecent(this.p.authority(), t(args.session));
      if (!c) throw new Error(`No session called "${t(args.session)}".`);
      await this.workerCheck(ctx, undefined);
      this.p.renameClosed(c.id, name);
      return { renamed: c.name, to: name };
    }
    await this.workerCheck(ctx, s);
    const before = s.name;
    this.p.rename(s.id, name);
    return { renamed: before, to: name };
  }
}

// A worker may use these tools only while it is one of the app's sessions
// in a role that uses the cloud's tools, and may change only itself and the
// helpers it started. `workerRole` gives a session's role id ("" for none),
// or null when the app has no such session.
export async function checkWorker(
  workerRole: (id: string) => string | null,
  roles: () => Promise<RoleInfo[]>,
  ctx: CallContext,
  target?: { id: string; spawnedBy?: string },
): Promise<void> {
  if (!ctx.worker) return;
  const roleId = workerRole(ctx.worker);
  if (roleId === null) throw new Error("Your session is no longer one of this app's sessions. This call was refused.");
  const mine = roleId ? findRole(await roles(), roleId) : null;
  if (mine?.cloud !== true)
    throw new Error(`Your role (${mine?.name ?? "none"}) does not use the cloud's tools. Ask the Rovur on the bus.`);
  if (target && target.id !== ctx.worker && target.spawnedBy !== ctx.worker)
    throw new Error("You may change only yourself and the helper sessions you started.");
}
