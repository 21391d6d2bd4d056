// Messages typed into a session as the person would, and the check that
// the agent took them.
import { errorCode } from "../../core/errors";
import { toast } from "../../ui/toast";
import { transcript as readTranscript } from "../conversation/commands";
import { askAfterMessage, conversationTurn } from "../conversation/view";
import { agentView } from "../agent_view/view";
import { killTerminal, restartTerminal, typeInto } from "../terminals/view";
import * as commands from "./commands";
import {
  EARLIER_TURN_WAIT_MS,
  NOT_SENT_YET,
  pressEnterAt,
  SENT_CHECK_MS,
  sentChecks,
  submitDelayMs,
  userTurnCount,
  type SessionRecord,
} from "./logic";
import { conversationPlace, findRecord } from "./records";

// A message typed into the session and sent: on a host through tmux (a
// session that is gone there is started again once), here as one paste
// and Enter after it. Typed in one piece, an agent that reads a piece of
// many characters as a paste (Claude Code does) takes the Enter for a line
// of the message.
export async function submitTo(r: SessionRecord, text: string, first = false, images = 0): Promise<void> {
  const before = await userTurnsOf(r);
  const earlier = atWork(r);
  if (!r.host) {
    await typeInto(r.id, `\x1b[200~${text}\x1b[201~`);
    await new Promise((done) => setTimeout(done, submitDelayMs(images)));
    await typeInto(r.id, "\r");
  } else
    try {
      await commands.remoteSubmit(r.host, r.id, text, submitDelayMs(images));
    } catch (e) {
      // Gone there: started again once and the message sent again.
      if (errorCode(e) !== "session_gone") throw e;
      await killTerminal(r.id, true, true);
      if (!(await restartTerminal(r.id))) throw e;
      await commands.remoteSubmit(r.host, r.id, text, submitDelayMs(images));
    }
  const place = conversationPlace(r);
  if (place) askAfterMessage(place);
  void followSent(r, before, first, earlier);
}

// Whether the session's agent is at work on a turn.
function atWork(r: SessionRecord): boolean {
  return agentView(r.id)?.state === "working" || conversationTurn(conversationPlace(r) ?? { cwd: "", id: "" }) === "working";
}

// The user turns of the session's transcript, none when it has none to read.
async function userTurnsOf(r: SessionRecord): Promise<number | null> {
  const place = conversationPlace(r);
  if (!place) return null;
  const view = await readTranscript(place).catch(() => null);
  return view && !("same" in view) ? userTurnCount(view) : null;
}

// Whether a message that went into the session's input was taken: its
// transcript gained a user turn or it started working. Enter is pressed
// again on the way (an agent that was busy drawing may have missed it).
// An agent at work on an earlier turn when the message was typed says
// nothing of the message by working: the message waits in its input (or
// its queue) until that turn ends, and the checks count from then. A
// session whose conversation is not known (yet) is followed by its work
// alone, here and on a host.
async function followSent(r: SessionRecord, before: number | null, first: boolean, earlier: boolean): Promise<void> {
  const checks = sentChecks(first);
  const waitUntil = Date.now() + EARLIER_TURN_WAIT_MS;
  let check = 0;
  while (check < checks) {
    await new Promise((res) => setTimeout(res, SENT_CHECK_MS));
    const now = findRecord(r.id);
    if (!now) return;
    if (atWork(now)) {
      if (!earlier) return;
      if (Date.now() < waitUntil) continue;
      break;
    }
    earlier = false;
    const turns = await userTurnsOf(now);
    if (turns !== null && (before === null || turns > before)) return;
    check++;
    if (pressEnterAt(check, first)) {
      if (now.host) await commands.remoteEnter(now.host, now.id).catch(() => undefined);
      else await typeInto(now.id, "\r").catch(() => undefined);
    }
  }
  toast(NOT_SENT_YET);
}
