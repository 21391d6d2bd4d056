// Handing a session's work over to another running session (in a terminal
// or in a pane) or to a new session in the same folder: the person picks
// the receiver and whether the handing session pauses or ends; its git
// facts and the record (kept in the project's knowledge when the core can)
// become the receiver's first message.
import { intents } from "../../app/frame";
import { ws } from "../../app/state";
import { errorSentence } from "../../core/errors";
import { stores } from "../../core/stores";
import { esc } from "../../core/escape";
import { openActionMenu } from "../../ui/menu";
import { ask, toast } from "../../ui/toast";
import { paneState } from "../agent_pane/view";
import { agentCancel, agentPrompt } from "../agent_view/commands";
import { plainToolName } from "../agent_view/logic";
import { agentView } from "../agent_view/view";
import { findRole } from "../roles/editor-logic";
import { sessionLifecycle, sessionMoves } from "../sessions/view";
import * as commands from "./commands";
import {
  busThread,
  continuingSession,
  firstMessage,
  fitRecord,
  handoverRecord,
  openQuestions,
  paneWords,
  pasteSafe,
  receiversOf,
  waitingQuestions,
  type BusLine,
  type BusPeer,
  type HandoverGit,
  type Receiver,
  type ReceiverFacts,
  type Waiting,
} from "./handover";

type Obj = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v : "");

function record(id: string): Obj | null {
  return ws.state.sessions.find((s) => s.id === id) ?? null;
}

function gitFacts(v: unknown): HandoverGit | null {
  if (!v || typeof v !== "object") return null;
  const g = v as Obj;
  return typeof g.tree === "string" && Array.isArray(g.files) ? (g as unknown as HandoverGit) : null;
}

// The task a session works on: its record keeps a number or { number }.
export function taskNumber(s: Obj): number | null {
  const t = s.task;
  if (typeof t === "number" && Number.isInteger(t)) return t;
  if (t && typeof t === "object" && Number.isInteger((t as Obj).number)) return (t as Obj).number as number;
  return null;
}

// What the session waits on the person for now, as its card asks it (for a
// session in a pane, as the pane asks it).
function waitingOf(id: string): Waiting | null {
  const q = agentView(id)?.q;
  if (q?.kind === "perm") return { tool: q.tool, detail: q.detail };
  if (q?.kind === "ask") return { questions: q.questions.map((x) => ({ text: x.question, options: x.options.map((o) => o.label) })) };
  const ask = paneState(id)?.ask;
  if (ask?.kind === "perm") return { tool: plainToolName(ask.tool), detail: ask.detail };
  if (ask?.kind === "ask")
    return {
      questions: ask.questions.length
        ? ask.questions.map((x) => ({ text: x.text, options: x.options }))
        : [{ text: ask.text, options: ask.options }],
    };
  return null;
}

async function lastWords(id: string, s: Obj): Promise<{ goal: string; status: string; questions: string[] }> {
  // An agent over ACP keeps no Claude Code transcript: its pane holds the
  // conversation.
  if (s.acp === true) return { ...paneWords(paneState(id)?.items ?? []), questions: waitingQuestions(waitingOf(id)) };
  const claude = str(s.claudeSessionId);
  const cwd = str(s.host) ? str(s.rcwd) || str(s.cwd) : str(s.cwd);
  const t = claude && cwd ? await commands.transcript(cwd, claude, str(s.host) || undefined).catch(() => null) : null;
  const items = t?.items ?? [];
  const last = (kind: string) => [...items].reverse().find((i) => i.kind === kind)?.text ?? "";
  // The transcript's pending question, else what the session's card asks
  // now (an approval it waits for).
  const asked = openQuestions(t?.pending_ask);
  return { goal: last("user"), status: last("assistant"), questions: asked.length ? asked : waitingQuestions(waitingOf(id)) };
}

// The bus thread between the two sessions; none when the bus cannot be read.
async function busLines(from: Obj, fromId: string, to: Obj | null, toId: string | null): Promise<BusLine[]> {
  const snap = await commands.busSnapshot().catch(() => null);
  if (!snap?.ok) return [];
  const agents = snap.agents ?? [];
  const peer = (s: Obj, id: string, name: string): BusPeer => {
    const ids = [id, str(s.claudeSessionId)].filter((x) => x);
    const own = agents.filter((a) => ids.includes(str(a.app_session)) || ids.includes(str(a.session))).map((a) => str(a.agent_id));
    return { name, ids, agents: own.filter((a) => a) };
  };
  const names = (agent: string) => str(agents.find((a) => a.agent_id === agent)?.display_name) || agent;
  return busThread(
    snap.messages ?? [],
    peer(from, fromId, str(from.name) || "This session"),
    to && toId ? peer(to, toId, str(to.name) || "the other session") : null,
    names,
  );
}

// The display name of a session's role, found by its id or its short name;
// none without a role, or for one the registry does not hold.
async function stageName(role: string): Promise<string | null> {
  if (!role) return null;
  const reg = await commands.rolesLoad().catch(() => null);
  return str(findRole(reg?.roles ?? [], role)?.name) || null;
}

type Then = "pause" | "end";
type Target = Receiver | { new: true };

function receiverFacts(): ReceiverFacts[] {
  return ws.state.sessions.map((s) => ({
    id: str(s.id),
    name: str(s.name) || str(s.id),
    kind: str(s.kind),
    ...(s.queen === true ? { queen: true } : {}),
    state: sessionMoves.state(str(s.id)),
    driven: s.stream === true || s.acp === true,
  }));
}

const thenActions = (name: string) => [
  { id: "pause" as const, label: `Hand over and pause ${name}`, primary: true },
  { id: "end" as const, label: `Hand over and end ${name}` },
];

// The menu for a receiver that runs in a terminal: only what happens to the
// handing session is asked, at the button that asked for it when there is one.
async function askThen(name: string, other: string, at?: HTMLElement): Promise<Then | null> {
  if (at)
    return new Promise((resolve) =>
      openActionMenu(
        `Hand over to ${other}`,
        thenActions(name).map((a, i) => ({
          label: a.label,
          ...(i === 0 ? { heading: `Hand over to ${other}` } : {}),
          run: () => resolve(a.id),
        })),
        at,
      ),
    );
  const choice = await ask({
    title: `Hand over to ${other}`,
    lines: [`${other} gets ${name}'s goal, where it stands, its git facts and its patch as its first message, and goes on from there.`],
    actions: thenActions(name),
  });
  return choice === "pause" || choice === "end" ? choice : null;
}

// The session picker: a running session of this window, or a new session in
// the handing session's folder; the suggested receiver is chosen first.
async function pickTarget(
  name: string,
  folder: string,
  receivers: Receiver[],
  suggested: string | null,
): Promise<{ target: Target; then: Then } | null> {
  const first = receivers.some((r) => r.id === suggested) ? suggested! : (receivers[0]?.id ?? "new");
  const option = (value: string, text: string) =>
    `<label class="ho-pick"><input type="radio" name="ho-target" value="${esc(value)}"${value === first ? " checked" : ""}> ${esc(text)}</label>`;
  const body =
    `<fieldset class="ho-picks"><legend>Who goes on with the work</legend>` +
    receivers.map((r) => option(r.id, r.name)).join("") +
    option("new", `A new session in ${folder || "the same folder"}`) +
    `</fieldset>`;
  let picked = first;
  const choice = await ask({
    title: `Hand over ${name}'s work`,
    lines: [
      `The session you pick gets ${name}'s goal, where it stands, its git facts and its patch as its first message, and goes on from there.`,
    ],
    body,
    actions: thenActions(name),
    check: (_id, dialog) => {
      picked = dialog.querySelector<HTMLInputElement>('input[name="ho-target"]:checked')?.value ?? first;
      return true;
    },
  });
  if (choice !== "pause" && choice !== "end") return null;
  if (picked === "new") return { target: { new: true }, then: choice };
  const r = receivers.find((x) => x.id === picked);
  return r ? { target: r, then: choice } : null;
}

// Hands a session's work over: straight to a suggested receiver that runs
// in a terminal (the clash card's other session, asked in a menu at its
// button), else through the picker.
export async function handOver(fromId: string, suggested: string | null = null, at?: HTMLElement): Promise<void> {
  const from = record(fromId);
  if (!from) return;
  const name = str(from.name) || "This session";
  const receivers = receiversOf(fromId, receiverFacts());
  const direct = receivers.find((r) => r.id === suggested && r.road === "terminal");
  let target: Target;
  let then: Then;
  if (direct) {
    const chosen = await askThen(name, direct.name, at);
    if (!chosen) return;
    target = direct;
    then = chosen;
  } else {
    const picked = await pickTarget(name, str(from.host) ? str(from.rcwd) || str(from.cwd) : str(from.cwd), receivers, suggested);
    if (!picked) return;
    target = picked.target;
    then = picked.then;
  }
  // A new receiver is shown only if the person did not move or type while
  // the facts below are gathered.
  const intent = intents.intent();
  const to = "new" in target ? null : record(target.id);
  if (!("new" in target) && !to) return;
  const other = "new" in target ? "a new session" : target.name;

  const cwd = str(from.cwd);
  const host = str(from.host) || undefined;
  const gitCwd = host ? str(from.rcwd) || cwd : cwd;
  const git = gitFacts(gitCwd ? await commands.handoverGit(gitCwd, host).catch(() => null) : null);
  const [words, bus, stage] = await Promise.all([
    lastWords(fromId, from),
    busLines(from, fromId, to, "new" in target ? null : target.id),
    stageName(str(from.role)),
  ]);
  const toConversation = to ? str(to.claudeSessionId) : "";
  const { text, record: rec } = fitRecord(
    handoverRecord({
      now: Date.now(),
      uuid: crypto.randomUUID(),
      from: {
        name,
        session: fromId,
        ...(from.claudeSessionId ? { claude: str(from.claudeSessionId) } : {}),
        ...(host ? { host } : {}),
        cwd: gitCwd,
      },
      to: to ? { name: other, ...(toConversation ? { session: toConversation } : {}) } : null,
      then,
      task: taskNumber(from),
      stage,
      goal: words.goal,
      status: words.status,
      git,
      questions: words.questions,
      bus,
    }),
  );
  const saved = await commands.handoverSave(gitCwd, text).catch(() => null);
  const message = firstMessage(rec, saved?.ok ? saved.key : null, git);
  const next = "new" in target ? continuingSession(from, rec, crypto.randomUUID(), crypto.randomUUID()) : null;
  const receiverName = next ? str(next.name) : other;
  // Kept until the receiver has the message, so that a new session that
  // has not started when the page reloads still gets it.
  const id = str(rec.id);
  const done = () => stores.handoverDone(id, Date.now());
  stores.addHandover({ rec, saved: saved?.ok === true, fromKey: fromId, toKey: next ? str(next.id) : str(to?.id), at: Date.now() });
  try {
    if (next) {
      if (!sessionLifecycle.startShown(next, message, intents.mayMove(intent), done)) throw new Error("the new session could not be added");
    } else if (!("new" in target)) {
      if (target.road === "prompt") {
        await agentPrompt(target.id, message);
      } else {
        // Pasted: nothing in it may end the paste early or act as a key.
        await sessionLifecycle.type(target.id, `\x1b[200~${pasteSafe(message)}\x1b[201~`);
        await new Promise((resolve) => setTimeout(resolve, 120));
        await sessionLifecycle.type(target.id, "\r");
      }
      done();
    }
  } catch (e) {
    done();
    toast(errorSentence(`Could not hand over to ${other}`, e), { error: true });
    return;
  }
  if (then === "pause") await pause(fromId, from);
  else sessionLifecycle.close(fromId);
  toast(
    saved?.ok
      ? `Handed over to ${receiverName}; the record is kept as ${saved.key}.`
      : `Handed over to ${receiverName}. The record could not be kept, so the first message carries all of it.`,
  );
}

// Pausing stops the handing session's turn: Escape for a terminal or a
// Claude stream session (answered at once, open questions left as they
// are), a cancel of the turn for a protocol session, which takes no input.
function pause(id: string, from: Obj): Promise<unknown> {
  return (from.acp === true ? agentCancel(id) : commands.writePty(id, "\u001b")).catch(() => undefined);
}

// After a reload: a new receiver that has not started yet gets its
// hand-over as its first message when it starts (its patch was not kept;
// the record names the snapshot's tree). Every other waiting hand-over is
// let go.
export function resumeHandovers(now: number): void {
  for (const h of stores.handovers(now)) {
    const rec = h.rec as Obj;
    const id = str(rec.id);
    const to = str(h.toKey);
    const done = () => stores.handoverDone(id, Date.now());
    const s = record(to);
    const own = !!s && str((s.handover as Obj | undefined)?.id) === id;
    const message = firstMessage(rec, h.saved === true ? `handover-${id}` : null, null);
    if (!own || !sessionLifecycle.giveFirstMessage(to, message, done)) done();
  }
}
