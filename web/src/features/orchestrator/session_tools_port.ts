// The session tools (start, send, close, rename, restart and the rest) on
// the page's sessions, the budget and the orchestrator log.
import { requestRender } from "../../app/frame";
import { CommandError } from "../../core/errors";
import { esc } from "../../core/escape";
import { persist, ws } from "../../app/state";
import { ask } from "../../ui/toast";
import { countUnverifiedDrop, offerLeadEvent } from "../pipelines";
import { limitRefusalFor } from "../agent_view/view";
import { roleStartRefusal } from "../access/models-view";
import { offerHolderClear } from "../sessions/holder";
import * as sessionCommands from "../sessions/commands";
import { hostLabelOf } from "../sessions/hosts";
import { renameSession, sessionLifecycle } from "../sessions/view";
import type { OrchestratorLog } from "./budget";
import * as commands from "./commands";
import { filePlan, knowProjectOf, loadRoles, logbook, noticeWhileAway, placeOrchestratorStart, poolRestartRefusal } from "./page_ports";
import { startsOnlyOnHosts } from "../sessions/pool";
import { answerCard, authority, cardBusy, cardRefusal, liveSessions } from "./page_state";
import { conversationOf, hex, type Obj, str, titleOf } from "./queen_store";
import type { Starts } from "./start_pump";
import { taskChoiceDeps } from "./task_choice_deps";
import { joinWorkerRound } from "../log";
import { stateLabelOf } from "./read_page";
import { makeSessionTools } from "./tools";

export function queenSessionTools(s: Starts): ReturnType<typeof makeSessionTools> {
  return makeSessionTools(
    {
      port: {
        authority,
        onTask: (args, ctx) =>
          s.startOnTask ? Promise.resolve(s.startOnTask(args, ctx)) : Promise.reject(new Error("Starts on tasks are not ready yet.")),
        sessions: liveSessions,
        agents: () => taskChoiceDeps.agents(),
        projectAgent: (cwd) => taskChoiceDeps.projectAgent(cwd),
        roles: loadRoles,
        folderExists: (path) =>
          commands.listDir(path).then(
            () => true,
            () => false,
          ),
        place: placeOrchestratorStart,
        enforcesRights: async () => ((await commands.rolesLoad().catch(() => ({}))) as Obj).enforce_rights === true,
        worktree: async (cwd, branch, id, name, host) => {
          const grant = await sessionCommands.workerWorktree(cwd, branch, id, name, host);
          if (typeof grant?.path !== "string" || !grant.path) throw new Error(`No worktree was made for ${branch}`);
          return { path: grant.path, created: grant.created === true };
        },
        worktreeRefused: (why, host) =>
          void offerHolderClear(why, {
            host,
            hostLabel: host ? hostLabelOf(host) : undefined,
            liveHere: (id) => sessionLifecycle.live().some((x) => x.id === id && (x.state === "running" || x.state === "starting")),
          }),
        releaseWorktree: async (path, id, drop, host) => (await sessionCommands.worktreeRelease(path, id, drop, host)) === true,
        // Answers once the session's first start ran or was refused; a
        // started session's project is known before it is filed.
        add: async (record, prompt, extras, opts) => {
          const started = await new Promise<boolean>((done, refused) => {
            const taken = sessionLifecycle.startInBackground(
              record,
              prompt,
              extras,
              (why, code) => (why === null ? done(true) : refused(new CommandError(why, code ?? ""))),
              { poolChecked: opts?.poolChecked === true },
            );
            if (!taken) done(false);
          });
          if (started && typeof record.cwd === "string") await knowProjectOf(record.cwd, str(record.claudeSessionId) || str(record.id));
          return started;
        },
        filePlan,
        send: (id, text) => sessionLifecycle.sendAsTyped(id, text),
        wake: (id) => sessionLifecycle.wake(id),
        conversationTitle: titleOf,
        close: (id) => sessionLifecycle.close(id),
        rename: renameSession,
        renameClosed: (conversationId, name) => {
          ws.state.names[conversationId] = name;
          persist();
          requestRender();
        },
        restart: (id) => sessionLifecycle.restart(id),
        startsOnlyOnHosts,
        poolRestartRefusal,
        stateLabel: stateLabelOf,
        joinRound: joinWorkerRound,
        uuid: () => crypto.randomUUID(),
        randomHex4: () => hex(2),
        dropUnverified: countUnverifiedDrop,
        pipelineEvent: offerLeadEvent,
        logbook,
        consent: async (words, notice) => {
          noticeWhileAway(notice.title, notice.body);
          // Per question its header and the answer in bold.
          const body = words.items
            .map(
              (q) =>
                `<p>${q.number !== null ? `${q.number}. ` : ""}${q.header !== null ? `<strong>${esc(q.header)}</strong> · ` : ""}` +
                `${esc(q.question)} → <strong>${esc(q.answer)}</strong></p>`,
            )
            .join("");
          const choice = await ask({
            title: words.title,
            lines: [words.text],
            body,
            actions: [
              { id: "decline", label: "Decline" },
              { id: "accept", label: "Accept", primary: true, focus: true },
            ],
            cancel: "",
          });
          return choice === "accept";
        },
        answerCard,
        cardRefusal,
        cardBusy,
        limitRefusal: (agent, model) => limitRefusalFor(agent, model),
        modelRefusal: (role, claude, remote) =>
          roleStartRefusal(
            { name: role.name, source: role.source === "ondrel" || role.source === "own" ? role.source : null, model: role.model ?? "" },
            { claude, remote },
          ),
      },
      gate: s.gate,
      queue: s.queue,
      log: {
        submit: async (tool: string, args: Obj, lc: Parameters<OrchestratorLog["submit"]>[2]) => {
          await s.loaded;
          return s.log.submit(tool, args, lc);
        },
      } as unknown as OrchestratorLog,
      // Told after a start joined the queue, and run once before a start
      // is judged to wait behind older ones.
      pump: () => {
        s.saveQueue();
        return s.pump();
      },
    },
    conversationOf,
  );
}
