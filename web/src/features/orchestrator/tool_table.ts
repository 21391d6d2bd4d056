// The table of her tools: the shared tools of other features (tasks, bus,
// knowledge, history, pipelines, documents, the graph), her budget, the
// folders, roles and conversations, and her session tools; each group made
// on the page's state here.
import { appInfo, requestRender } from "../../app/frame";
import { persist, ws } from "../../app/state";
import { showToast, toast } from "../../ui/toast";
import { agentView } from "../agent_view/view";
import { busTools } from "../bus";
import { docsTools } from "../docs";
import { intelTools } from "../intel";
import { knowledgeTools } from "../knowledge";
import { historyTools, joinWorkerRound } from "../log";
import { pipelineTools } from "../pipelines";
import { moveEverythingFor } from "../remote_move";
import { closedConversationList, findClosedConversation, noteResumed } from "../sessions/view";
import { sessionLifecycle } from "../sessions/view";
import { hostLabelOf } from "../sessions/hosts";
import { loadCloudForTool, projectStatus, sameAccount, store as taskStore } from "../tasks/store";
import { projects as taskProjects } from "../tasks/view";
import { type TaskChooser, taskStartChecks, taskStartProject, taskTools } from "../tasks/tools";
import { currentWorkers } from "../presence/view";
import { state as busState } from "../bus/feed";
import { terminalState } from "../terminals/view";
import type { ApprovalQueue } from "./approvals";
import { findAgent, findRecent, sessionProject } from "./authority";
import { makeBudgetTool } from "./budget_tool";
import * as commands from "./commands";
import { MAIN, type QueenInbox, conversationMessage, conversationStart, unquotedTitle } from "./conversations";
import type { ToolFn } from "./executor";
import { type FolderRecords, makeFolderTools } from "./folders";
import { taskNumber as taskOf } from "./handover_flow";
import {
  filePlan,
  fileInto,
  historySession,
  loadRoles,
  noticeWhileAway,
  readShownNames,
  summaryContext,
  toolPlaces,
  toolProject,
} from "./page_ports";
import { buildHostLabel, startsOnlyOnHosts } from "../sessions/pool";
import { installPlanTool } from "./plan_page";
import { projectArg } from "../lookup/places";
import { authority, liveSessions } from "./page_state";
import { knownRoot, rootReady } from "../project/roots";
import { conversations, conversationOf, type Obj, saveConversations, sessionOfConversation, str, titleOf } from "./queen_store";
import { pasteAndSubmit } from "./queen_session";
import { queenUsage, queenUsagePlaces } from "./queen_usage_view";
import { makeReadAdapter, stateLabelOf } from "./read_page";
import { makeReadTools, memoryWithReminders } from "./read_tools";
import { makeResumeTool } from "./resume";
import { rolesAnswer } from "./roles_tool";
import { inQuietHours, quietSetting } from "./schedule";
import { makeSetRoleTool } from "./set_role";
import type { Starts } from "./start_pump";
import { taskChoice, taskKeyAgent } from "./task_choice";
import { taskChoiceDeps } from "./task_choice_deps";
import { actionSummary } from "./summary";
import { budgetedTaskStart } from "./task_start";
import { checkWorker, keyRole, logContext, type makeSessionTools, workerSender } from "./tools";
import { withQueenUsage } from "./usage";

// What the tool groups are made on.
// A session's role id for the worker check ("" for none), or null when the
// app has no such session.
function workerRole(id: string): string | null {
  const rec = ws.state.sessions.find((x) => x.id === id);
  return rec ? str(rec.role) : null;
}

export interface ToolWiring {
  starts: Starts;
  inbox: QueenInbox;
  approvals: ApprovalQueue;
  sessionTools: ReturnType<typeof makeSessionTools>;
  pointAt: { memory: { key: string; at: number } | null };
  pacemaker: { dueAt(conv: string): number | null };
  reminders: { tools: Record<string, ToolFn> };
  convPort: Parameters<typeof conversationStart>[0];
}

// The whole table her calls and the queued starts go through: the groups
// below, the start on a task as the log runs it, and the plan tool.
export function toolTable(w: ToolWiring): Record<string, ToolFn> {
  const tools = makeTools(w);
  wireTaskStart(w.starts, tools);
  return Object.assign(
    tools,
    installPlanTool({
      authority,
      roles: loadRoles,
      folderExists: (path) =>
        commands.listDir(path).then(
          () => true,
          () => false,
        ),
      tools: w.sessionTools.tools,
      home: () => appInfo.home ?? "",
    }),
  );
}

// The role and agent of a new session on a task.
const chooseOnTask: TaskChooser = (args, ctx, cwd) => taskChoice(taskChoiceDeps, args, ctx, cwd);

export function makeTools(w: ToolWiring): Record<string, ToolFn> {
  return {
    ...makeReadTools(withQueenUsage(makeReadAdapter(authority, w.pointAt), queenUsage, queenUsagePlaces)),
    ...taskTools(
      (ctx) =>
        ctx.worker
          ? { spawnedBy: ctx.worker }
          : ctx.fromQueen || ctx.queued
            ? { ward: true, wardOf: ctx.queued ?? conversationOf(ctx.caller) ?? MAIN }
            : {},
      chooseOnTask,
      runsElsewhere,
      {
        folder: (value) => projectArg(authority(), value),
        session: (name) => findAgent(authority(), name, true)?.id ?? null,
      },
    ),
    ...busTools({
      project: toolProject,
      status: projectStatus,
      loadStatus: (p) => loadCloudForTool(p),
      sameAccount: (account) => {
        const mine = taskStore.computer.status?.account;
        return typeof mine !== "string" || !mine || sameAccount(mine, account);
      },
      notice: (text) => toast(text),
      hostLabel: (alias) => hostLabelOf(alias) || alias,
    }),
    ...historyTools({ home: () => appInfo.home ?? "", sessionName: historySession }),
    ...pipelineTools({ authority }),
    ...w.reminders.tools,
    ...budgetTools(w),
    ...folderTools(w),
    ...w.sessionTools.tools,
    ...docsTools(toolPlaces),
    ...knowledgeTools(toolPlaces),
    cloud_memory: (args, ctx) => memoryWithReminders(knowledgeTools(toolPlaces).cloud_memory, w.reminders.tools, args, ctx),
    ...intelTools(toolPlaces),
    cloud_set_role: setRoleTool(),
    cloud_roles: async () => {
      const reg = await commands.rolesLoad();
      const a = authority();
      const running = liveSessions()
        .filter((s) => s.alive && !s.queen && ws.state.sessions.some((x) => x.id === s.id && x.kind === "agent" && !x.shellOf))
        .map((s) => {
          const root = sessionProject(a, { id: s.id, name: s.name, cwd: s.cwd });
          return {
            project: (root && a.projects.find((p) => p.root === root)?.name) || s.cwd.replace(/\/+$/, "").split("/").pop() || s.cwd,
          };
        });
      return rolesAnswer(reg.roles ?? [], running);
    },
    cloud_resume_session: makeResumeTool(
      {
        // Widened by the core's lookup first; then named as the rules
        // name a closed conversation (an ambiguous name fails).
        find: async (text) => {
          const looked = await findClosedConversation(text);
          const named = findRecent(authority(), text);
          return (named && closedConversationList().find((c) => c.id === named.id)) ?? looked;
        },
        workerRole,
        roles: loadRoles,
        reserve: (conv) => w.starts.gate.reserve(conv, titleOf(conv)),
        settle: (reservation, key) => w.starts.gate.settle(reservation, key),
        release: (key) => w.starts.gate.release(key),
        uuid: () => crypto.randomUUID(),
        resume: (record) => {
          noteResumed(String(record.id));
          return sessionLifecycle.resumeInBackground(record);
        },
        file: fileInto,
      },
      conversationOf,
    ),
    cloud_conversation_start: async (args) => conversationStart(w.convPort, args),
    cloud_conversation_message: async (args) => conversationMessage(w.convPort, args),
    cloud_conversation_title: async (args, ctx) => {
      const conv = conversationOf(ctx.caller) ?? MAIN;
      const title = unquotedTitle(args.title);
      if (!title) throw new Error("Give a short title.");
      const list = conversations();
      const c = list.find((x) => x.id === conv);
      if (!c || c.archived) throw new Error("This conversation is archived.");
      if (c.named === "person") return { kept: c.title, note: "The person named this conversation." };
      c.title = title;
      c.named = "queen";
      const s = sessionOfConversation(conv);
      if (s) s.name = `Orchestrator · ${title}`;
      saveConversations(list);
      return {
        titled: title,
        bus_name: `Orchestrator · ${title}`,
        note: `Set your bus name now: ctx_agent action status, status active, message "Orchestrator · ${title}".`,
      };
    },
  };
}

// Her budget of working sessions: its settings, and the offer to turn
// her plan's pacemaker on (asked once per conversation).
function budgetTools(w: ToolWiring): Record<string, ToolFn> {
  // The conversations offered it already.
  const offered = new Set<string>();
  return makeBudgetTool({
    conversations: () =>
      conversations().map((c) => ({
        id: c.id,
        title: c.title,
        ...(c.named ? { named: c.named } : {}),
        ...(c.archived ? { archived: true } : {}),
      })),
    conversationOf,
    settings: () => {
      // Kept in the workspace as stored: the budget, scopes and holds.
      const st = ws.state.carried;
      if (!st.pacemaker || typeof st.pacemaker !== "object") st.pacemaker = {};
      return st.pacemaker as Obj;
    },
    save: () => {
      persist();
      requestRender();
    },
    gate: w.starts.gate,
    queue: w.starts.queue,
    saveQueue: w.starts.saveQueue,
    now: () => Date.now(),
    nextTickInMin: (conv) => {
      const at = w.pacemaker.dueAt(conv);
      return at === null ? null : Math.max(0, Math.round((at - Date.now()) / 60_000));
    },
    offerTurnOn: (conv, title) => {
      if (offered.has(conv)) return "asked_before";
      if (inQuietHours(quietSetting(ws.state.quiet), Date.now())) return "quiet_hours";
      offered.add(conv);
      const st = ws.state.carried;
      const tickMin = typeof (st.pacemaker as Obj | undefined)?.tickMin === "number" ? ((st.pacemaker as Obj).tickMin as number) : 20;
      showToast(
        `${title} has a plan to work on, but it is off. Turn it on to let it look for work by itself every ${tickMin} min; each wake uses the model.`,
        {
          label: "Turn on",
          run: () => {
            const p = (st.pacemaker ?? (st.pacemaker = {})) as Obj;
            const ticking = (p.ticking ?? (p.ticking = {})) as Obj;
            ticking[conv] = true;
            if (p.holds && typeof p.holds === "object") delete (p.holds as Obj)[conv];
            persist();
            toast(`${title} now works on its own: every ${tickMin} min it looks for work, and each wake uses the model.`);
          },
        },
        60_000,
      );
      return "shown";
    },
  });
}

// Folders of the sidebar, their records and what moving them needs.
function folderTools(w: ToolWiring): Record<string, ToolFn> {
  return makeFolderTools({
    records: () => ws.state as unknown as FolderRecords,
    authority,
    sessions: () => ws.state.sessions,
    stateLabel: stateLabelOf,
    rootReady,
    knownRoot,
    sharing: (root) => {
      const p = taskProjects().find((x) => x.root === root);
      const status = p ? projectStatus(p) : null;
      if (!status?.ok || !status.project) return { shared: null, vault: null, openTasks: null };
      const shared = status.project.shared === true;
      const list = taskStore.cloud.get(root)?.list;
      const open =
        shared && list?.ok ? list.tasks.filter((t) => ["proposed", "open", "claimed", "submitted"].includes(str(t.state))).length : null;
      return { shared, vault: shared ? (status.project.vault ?? null) : null, openTasks: open };
    },
    closedFolders: () => closedConversationList().map((c) => c.cwd),
    otherWorkers: () => currentWorkers().map((w) => ({ address: w.address ?? null, role: w.role ?? null, state: w.state ?? null })),
    save: () => {
      persist();
      requestRender();
    },
    askPerson: async (tool, args, who, reason) => {
      await readShownNames().catch(() => undefined);
      const s = actionSummary(tool, args, summaryContext());
      noticeWhileAway(`${who} asks for your approval`, s.title);
      return w.approvals.ask({ who, title: s.title, detail: s.detail, reason });
    },
    tell: (text) => toast(text),
    uuid: () => crypto.randomUUID(),
    defaultHost: () => commands.defaultHost().catch(() => ""),
    moves: {
      moveEverything: (host) => moveEverythingFor(host),
    },
  });
}

// Setting a session's role, with its brief and a restart where needed.
function setRoleTool(): ToolFn {
  return makeSetRoleTool({
    target: (name) => {
      // "queen" names the default conversation's session, which has no
      // worker role to set; the tool says so.
      if (/^queen$/i.test(name.trim())) {
        const q = sessionOfConversation(MAIN);
        const id = str(q?.id);
        if (!q || !id) return null;
        const base = { id, name: str(q.name) || id, cwd: str(q.cwd), queen: true, agentSession: true, claudeTerminal: false };
        return { ...base, running: false, starting: false, solo: false };
      }
      const found = findAgent(authority(), name, true);
      const rec = found ? ws.state.sessions.find((x) => x.id === found.id && x.queen !== true) : undefined;
      if (!rec) return null;
      const id = str(rec.id);
      const term = terminalState(id);
      const driven = rec.stream === true || rec.acp === true;
      const task = taskOf(rec);
      return {
        id,
        name: str(rec.name) || id,
        // On a host its folder there.
        cwd: (str(rec.host) && str(rec.rcwd)) || str(rec.cwd),
        ...(str(rec.host) ? { host: str(rec.host) } : {}),
        ...(str(rec.role) ? { role: str(rec.role) } : {}),
        ...(rec.onMac === true && !str(rec.host) ? { onMac: true } : {}),
        agentSession: rec.kind === "agent",
        claudeTerminal: !driven && (str(rec.agent) || "claude") === "claude",
        ...(str(rec.agent) ? { agent: str(rec.agent) } : {}),
        running: driven
          ? agentView(id)?.state !== undefined && agentView(id)?.state !== "exited"
          : term === "running" || term === "starting",
        starting: term === "starting",
        ...(agentView(id)?.state ? { state: agentView(id)!.state } : {}),
        solo: !rec.spawnedBy && rec.ward !== true && task === null,
        ...(task !== null ? { task } : {}),
        ...(str(rec.spawnedBy) ? { spawnedBy: str(rec.spawnedBy) } : {}),
      };
    },
    workerCheck: (ctx, target) => checkWorker(workerRole, loadRoles, ctx, target),
    roles: loadRoles,
    agentProfile: async (agent) => {
      const p = (await commands.agentProfiles().catch(() => [])).find((x) => x.id === agent);
      return p ? { name: str(p.name) || agent, asks: p.caps?.approvals !== false } : null;
    },
    enforcesRights: async () => ((await commands.rolesLoad().catch(() => ({}))) as Obj).enforce_rights === true,
    sender: async (ctx) => {
      if (ctx.fromQueen) return { kind: "queen", title: titleOf(conversationOf(ctx.caller) ?? MAIN) };
      const w = ctx.worker ? ws.state.sessions.find((x) => x.id === ctx.worker) : undefined;
      return w ? workerSender({ name: str(w.name), key: str(w.id), role: str(w.role) }, await loadRoles()) : null;
    },
    agentSetRole: async (id, agent, role) => void (await commands.agentSetRole(id, agent, role)),
    setRole: (id, role) => {
      const rec = ws.state.sessions.find((x) => x.id === id);
      if (!rec) return;
      rec.role = role;
      delete rec.model;
      delete rec.effort;
      delete rec.permission;
      persist();
      requestRender();
    },
    restart: (id) => void sessionLifecycle.restart(id),
    brief: async (role, t) =>
      commands.roleBrief({
        id: role,
        ...(t.onMac && (await startsOnlyOnHosts()) ? { onMac: await buildHostLabel() } : {}),
        ...(t.cwd ? { cwd: t.cwd, ...(t.host ? { host: t.host } : {}) } : {}),
        ...(t.task !== undefined ? { task: t.task } : {}),
        ...(t.solo ? { solo: true } : {}),
      }),
    send: (id, text) => pasteAndSubmit(id, text),
  });
}

// The folder of the project a start on a task names, or null when it names
// none (the start answers why).
function taskRoot(args: Obj): string | null {
  try {
    return taskStartProject(args.project ?? args.vault).root;
  } catch {
    return null;
  }
}

// Starts on tasks pass through the orchestrator log like session starts,
// so a repeated call does not start twice.
function wireTaskStart(starts: Starts, tools: Record<string, ToolFn>): void {
  const startOnTaskUnfiled = tools.cloud_start_on_task!;
  starts.startOnTask = budgetedTaskStart({
    check: (args, ctx) => taskStartChecks(args, ctx, chooseOnTask),
    // A new session on a task is filed by its plan tag, else into "Tasks".
    start: async (args, ctx) => {
      const answer = (await startOnTaskUnfiled(args, ctx)) as Obj;
      const key = answer && typeof answer.key === "string" && !str(args.session).trim() ? answer.key : null;
      if (key && (!ctx.worker || str(args.folder).trim())) {
        const rec = ws.state.sessions.find((x) => x.id === key);
        const folder = filePlan(
          str(rec?.claudeSessionId) || key,
          str(rec?.cwd) || str(answer.project),
          str(answer.started),
          str(args.folder).trim() || null,
          true,
        );
        if (folder) answer.folder = folder;
      }
      return answer;
    },
    parkedWard: (session) => {
      const key = findAgent(authority(), session, true)?.id;
      const s = key ? liveSessions().find((x) => x.id === key) : undefined;
      return s && !s.queen && s.ward && s.parked ? { key: s.id, conv: s.wardOf ?? MAIN } : null;
    },
    gate: starts.gate,
    queue: starts.queue,
    conversationOf,
    title: titleOf,
    pump: () => {
      starts.saveQueue();
      return starts.pump();
    },
    uuid: () => crypto.randomUUID(),
    joinRound: joinWorkerRound,
    // A queued start keeps the project it names as its folder.
    resolved: (args) => {
      const root = taskRoot(args);
      return root ? { ...args, project: root } : args;
    },
  });
  tools.cloud_start_on_task = async (args, ctx) => {
    await starts.loaded;
    const lc = logContext(ctx, ctx.fromQueen ? (conversationOf(ctx.caller) ?? MAIN) : null);
    const role = keyRole(await taskChoiceDeps.roles().catch(() => []), str(args.role));
    if (role) lc.role = role;
    const root = taskRoot(args);
    if (root) lc.project = root;
    lc.agent = await taskKeyAgent(taskChoiceDeps, args, root);
    // The session it is given to, by its key however it was named.
    const session = str(args.session).trim();
    if (session) lc.session = findAgent(authority(), session, true)?.id ?? session;
    return starts.log.submit("cloud_start_on_task", args, lc);
  };
}

// A name the Orchestrator knows that is no session of this app: a worker
// another computer runs, or an agent on the bus that no session here
// started.
function runsElsewhere(name: string): boolean {
  const want = name.trim().toLowerCase();
  if (!want || ws.state.sessions.some((s) => s.id === name || String(s.name ?? "").toLowerCase() === want)) return false;
  const named = (...v: unknown[]) => v.some((x) => typeof x === "string" && x.trim().toLowerCase() === want);
  return (
    currentWorkers().some((w) => named(w.display_name, w.session_name, w.name)) ||
    busState.agents.some((a) => a.alive && !a.app_session && named(a.display_name, a.agent_id))
  );
}
