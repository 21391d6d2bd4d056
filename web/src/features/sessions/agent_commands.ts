// The terminal view of a session whose agent runs over ACP: the commands
// that agent runs, their output and their ends. No program runs behind it.
import { ws } from "../../app/state";
import { onEvent } from "../../core/events";
import type { PayloadOf } from "../../core/ipc";
import { openTerminal, showInTerminal, terminalState } from "../terminals/view";
import { agentCommandText } from "./logic";
import { findRecord, recordOf } from "./records";
import { viewOf } from "./session_state";
import type { SessionRecord } from "./logic";

// The Orchestrator's conversations have no view state here: theirs, by
// session id.
const herViews = new Map<string, { commandView?: string }>();

// The session over ACP that an id names: one of the list, or an
// Orchestrator's conversation whose agent runs over ACP.
export function acpSessionOf(id: string | null): SessionRecord | null {
  if (!id) return null;
  const r = findRecord(id);
  if (r) return r.acp ? r : null;
  const stored = ws.state.sessions.find((s) => s.id === id);
  if (stored?.queen !== true || stored.acp !== true) return null;
  return recordOf({ ...stored, queen: false });
}

// The Orchestrator's conversation whose terminal view this is, if any.
export function herCommandViewOwner(terminal: string | null): SessionRecord | null {
  for (const [id, held] of herViews) if (terminal && held.commandView === terminal) return acpSessionOf(id);
  return null;
}

// The session's terminal view, opened behind the shown one when it is
// first needed.
export function commandViewOf(r: SessionRecord): string {
  const held = findRecord(r.id) ? viewOf(r.id) : (herViews.get(r.id) ?? herViews.set(r.id, {}).get(r.id)!);
  if (held.commandView && terminalState(held.commandView)) return held.commandView;
  const id = crypto.randomUUID();
  held.commandView = id;
  openTerminal({
    id,
    name: `Terminal · ${r.name}`,
    folder: r.cwd,
    starter: () => Promise.resolve(),
    start: false,
    behind: true,
    viewOnly: true,
  });
  return id;
}

function onAgentCommand(ev: PayloadOf<"acp-terminal">): void {
  const r = acpSessionOf(ev.ws_session ?? null);
  if (!r) return;
  const text = agentCommandText(ev);
  if (text) showInTerminal(commandViewOf(r), text);
}

export function installAgentCommands(): void {
  onEvent("acp-terminal", onAgentCommand);
}
