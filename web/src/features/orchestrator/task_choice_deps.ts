// What a new session on a task is chosen from, as the page holds it: kept
// apart from the tool table so the starts loaded at boot can use it without
// pulling the table in.
import { ws } from "../../app/state";
import { agentsAnswer, loadAgents } from "../access/agents-view";
import { limitRefusalFor } from "../agent_view/view";
import * as commands from "./commands";
import { loadRoles } from "./page_ports";
import { str } from "./queen_store";
import type { TaskChoiceDeps } from "./task_choice";
import { knownRoot } from "../project/roots";
import { projectOfFolder, trimSlashes } from "../lookup/places";
import { authority } from "./page_state";

// What a new session on a task is chosen from: the roles, the agent table
// with this computer's agents list, and the project's and app's defaults.
export const taskChoiceDeps: TaskChoiceDeps = {
  roles: loadRoles,
  agents: async () => {
    await loadAgents();
    const answer = agentsAnswer();
    const table = (await commands.agentProfiles().catch(() => [])).map((p) => ({
      id: p.id,
      name: str(p.name) || p.id,
      driver: p.driver,
      asks: p.caps?.approvals !== false,
    }));
    return {
      table: table.length ? table : [{ id: "claude", name: "Claude Code", driver: "claude-pty", asks: true }],
      ready: answer && answer.provisional !== true ? answer.agents : null,
      appDefault: ws.state.defaultAgent,
    };
  },
  projectAgent: (cwd) => {
    const known = projectOfFolder(authority(), cwd, cwd.startsWith("/") ? knownRoot(cwd) : undefined);
    const root = known ? trimSlashes(known.root) : null;
    const p = root ? ws.state.projects.find((x) => trimSlashes(str(x.root)) === root) : undefined;
    return p && str(p.agent) ? str(p.agent) : null;
  },
  limitRefusal: (agent, model) => limitRefusalFor(agent, model),
  workerRole: (worker) => {
    const rec = ws.state.sessions.find((x) => x.id === worker);
    return rec ? str(rec.role) || undefined : null;
  },
};
