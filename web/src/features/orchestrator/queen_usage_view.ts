// Her context and usage: the figures under her session's head, and the
// minute's check that asks her for her hand-off and compacts her
// conversation when its context grows large.
import { requestRender } from "../../app/frame";
import { ws } from "../../app/state";
import { esc } from "../../core/escape";
import { agentView } from "../agent_view/view";
import { paneState } from "../agent_pane/view";
import { agentPrompt } from "../agent_view/commands";
import { ContextSteer, compactStep, usageLine } from "./context_steer";
import { MAIN, type QueenInbox } from "./conversations";
import { conversations, type Obj, sessionOfConversation, str } from "./queen_store";
import { acpMarks, profileName, queenCommand, queenState } from "./queen_session";
import { QueenUsage, type UsagePlace } from "./usage";

// Her context, kept in bounds by asking for her hand-off and compacting.
export const steer = new ContextSteer(
  () => Date.now(),
  () => ws.state.queenCompactAt,
);

// Why her conversation was not compacted, while that holds.
const noCompact = new Map<string, string>();

// "/compact" typed into her terminal, as the person would; to an ACP agent
// it goes as a prompt, when the agent offers it.
export async function compactConversation(conv: string): Promise<void> {
  const s = sessionOfConversation(conv);
  if (!s) return;
  const id = str(s.id);
  const step = compactStep(
    s.acp === true ? { terminal: false, name: profileName(str(s.agent)), commands: acpMarks.commandsOf(conv) } : { terminal: true },
  );
  if (step.kind === "cannot") {
    noCompact.set(conv, step.why);
    return;
  }
  noCompact.delete(conv);
  if (step.kind === "prompt") {
    acpMarks.compacting(conv);
    await agentPrompt(id, step.text);
    return;
  }
  await queenCommand(id, "/compact");
}

// Her usage under her session's head: the short line, the rest as its title.
export function usageMarkup(id: string): string {
  const s = ws.state.sessions.find((x) => x.id === id);
  if (s?.queen !== true) return "";
  const conv = str(s.conv) || MAIN;
  const why = steer.compacting(conv) ? noCompact.get(conv) : undefined;
  const line = usageLine(
    queenUsage.of(conv),
    stampsOf(s),
    why ? null : steer.compacting(conv) ? "compacting" : steer.asked(conv) ? "asked" : null,
    steer.askAt(),
  );
  if (!line) return "";
  const note = why ? ` <span class="queen-usage-note">${esc(why)}</span>` : "";
  return `<span class="queen-usage" title="${esc(line.title)}"><span${line.high ? ' class="is-high"' : ""}>${esc(line.text)}</span>${note}</span>`;
}

// Her stamps: from her transcript, or on an ACP agent from its events.
function stampsOf(s: Obj): ReturnType<QueenUsage["stamps"]> {
  const conv = str(s.conv) || MAIN;
  return s.acp === true ? acpMarks.stamps(conv) : queenUsage.stamps(conv);
}

// Where each open conversation's transcripts lie, for her usage figures.
export const queenUsage = new QueenUsage();
export function queenUsagePlaces(): Array<UsagePlace & { title: string }> {
  return conversations()
    .filter((c) => !c.archived)
    .map((c) => {
      const s = sessionOfConversation(c.id);
      const episodes = (c as unknown as Obj).episodes;
      return {
        conv: c.id,
        title: c.title,
        agent: str(s?.agent) || "claude",
        cwd: str(s?.host) ? str(s?.rcwd) : "",
        ...(str(s?.host) ? { host: str(s?.host) } : {}),
        ...(s?.acp === true ? { acp: true, present: str(s.id) } : str(s?.claudeSessionId) ? { present: str(s?.claudeSessionId) } : {}),
        earlier: Array.isArray(episodes) ? episodes.filter((e): e is string => typeof e === "string" && !!e) : [],
      };
    });
}

// Every minute her usage is read again; a large context asks her for the
// hand-off (through her inbox), then compacts her conversation.
export async function steerContext(inbox: QueenInbox): Promise<void> {
  const places = queenUsagePlaces().filter((p) => p.agent === "claude" || p.acp);
  await queenUsage.refresh(places, Date.now()).catch(() => undefined);
  // Only conversations that run: asking an ended one would start it.
  const inputs = places.flatMap((p) => {
    const s = sessionOfConversation(p.conv);
    const id = str(s?.id);
    if (!s || queenState(s) !== "running") return [];
    const state = agentView(id)?.state;
    const idle = s.acp === true ? paneState(id)?.working === false && !paneState(id)?.ask : state === "idle" || state === "done";
    return [{ conv: p.conv, context: queenUsage.of(p.conv).context_tokens, stamps: stampsOf(s), idle }];
  });
  for (const a of steer.tick(inputs)) {
    if (a.kind === "ask") inbox.wake(a.conv, a.text, "message");
    else void compactConversation(a.conv).catch(() => undefined);
  }
  requestRender();
}
