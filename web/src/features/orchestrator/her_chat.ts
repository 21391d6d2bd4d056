// Her conversation beside her terminal, as any Claude Code session's, with
// the sessions she started named in it, and in her chat on an ACP agent, as
// links that open them.
import { selectSession } from "../../app/frame";
import { extendConversation } from "../../app/registry";
import { ws } from "../../app/state";
import { esc } from "../../core/escape";
import { setPaneStepTitle } from "../agent_pane/view";
import { sessionMoves } from "../sessions/view";
import { str } from "./queen_store";
import { queenFolder } from "./usage";

// A text member of a tool's answer as the conversation shows it (a result
// may be cut short, so the answer is not read as a whole).
function answered(result: string, key: string): string {
  const m = new RegExp(`"${key}"\\s*:\\s*("(?:[^"\\\\]|\\\\.)*")`).exec(result);
  if (!m) return "";
  try {
    return String(JSON.parse(m[1]!)).trim();
  } catch {
    return "";
  }
}

// A start of a session, worded as its approval card's title, once its
// answer names the session: "Start “<name>” as <role> in <folder>", the
// name opening the session while it is there.
export function startedLine(tool: string, result: string, exists: (id: string) => boolean): string | null {
  if (tool !== "cloud_start_session" && !tool.endsWith("__cloud_start_session")) return null;
  const name = answered(result, "started");
  const key = answered(result, "key");
  if (!name) return null;
  const shown =
    key && exists(key) ? `<button type="button" class="conv-link" data-open-session="${esc(key)}">${esc(name)}</button>` : esc(name);
  const role = answered(result, "role");
  const folder = answered(result, "folder");
  return `Start “${shown}”${role ? ` as ${esc(role)}` : ""}${folder ? ` in ${esc(folder)}` : ""}`;
}

export function installHerChat(): void {
  let folder = "";
  void queenFolder().then((f) => (folder = f));
  sessionMoves.setHerPlace((id) => {
    const s = ws.state.sessions.find((x) => x.id === id);
    const claudeId = s ? str(s.claudeSessionId) : "";
    if (!s || s.queen !== true || s.acp === true || (str(s.agent) || "claude") !== "claude" || !claudeId) return null;
    if (str(s.host)) return { cwd: str(s.rcwd), id: claudeId, session: id, host: str(s.host) };
    return folder ? { cwd: folder, id: claudeId, session: id } : null;
  });
  const exists = (key: string) => ws.state.sessions.some((x) => x.id === key);
  extendConversation("stepLine", (_place, tool, _summary, result) => startedLine(tool, result, exists));
  // On an agent over ACP the step's title names the tool as that agent
  // words it ("mcp__cloud__cloud_start_session", "cloud_start_session (cloud MCP Server)").
  setPaneStepTitle((step) =>
    /(^|[^a-z_])cloud_start_session\b/.test(step.title) && step.output ? startedLine("cloud_start_session", step.output, exists) : null,
  );
  document.addEventListener("click", (ev) => {
    const link = (ev.target as Element).closest?.<HTMLElement>("#conv-pane [data-open-session], #agent-pane [data-open-session]");
    if (!link?.dataset.openSession) return;
    ev.preventDefault();
    selectSession(link.dataset.openSession);
  });
}
