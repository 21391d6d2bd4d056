// The terminal view of a session whose agent runs over ACP: the commands
// that agent runs, their output and their ends. No program runs behind it.
import { onEvent } from "../../core/events";
import type { PayloadOf } from "../../core/ipc";
import { openTerminal, showInTerminal, terminalState } from "../terminals/view";
import { agentCommandText } from "./logic";
import { findRecord } from "./records";
import { viewOf } from "./session_state";
import type { SessionRecord } from "./logic";

// The session's terminal view, opened behind the shown one when it is
// first needed.
export function commandViewOf(r: SessionRecord): string {
  const v = viewOf(r.id);
  if (v.commandView && terminalState(v.commandView)) return v.commandView;
  const id = crypto.randomUUID();
  v.commandView = id;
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
  const r = ev.ws_session ? findRecord(ev.ws_session) : null;
  if (!r?.acp) return;
  const text = agentCommandText(ev);
  if (text) showInTerminal(commandViewOf(r), text);
}

export function installAgentCommands(): void {
  onEvent("acp-terminal", onAgentCommand);
}
