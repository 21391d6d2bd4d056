// Plan proposals: the Orchestrator proposes folders in one project and the
// sessions to start in each; the person starts the whole plan from one card
// (one card at a time) or declines it, and nothing is made. Each session
// gets a brief that names its partners. Pure of the page: roles, the
// project check, the card and the starts come in through `PlanPort`.
import { isAbsolutePath } from "../lookup/places";
import { type AgentFacts, agentStartRefusal, pickAgent } from "./agent_choice";
import type { CallContext, ToolFn } from "./executor";
import { type RoleInfo, findRole } from "./tools";

type Obj = Record<string, unknown>;

export const PLAN_LIMITS = { folders: 4, sessions: 8, callMs: 600_000, startMs: 90_000, marginMs: 15_000, cardMs: 540_000 };

export interface PlanSession {
  folder: string;
  name: string;
  prompt: string;
  role: RoleInfo;
  agent: string;
  agentName: string;
  task?: number;
  extra: { model?: string; branch?: string; host?: string };
}

export interface PlanDraft {
  title: string;
  summary: string;
  cwd: string;
  folders: string[];
  sessions: PlanSession[];
}

export interface PlanCard {
  title: string;
  summary: string;
  project: string;
  folders: Array<{ name: string; sessions: Array<{ name: string; role: string; agent: string; goal: string; task?: number }> }>;
  sessions: number;
}

export type CardAnswer = "start" | "decline" | "expired";

export interface PlanPort {
  now(): number;
  home: string;
  roles(): Promise<RoleInfo[]>;
  // The agent programs as a start chooses among them, the default agent of
  // the project a folder belongs to, and why a provider refuses starts now.
  agents(): Promise<AgentFacts>;
  projectAgent(cwd: string): string | null;
  limitRefusal(agent: string, model: string | undefined): string | null;
  // The project argument resolved to its folder, and whether it exists here.
  resolveProject(text: string): string;
  projectsText(): string;
  folderExists(path: string): Promise<boolean>;
  showCard(card: PlanCard, ms: number): Promise<CardAnswer>;
  ensureFolders(cwd: string, names: string[]): Promise<string[]>;
  start(args: Obj, ctx: CallContext): Promise<unknown>;
  message(session: string, text: string, ctx: CallContext): Promise<unknown>;
}

const t = (v: unknown): string => (typeof v === "string" ? v.trim() : typeof v === "number" ? String(v) : "");
const cut = (s: string, n: number) => [...s].slice(0, n).join("");
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const homeShort = (p: string, home: string) => (home && (p === home || p.startsWith(`${home}/`)) ? `~${p.slice(home.length)}` : p);
const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export async function checkPlan(args: Obj, port: PlanPort): Promise<PlanDraft> {
  const title = cut(t(args.title), 80);
  if (!title) throw new Error("A plan needs a title.");
  const projects = port.projectsText();
  const cwd = port.resolveProject(t(args.project));
  if (!isAbsolutePath(cwd))
    throw new Error(
      projects
        ? `project must be a project name or an absolute directory; projects: ${projects}.`
        : "project must be an absolute directory.",
    );
  if (!(await port.folderExists(cwd)))
    throw new Error(`The directory ${cwd} does not exist.${projects ? ` Name the project: ${projects}.` : ""}`);
  const folders = Array.isArray(args.folders) ? args.folders : [];
  if (!folders.length) throw new Error("A plan needs folders: [{ name, sessions: [{ name, prompt, role }] }].");
  if (folders.length > PLAN_LIMITS.folders) throw new Error("A plan sets up at most 4 folders; propose the rest once this plan runs.");
  const roles = await port.roles();
  const facts = await port.agents();
  const projectAgent = port.projectAgent(cwd);
  const names: string[] = [];
  const sessions: PlanSession[] = [];
  for (const raw of folders) {
    const f = obj(raw);
    const name = cut(t(f.name), 48);
    if (!name) throw new Error("Every folder of a plan needs a name.");
    if (names.some((n) => n.toLowerCase() === name.toLowerCase())) throw new Error(`The folder “${name}” is twice in the plan.`);
    names.push(name);
    const list = Array.isArray(f.sessions) ? f.sessions : [];
    if (!list.length) throw new Error(`The folder “${name}” has no sessions.`);
    for (const rawS of list) {
      const s = obj(rawS);
      const sName = cut(t(s.name), 48);
      if (!sName) throw new Error(`Every session in “${name}” needs a name.`);
      if (sessions.some((x) => x.name.toLowerCase() === sName.toLowerCase()))
        throw new Error(`The session name “${sName}” is twice in the plan; partners find each other by name.`);
      const prompt = t(s.prompt);
      if (!prompt) throw new Error(`${sName} needs a first goal (prompt).`);
      const role = findRole(roles, t(s.role));
      if (!role) throw new Error(`No role “${t(s.role).toLowerCase()}”. Roles: ${roles.map((r) => r.id).join(", ")} (cloud_roles).`);
      const taskNum = Math.floor(Number(t(s.task)));
      // Without one named, the project's default agent is the candidate
      // (not the role's); checked as a start checks it, before anything is
      // made.
      const agent = pickAgent(facts, t(s.agent), projectAgent);
      const extra: PlanSession["extra"] = {};
      for (const k of ["model", "branch", "host"] as const) if (t(s[k])) extra[k] = t(s[k]);
      const refused =
        port.limitRefusal(agent, agent === "claude" ? extra.model || role.model || undefined : undefined) ??
        agentStartRefusal(facts, agent);
      if (refused) throw new Error(`${sName}: ${refused}`);
      const agentName = facts.table.find((a) => a.id === agent)?.name ?? agent;
      sessions.push({
        folder: name,
        name: sName,
        prompt,
        role,
        agent,
        agentName,
        ...(t(s.task) && taskNum > 0 ? { task: taskNum } : {}),
        extra,
      });
    }
  }
  if (sessions.length > PLAN_LIMITS.sessions) throw new Error("A plan starts at most 8 sessions; propose the rest once this plan runs.");
  return { title, summary: cut(t(args.summary), 400), cwd, folders: names, sessions };
}

export function planBrief(plan: PlanDraft, s: PlanSession): string {
  const others = plan.sessions.filter((x) => x !== s);
  const head = `\n\n---\nPlan “${plan.title}”: you are ${s.name} (${s.role.name}) in folder ${s.folder}. `;
  if (!others.length) return `${head}You are the only session of this plan: report your progress over the Ondrel agent bus (ctx_agent).`;
  const partners = others.map((x) => `${x.name} (${x.role.name}${x.folder !== s.folder ? `, folder ${x.folder}` : ""})`).join(", ");
  return `${head}Your partners: ${partners}. Coordinate with them over the Ondrel agent bus (ctx_agent): register, say what you take on, hand over what the next one needs, and read the bus before each step.`;
}

export function planCard(plan: PlanDraft, home: string): PlanCard {
  const goal = (p: string) => {
    const line =
      p
        .split("\n")
        .find((l) => l.trim())
        ?.trim() ?? "";
    return [...line].length > 220 ? `${cut(line, 219)}…` : line;
  };
  return {
    title: plan.title,
    summary: plan.summary,
    project: homeShort(plan.cwd, home),
    folders: plan.folders.map((name) => ({
      name,
      sessions: plan.sessions
        .filter((s) => s.folder === name)
        .map((s) => ({
          name: s.name,
          role: s.role.name,
          agent: s.agentName,
          goal: goal(s.prompt),
          ...(s.task ? { task: s.task } : {}),
        })),
    })),
    sessions: plan.sessions.length,
  };
}

// Plan cards show one at a time; a card whose deadline passes while it
// waits is answered "expired" and never shown.
export class PlanCardQueue {
  private tail: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly now: () => number,
    private readonly show: (card: PlanCard, ms: number) => Promise<CardAnswer>,
  ) {}

  ask(card: PlanCard, ms: number): Promise<CardAnswer> {
    const deadline = this.now() + ms;
    const turn = this.tail.then(() => {
      const left = deadline - this.now();
      return left <= 0 ? ("expired" as const) : this.show(card, left);
    });
    this.tail = turn.catch(() => undefined);
    return turn;
  }
}

export function planAdvice(results: Obj[]): string {
  const by = (pred: (r: Obj) => boolean) => results.filter(pred).length;
  const starting = by((r) => r.status === "starting");
  const failed = by((r) => r.status === "failed");
  const queued = by((r) => typeof r.status === "string" && r.status.startsWith("queued"));
  if (starting)
    return starting === 1
      ? "1 session is still starting: the plan is approved and runs on. Check it with cloud_overview in a minute; do not start it again."
      : `${starting} sessions are still starting: the plan is approved and runs on. Check them with cloud_overview in a minute; do not start them again.`;
  if (failed)
    return failed === 1
      ? "1 session did not start: fix the cause and start it with cloud_start_session in its folder."
      : `${failed} sessions did not start: fix the cause and start them with cloud_start_session in their folder.`;
  if (queued)
    return `${count(queued, "session", "sessions")} wait in the start queue and start when a slot frees; the others run. They coordinate over the bus.`;
  return "Every session runs and coordinates over the bus. Check in with cloud_overview.";
}

export function makePlanTool(port: PlanPort, cards: PlanCardQueue): Record<string, ToolFn> {
  return {
    cloud_propose_plan: async (args, ctx) => {
      const began = port.now();
      if (!ctx.fromQueen || ctx.worker) throw new Error("Only the Orchestrator proposes a plan.");
      const plan = await checkPlan(args, port);
      const L = PLAN_LIMITS;
      const cardMs = Math.min(L.cardMs, L.callMs - L.startMs - L.marginMs - (port.now() - began));
      if (cardMs <= 0)
        throw new Error(
          "Checking the plan took too long to still ask the person within this call. Nothing was created or started; propose it again.",
        );
      const answer = await cards.ask(planCard(plan, port.home), cardMs);
      if (answer === "expired")
        throw new Error(
          "The person did not answer the plan card in time. Nothing was created or started; propose it again when they are back.",
        );
      if (answer !== "start") throw new Error("The person declined this plan. Nothing was created or started.");

      const results = new Map<PlanSession, Obj>();
      let folders: string[] | null = null;
      const sequence = (async () => {
        folders = await port.ensureFolders(plan.cwd, plan.folders);
        for (const s of plan.sessions) {
          const base = { name: s.name, folder: s.folder };
          try {
            const brief = planBrief(plan, s);
            const r = obj(
              await port.start(
                {
                  name: s.name,
                  cwd: plan.cwd,
                  prompt: `${s.prompt}${brief}`,
                  role: s.role.id,
                  agent: s.agent,
                  folder: s.folder,
                  ...(s.task ? { task: s.task } : {}),
                  ...s.extra,
                },
                ctx,
              ),
            );
            if (r.queued === true) results.set(s, { ...base, status: t(r.status) || "queued", id: t(r.id) || null });
            else if (s.task && t(r.key)) {
              let note: string | undefined;
              try {
                await port.message(t(r.key), brief.trim(), ctx);
              } catch {
                note = "The plan brief did not reach it: send its partners with cloud_message_session.";
              }
              results.set(s, {
                name: s.name,
                folder: t(r.folder) || s.folder,
                status: "started",
                key: t(r.key),
                role: t(r.role) || s.role.name,
                task: s.task,
                ...(note ? { note } : {}),
              });
            } else
              results.set(s, {
                ...base,
                status: "started",
                key: t(r.key) || null,
                role: t(r.role) || s.role.name,
                agent: t(r.agent) || s.agentName,
              });
          } catch (e) {
            results.set(s, { ...base, status: "failed", error: e instanceof Error ? e.message : String(e) });
          }
        }
      })();
      let failure: string | null = null;
      const wait = Math.max(0, L.callMs - L.marginMs - (port.now() - began));
      await Promise.race([
        sequence.catch((e) => {
          failure = e instanceof Error ? e.message : String(e);
        }),
        new Promise((done) => setTimeout(done, wait)),
      ]);
      const sessions = plan.sessions.map(
        (s) =>
          results.get(s) ??
          (failure
            ? { name: s.name, folder: s.folder, status: "failed", error: failure }
            : { name: s.name, folder: s.folder, status: "starting" }),
      );
      return {
        plan: plan.title,
        approved: true,
        project: homeShort(plan.cwd, port.home),
        folders: folders ?? (failure ? [] : plan.folders),
        sessions,
        next: planAdvice(sessions),
        ...(failure ? { error: failure } : {}),
      };
    },
  };
}
