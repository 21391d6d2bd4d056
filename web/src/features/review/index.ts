// The change review's recording: agent events become the core's turn marks,
// touched paths and command phases; each mark refreshes the session's turns.
import { requestRender } from "../../app/frame";
import { ws } from "../../app/state";
import { onEvent } from "../../core/events";
import * as commands from "./commands";
import { ReviewRecorder, type ReviewSession } from "./logic";

type Obj = Record<string, unknown>;

function sessions(): ReviewSession[] {
  return (ws.state.sessions as Obj[])
    .filter((s) => typeof s.id === "string")
    .map((s) => ({
      id: s.id as string,
      cwd: typeof s.cwd === "string" && s.cwd !== "" ? s.cwd : null,
      host: typeof s.host === "string" && s.host !== "" ? s.host : null,
      claudeSessionId: typeof s.claudeSessionId === "string" ? s.claudeSessionId : undefined,
      parked: s.parked === true,
      queen: s.queen === true || s.role === "queen",
    }));
}

export const recorder = new ReviewRecorder(sessions, {
  mark: commands.reviewMark,
  touch: commands.reviewTouch,
  tool: commands.reviewTool,
  turns: commands.reviewTurns,
  log: (label, e) => console.error(label, e),
  changed: () => requestRender(),
});

export function install(): void {
  onEvent("agent-event", (payload) => void recorder.handle(payload as Parameters<ReviewRecorder["handle"]>[0]));
}
