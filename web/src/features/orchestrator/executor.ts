// Carries out the Orchestrator's and agents' tool calls that the core hands
// the page ("queen-tool"), and answers the permit hook's question whether a
// call may go ahead unasked ("queen-permit"). The tool functions and the
// page's state come in through `ExecutorDeps`, so the rules run without a
// page in tests.
import { type AuthorityState, approvalScope, executeFolder, EXECUTE_TOOLS, FREE_TOOLS, ORGANISE_TOOLS, resolveStartCwd } from "./authority";
import { isAbsolutePath, type KnownProject, pathArgumentCheck } from "../lookup/places";
import { LeadBatcher, LEAD_READ_TOOLS, leadAdapt, leadRefusal } from "./lead";
import { type SummaryContext, type VerifiedCaller, actionSummary, outsideCallerText } from "./summary";

export interface CallContext {
  fromQueen: boolean;
  caller?: string;
  worker?: string;
  from?: string;
  lead?: boolean;
  queued?: string;
  // When the call reached the page: its caller waits ten minutes from then.
  since?: number;
  // The id a start under a held slot gives its new session.
  newId?: string;
}

export type ToolFn = (args: Record<string, unknown>, ctx: CallContext) => Promise<unknown>;

export interface ExecutorDeps {
  reply(id: number, result: unknown, error: string | null): Promise<unknown>;
  state(): AuthorityState;
  askAgents(): boolean;
  queenConversationOf(session: string | undefined): string | null;
  askApproval(tool: string, args: Record<string, unknown>, who: string, reason?: string): Promise<boolean>;
  logbook(kind: string, fields: Record<string, unknown>): void;
  rootReady?(folder: string): Promise<void>;
  tools: Record<string, ToolFn>;
  // Awaited before a tool is looked up in \`tools\`, for a table that is
  // filled when it is first needed.
  ready?: () => Promise<void>;
  // The function for a catalogue tool this build does not carry out.
  unbuilt?: (tool: string) => ToolFn;
  summary: SummaryContext;
  // The Lead's batching window (the "Session updates" interval), the clock
  // and the timer its flushes use.
  leadWindowMs?: () => number;
  clock?: () => number;
  after?: (ms: number, fn: () => void) => void;
  // Whether a Lead message's text is a pipeline event for the watcher.
  isPipelineEvent?: (text: string) => boolean;
}

export interface QueenToolCall {
  id: number;
  tool: string;
  args: Record<string, unknown>;
  agent: boolean;
  verified?: VerifiedCaller;
  ws_session?: string;
  caller?: string;
  lead?: boolean;
}

const PATH_KEYS = ["cwd", "project", "path", "folder"];

// The path arguments, in this order, pass the path check; the first
// refusal ends the call.
function checkPaths(args: Record<string, unknown>, projects: readonly KnownProject[]): void {
  for (const k of PATH_KEYS) {
    const v = args[k];
    if (typeof v === "string") {
      const refusal = pathArgumentCheck(v, projects);
      if (refusal) throw new Error(refusal);
    }
  }
}

const declined = (reason?: string) =>
  new Error(reason ? `The person declined this action (${reason}).` : "The person declined this action.");

const LEAD: CallContext = { fromQueen: false, lead: true };

export class QueenToolExecutor {
  private runningCount = 0;
  readonly lead: LeadBatcher;

  constructor(private readonly d: ExecutorDeps) {
    this.lead = new LeadBatcher({
      clock: () => (d.clock ?? Date.now)(),
      windowMs: () => (d.leadWindowMs ? d.leadWindowMs() : 5 * 60000),
      run: (tool, args) => this.answer(tool, args, LEAD),
      after: d.after ?? ((ms, fn) => void setTimeout(fn, ms)),
      sent: (tool, args, n, error) =>
        this.leadEntry(
          error ? "lead.failed" : "lead.action",
          tool,
          args,
          error ? `Batched Lead ${tool} (${n}) failed: ${error}` : `Batched Lead ${tool}: ${n} message${n === 1 ? "" : "s"}`,
        ),
    });
  }

  running(): number {
    return this.runningCount;
  }

  // The arguments as the tools take them: paths checked, the start's
  // project resolved to its folder here.
  async prepare(tool: string, raw: Record<string, unknown>): Promise<{ args: Record<string, unknown>; ready: boolean }> {
    const args = { ...raw };
    checkPaths(args, this.d.state().projects);
    let ready = true;
    if (tool === "cloud_start_session" && typeof args.cwd === "string") {
      const cwd = args.cwd.trim();
      if (cwd) {
        args.cwd = resolveStartCwd(this.d.state(), cwd);
        checkPaths(args, this.d.state().projects);
        const resolved = (args.cwd as string).trim();
        if (isAbsolutePath(resolved)) await this.d.rootReady?.(resolved);
        else ready = false;
      }
    }
    return { args, ready };
  }

  async call(p: QueenToolCall): Promise<void> {
    const since = (this.d.clock ?? Date.now)();
    try {
      const result = await this.handle(p, since);
      await this.d.reply(p.id, result ?? null, null);
    } catch (e) {
      await this.d.reply(p.id, null, e instanceof Error ? e.message : String(e)).catch(() => undefined);
    }
  }

  private async handle(p: QueenToolCall, since: number): Promise<unknown> {
    const tool = p.tool;
    if (p.lead || p.verified?.kind === "lead") return this.leadCall(p);
    let conversation: string | null = null;
    if (!p.agent) {
      conversation = this.d.queenConversationOf(p.ws_session);
      if (!conversation) {
        this.d.logbook("cloud.refused", {
          tool,
          key: p.ws_session ?? "",
          ...(p.verified?.pid !== undefined ? { pid: p.verified.pid } : {}),
          by: "not an Orchestrator conversation of this app",
          summary: "Orchestrator tool from a session that is no Orchestrator conversation",
        });
        throw new Error(`${tool} is a Rovur tool: this connection is no Rovur conversation of this app. This call was refused and logged.`);
      }
    }
    const { args } = await this.prepare(tool, p.args ?? {});
    const scope = approvalScope(this.d.state(), tool, args);
    const askAgents = this.d.askAgents();
    const organise = ORGANISE_TOOLS.has(tool);
    // The Orchestrator's own acting calls are held by Claude Code's prompt
    // (and let through by the permit hook in execute folders); the page
    // asks for agents' calls, organising and the budget.
    const ask = !scope.free && ((askAgents && (p.agent || organise)) || (!askAgents && organise) || tool === "cloud_budget");
    const who = p.agent ? "An agent" : "The Orchestrator";
    if (ask) {
      const allowed = await this.d.askApproval(tool, args, who, scope.reason);
      if (!allowed) throw declined(scope.reason);
    }
    if (p.agent && EXECUTE_TOOLS.has(tool) && scope.folder) this.noteExecuted("An agent", tool, args, scope.folder.name);
    const ctx: CallContext = p.agent
      ? p.caller
        ? { fromQueen: false, worker: p.caller, since }
        : { fromQueen: false, from: outsideCallerText(p.verified), since }
      : { fromQueen: true, caller: p.ws_session, since };
    const result = await this.answer(tool, args, ctx);
    this.logAction(tool, args, p.agent, conversation, result, p.verified);
    return result;
  }

  // The Lead's calls: reading tools at once, acting ones adapted, asked
  // for when the person wants to be asked, and through the batching window.
  private async leadCall(p: QueenToolCall): Promise<unknown> {
    const tool = p.tool;
    const raw = p.args ?? {};
    const refusal = leadRefusal(tool, raw);
    if (refusal) {
      this.leadEntry("cloud.refused", tool, raw, refusal, p.verified);
      throw new Error(refusal);
    }
    if (LEAD_READ_TOOLS.has(tool)) return this.answer(tool, raw, LEAD);
    const { args } = await this.prepare(tool, leadAdapt(tool, raw));
    const scope = approvalScope(this.d.state(), tool, args);
    if (this.d.askAgents() && !scope.free && !(await this.d.askApproval(tool, args, "The Lead", scope.reason)))
      throw declined(scope.reason);
    if (tool === "cloud_start_session" && scope.folder) this.noteExecuted("The Lead", tool, args, scope.folder.name);
    if (tool === "cloud_message_session" && typeof args.text === "string" && this.d.isPipelineEvent?.(args.text.trim())) {
      const r = await this.answer(tool, args, LEAD);
      this.leadEntry("lead.action", tool, args, "Lead pipeline event", p.verified);
      return r;
    }
    const r = await this.lead.admit(tool, args);
    const o = r && typeof r === "object" ? (r as Record<string, unknown>) : {};
    const held = "batched" in o || (tool === "cloud_notify" && o.shown === false);
    this.leadEntry("lead.action", tool, args, held ? `Lead ${tool}: held for the batch` : `Lead ${tool}`, p.verified);
    return r;
  }

  private leadEntry(kind: string, tool: string, args: Record<string, unknown>, summary: string, verified?: VerifiedCaller): void {
    const fields: Record<string, unknown> = { tool, by: "Lead", summary };
    if (verified?.pid) fields.pid = verified.pid;
    for (const k of ["session", "conversation", "name"]) {
      const v = args[k];
      if (v === undefined || v === null) continue;
      const t = typeof v === "string" ? v.trim() : String(v);
      if (t) fields.session = t;
      break;
    }
    this.d.logbook(kind, fields);
  }

  async answer(tool: string, raw: Record<string, unknown>, ctx: CallContext): Promise<unknown> {
    this.runningCount++;
    try {
      await this.d.ready?.();
      const fn = this.d.tools[tool] ?? this.d.unbuilt?.(tool);
      if (!fn) throw new Error(`Unknown tool ${tool}`);
      checkPaths(raw, this.d.state().projects);
      return await fn(raw, ctx);
    } finally {
      this.runningCount--;
    }
  }

  async permit(p: { id: number; tool: string; args: unknown; ws_session?: string }): Promise<void> {
    let answer: { allow: boolean; folder?: string } = { allow: false };
    try {
      const raw = p.args && typeof p.args === "object" && !Array.isArray(p.args) ? (p.args as Record<string, unknown>) : {};
      const { args, ready } = await this.prepare(p.tool, raw);
      if (ready && this.d.queenConversationOf(p.ws_session)) {
        const scope = executeFolder(this.d.state(), p.tool, args);
        if (scope) {
          answer = { allow: true, folder: scope.name };
          this.noteExecuted("The Orchestrator", p.tool, args, scope.name);
        }
      }
    } catch {
      // Any failure leaves the decision to Claude Code.
    }
    await this.d.reply(p.id, answer, null).catch(() => undefined);
  }

  private noteExecuted(who: string, tool: string, args: Record<string, unknown>, folder: string): void {
    this.d.logbook("queen.executed", {
      session: who,
      tool,
      summary: actionSummary(tool, args, this.d.summary).title,
      folder,
      by: "Execute",
    });
  }

  private logAction(
    tool: string,
    args: Record<string, unknown>,
    agent: boolean,
    conv: string | null,
    result: unknown,
    verified?: VerifiedCaller,
  ): void {
    if (FREE_TOOLS.has(tool)) return;
    if (tool === "cloud_budget" && ((typeof args.action === "string" ? args.action.trim().toLowerCase() : "") || "get") === "get") return;
    const title = actionSummary(tool, args, this.d.summary).title;
    const r = (result && typeof result === "object" ? result : {}) as Record<string, unknown>;
    const queued = r.queued === true;
    const summary = queued
      ? `${title}: ${typeof r.status === "string" ? r.status : "queued"} (${typeof r.id === "string" ? r.id : ""})`
      : title;
    const kind = queued ? "queen.start_queued" : agent ? "agent.action" : "queen.action";
    const t = (v: unknown) => (typeof v === "string" ? v.trim() : "");
    const fields: Record<string, unknown> = { tool, summary, by: agent ? "Agent" : "Orchestrator" };
    if (verified?.session) fields.key = verified.session;
    if (verified?.pid) fields.pid = verified.pid;
    if (conv) fields.conv = conv;
    const session = tool === "cloud_start_session" ? t(args.name) : t(args.session) || t(args.conversation);
    if (session) fields.session = session;
    if (t(args.folder)) fields.folder = t(args.folder);
    this.d.logbook(kind, fields);
  }
}
