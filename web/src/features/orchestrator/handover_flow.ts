// Handing a session's work over to another running session: the person
// picks whether the handing session pauses or ends; its git facts and the
// record (kept in the project's knowledge when the core can) become the
// receiver's first message.
import { ws } from "../../app/state";
import { errorSentence } from "../../core/errors";
import { ask, toast } from "../../ui/toast";
import { sessionLifecycle } from "../sessions/view";
import * as commands from "./commands";
import { busThread, firstMessage, fitRecord, handoverRecord, openQuestions, pasteSafe, type BusLine, type BusPeer, type HandoverGit } from "./handover";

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

async function lastWords(s: Obj): Promise<{ goal: string; status: string; questions: string[] }> {
  const claude = str(s.claudeSessionId);
  if (!claude || !str(s.cwd)) return { goal: "", status: "", questions: [] };
  const t = await commands.transcript(str(s.cwd), claude, str(s.host) || undefined).catch(() => null);
  const items = t?.items ?? [];
  const last = (kind: string) => [...items].reverse().find((i) => i.kind === kind)?.text ?? "";
  return { goal: last("user"), status: last("assistant"), questions: openQuestions(t?.pending_ask) };
}

// The bus thread between the two sessions; none when the bus cannot be read.
async function busLines(from: Obj, fromId: string, to: Obj, toId: string): Promise<BusLine[]> {
  const snap = await commands.busSnapshot().catch(() => null);
  if (!snap?.ok) return [];
  const agents = snap.agents ?? [];
  const peer = (s: Obj, id: string, name: string): BusPeer => {
    const ids = [id, str(s.claudeSessionId)].filter((x) => x);
    const own = agents.filter((a) => ids.includes(str(a.app_session)) || ids.includes(str(a.session))).map((a) => str(a.agent_id));
    return { name, ids, agents: own.filter((a) => a) };
  };
  const names = (agent: string) => str(agents.find((a) => a.agent_id === agent)?.display_name) || agent;
  return busThread(snap.messages ?? [], peer(from, fromId, str(from.name) || "This session"), peer(to, toId, str(to.name) || "the other session"), names);
}

// The display name of a session's role; none without a role.
async function stageName(role: string): Promise<string | null> {
  if (!role) return null;
  const reg = await commands.rolesLoad().catch(() => null);
  const found = (reg?.roles ?? []).find((r) => r.id === role);
  return str(found?.name) || role;
}

// The hand-over menu at the clash card's button, then the hand-over itself.
export async function handOver(fromId: string, toId: string): Promise<void> {
  const from = record(fromId);
  const to = record(toId);
  if (!from || !to) return;
  const name = str(from.name) || "This session";
  const other = str(to.name) || "the other session";
  const choice = await ask({
    title: `Hand over to ${other}`,
    lines: [`${other} gets ${name}'s goal, where it stands, its git facts and its patch as its first message, and goes on from there.`],
    actions: [
      { id: "pause", label: `Hand over and pause ${name}`, primary: true },
      { id: "end", label: `Hand over and end ${name}` },
    ],
  });
  if (choice !== "pause" && choice !== "end") return;
  const cwd = str(from.cwd);
  const host = str(from.host) || undefined;
  const git = gitFacts(cwd ? await commands.handoverGit(cwd, host).catch(() => null) : null);
  const [words, bus, stage] = await Promise.all([lastWords(from), busLines(from, fromId, to, toId), stageName(str(from.role))]);
  const { text, record: rec } = fitRecord(
    handoverRecord({
      now: Date.now(),
      uuid: crypto.randomUUID(),
      from: { name, session: fromId, ...(from.claudeSessionId ? { claude: str(from.claudeSessionId) } : {}), ...(host ? { host } : {}), cwd },
      to: { name: other, ...(to.claudeSessionId ? { session: str(to.claudeSessionId) } : {}) },
      then: choice,
      task: taskNumber(from),
      stage,
      goal: words.goal,
      status: words.status,
      git,
      questions: words.questions,
      bus,
    }),
  );
  const saved = await commands.handoverSave(cwd, text).catch(() => null);
  const message = pasteSafe(firstMessage(rec, saved?.ok ? saved.key : null, git));
  try {
    await sessionLifecycle.type(toId, `\x1b[200~${message}\x1b[201~`);
    await new Promise((done) => setTimeout(done, 120));
    await sessionLifecycle.type(toId, "\r");
  } catch (e) {
    toast(errorSentence(`Could not hand over to ${other}`, e), { error: true });
    return;
  }
  if (choice === "pause") await commands.writePty(fromId, "\u001b").catch(() => undefined);
  else sessionLifecycle.close(fromId);
  toast(
    saved?.ok
      ? `Handed over to ${other}; the record is kept as ${saved.key}.`
      : `Handed over to ${other}. The record could not be kept, so the first message carries all of it.`,
  );
}
