// The state the Orchestrator's rules read (projects, folders, sessions and
// who may act on what), the live sessions as her tools see them, and the
// cards a session waits on, answered as the person would.
import type { GateSession } from "./budget";
import { appInfo, nav } from "../../app/frame";
import { ws } from "../../app/state";
import { dueAt } from "../agent_view/limits";
import { agentLimit, agentView, markAnswered, onCardAnswered } from "../agent_view/view";
import { answerPaneQuestion, paneAnswering, paneState } from "../agent_pane/view";
import { answerTerminalCard, conversationPendingAsk, onTerminalCardAnswered, terminalCardTyping } from "../conversation/view";
import { closedConversationList } from "../sessions/view";
import { probes } from "../sessions/hosts";
import { hostFolderAliases } from "../lookup/places";
import type { SessionRecord } from "../sessions/logic";
import { sessionConversationPlace, sessionState } from "../sessions/view";
import { terminalParked } from "../terminals/view";
import type { AuthorityState, KnownProject, SessionFacts } from "./authority";
import { answerText, cardQuestionsOf, type CardAnswer, type CardQuestion } from "./card_answers";
import { MAIN } from "./conversations";
import { projectLabel } from "./folders";
import { knownRoot } from "../project/roots";
import { str } from "./queen_store";
import type { LiveSession } from "./tools";

// The home folders of the hosts whose probe said it.
function hostHomes(): string[] {
  return [...probes.values()].flatMap((a) => (typeof a.home === "string" && a.home ? [a.home] : []));
}

export function authority(): AuthorityState {
  const projects: KnownProject[] = ws.state.projects.map((p) => ({
    // Its label: two projects in folders of one name are told apart by
    // the folder above.
    name: projectLabel(p, ws.state.projects),
    root: str(p.root),
    // Its folder on the host it runs on names it too.
    aliases: [
      ...(Array.isArray(p.aliases) ? (p.aliases as string[]) : []),
      ...(str(p.remoteRoot) ? hostFolderAliases(str(p.remoteRoot), hostHomes()) : []),
    ],
    ...(typeof p.level === "string" ? { level: p.level } : {}),
  }));
  // A session's project: the one whose root is its folder's detected
  // project root (a worktree's is its main checkout), once that is known.
  const detected = (cwd: string) => {
    const root = cwd ? knownRoot(cwd) : undefined;
    return root && projects.some((p) => p.root === root) ? { project: root } : {};
  };
  const sessions: SessionFacts[] = ws.state.sessions.map((s) => ({
    id: str(s.id),
    name: str(s.name) || str(s.id),
    cwd: str(s.cwd),
    ...detected(str(s.cwd)),
    ...(s.claudeSessionId ? { claudeSessionId: str(s.claudeSessionId) } : {}),
    ...(s.queen === true ? { queen: true, conversation: str(s.conv) || MAIN } : {}),
  }));
  return {
    home: appInfo.home ?? "",
    appLevel: ws.state.queenMay,
    projects,
    folders: ws.state.folders.map((f) => ({
      id: str(f.id),
      name: str(f.name),
      ...(f.project ? { project: str(f.project) } : {}),
      ...(f.level ? { level: str(f.level) } : {}),
    })),
    assignments: ws.state.assign,
    sessions,
    closed: closedConversationList().map((c) => ({ id: c.id, name: c.name, cwd: c.cwd })),
  };
}

// How many times a card of each session was answered from the window; a
// card that the session asks again after an answer is another card.
const answeredCount = new Map<string, number>();
export function watchCardAnswers(): void {
  const count = (id: string) => void answeredCount.set(id, (answeredCount.get(id) ?? 0) + 1);
  onCardAnswered(count);
  onTerminalCardAnswered(count);
}

// The card a session waits on: its agent's question or approval (sessions
// the app drives), else the question its transcript holds open. A
// question's id is its request's, with the count of answers given so far.
export function cardOf(id: string): LiveSession["q"] {
  const v = agentView(id);
  const seq = String(answeredCount.get(id) ?? 0);
  if (v?.q?.kind === "perm") return { kind: "perm" };
  if (v?.q?.kind === "ask") return { kind: "ask", questions: cardQuestionsOf(v.q.questions), id: `${v.q.requestId ?? ""}#${seq}` };
  const place = sessionConversationPlace(id);
  const questions = place ? cardQuestionsOf(conversationPendingAsk(place)) : [];
  return questions.length ? { kind: "ask", questions, id: `#${seq}` } : undefined;
}

// Whether the person has answered some of a session's questions in its
// pane: the rest of the card is theirs to finish.
export function cardBegun(id: string): boolean {
  const ask = paneState(id)?.ask;
  return ask?.kind === "ask" && ask.step > 0;
}

// A question held as a request of the session's driver (stream or ACP); a
// terminal session's hook also reports a request id, but its answer goes
// through the terminal's picker.
function driven(id: string): boolean {
  const rec = ws.state.sessions.find((s) => s.id === id);
  return !!rec && (rec.stream === true || rec.acp === true);
}

// The answers go to the card as the person's would, marked as an agent's:
// the session records "Answered: …" and its card is cleared; a driven
// session gets them as its request's answer, a terminal's picker has them
// typed in.
export async function answerCard(id: string, questions: CardQuestion[], answers: CardAnswer[]): Promise<void> {
  const texts = questions.map((q, i) => answerText(q, answers[i]!));
  if (driven(id)) {
    if (!(await answerPaneQuestion(id, texts))) throw new Error("The card is no longer open.");
    return;
  }
  markAnswered(id, true, `Answered: ${texts.join(" · ")}`, "agent");
  await answerTerminalCard(id, questions, answers);
}

// True while answers of the person's or of an agent go into the session's
// card.
export function cardBusy(id: string): boolean {
  return paneAnswering(id) || terminalCardTyping(id);
}

// A terminal's picker takes a choice by its number, one key of 1 to 9: an
// answer that needs a higher one (the own answer comes after the options)
// stays with the person.
export function cardRefusal(id: string, questions: CardQuestion[], answers: CardAnswer[]): string | null {
  if (driven(id)) return null;
  const fits = questions.every((q, i) => {
    const a = answers[i];
    return !a || (a.picks.every((p) => p < 9) && (a.other === null || q.options.length < 9));
  });
  return fits ? null : "its terminal numbers at most nine choices of a question; ask the person instead";
}

export function liveSessions(): LiveSession[] {
  return ws.state.sessions.map((s) => {
    const id = str(s.id);
    // A chat or ACP session runs in its pane, not in a terminal.
    const state = sessionState(s as unknown as SessionRecord);
    const q = cardOf(id);
    return {
      id,
      name: str(s.name) || id,
      cwd: str(s.cwd),
      ...(s.role ? { role: str(s.role) } : {}),
      ...(s.queen === true ? { queen: true, conv: str(s.conv) || MAIN } : {}),
      ...(s.ward === true ? { ward: true, wardOf: str(s.wardOf) || MAIN } : {}),
      ...(s.spawnedBy ? { spawnedBy: str(s.spawnedBy) } : {}),
      alive: state === "running" || state === "starting",
      ...(state === "starting" ? { starting: true } : {}),
      ...(s.onMac === true && !s.host ? { onMac: true } : {}),
      ...(terminalParked(id) ? { parked: true } : {}),
      ...(agentView(id)?.state ? { state: agentView(id)!.state } : q?.kind === "ask" ? { state: "input" } : {}),
      ...(q ? { q } : {}),
    };
  });
}

// The sessions the budget counts: wards of a conversation and the helpers
// they started, while they run.
export function wardSessions(): GateSession[] {
  const live = liveSessions();
  const out: GateSession[] = [];
  for (const s of live) {
    const conv = wardConversation(live, s);
    if (!conv) continue;
    // While its provider's limit is in force it holds no slot.
    const limit = agentLimit(s.id);
    out.push({
      key: s.id,
      conv,
      name: s.name,
      ...(s.state ? { state: s.state } : {}),
      ...(s.alive ? {} : { parked: true }),
      ...(limit && !limit.ended ? { limitUntil: dueAt(limit), limitProvider: limit.provider } : {}),
    });
  }
  return out.filter((x) => !x.parked);
}

// The conversation a session works for: its own as a ward, else that of
// the ward that started it; none for the rest.
function wardConversation(live: LiveSession[], s: LiveSession): string | null {
  if (s.queen) return null;
  const parent = s.spawnedBy ? live.find((x) => x.id === s.spawnedBy) : undefined;
  return s.ward ? s.wardOf! : parent?.ward ? parent.wardOf! : null;
}

export function wardConversationOf(id: string): string | null {
  const live = liveSessions();
  const s = live.find((x) => x.id === id);
  return s ? wardConversation(live, s) : null;
}

// A card of her side panel, made on first use: null while her
// conversation is not the one shown (the card is hidden then).
export function queenPanelCard(id: string, className: string, shown: boolean, made?: (el: HTMLElement) => void): HTMLElement | null {
  const pad = document.querySelector<HTMLElement>("#insp .insp-pad");
  if (!pad) return null;
  let el = document.getElementById(id);
  if (!shown || nav.view !== "session" || !ws.state.sessions.some((x) => x.id === nav.selected && x.queen === true)) {
    if (el) el.hidden = true;
    return null;
  }
  if (!el) {
    el = document.createElement("section");
    el.id = id;
    el.className = className;
    pad.append(el);
    made?.(el);
  }
  el.hidden = false;
  return el;
}
