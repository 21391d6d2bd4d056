// The Lead: the person's own coding session outside the app, reaching the
// agent endpoint with the Lead token. It may read, message, remind, notify
// and start sessions; its messages to one target within a window are held
// and sent together when the window ends, and it has a cap of acting calls
// per window.
import { LEAD_MARKER } from "./framing";
import { TOOL_POLICY } from "./tool_policy.gen";

type Obj = Record<string, unknown>;

// The tools open to the Lead, as their policy in the tool catalogue says
// (tool_policy.gen.ts): those open to every agent only read; the rest act.
const leadTools = (reading: boolean) =>
  new Set(
    Object.keys(TOOL_POLICY).filter((tool) => {
      const callers = TOOL_POLICY[tool]!.callers;
      return callers.includes("lead") && callers.includes("external") === reading;
    }),
  );
export const LEAD_READ_TOOLS = leadTools(true);
export const LEAD_ACTING_TOOLS = leadTools(false);
const BATCHED = new Set(["cloud_message_session", "cloud_conversation_message", "cloud_notify"]);
export const LEAD_CALLS_PER_WINDOW = 12;

const trimmed = (v: unknown) => (typeof v === "string" ? v.trim() : "");

// Why the Lead may not make this call, or null.
export function leadRefusal(tool: string, args: Obj): string | null {
  if (LEAD_READ_TOOLS.has(tool)) return null;
  if (!LEAD_ACTING_TOOLS.has(tool))
    return `${tool} is not open to the Lead: the Lead token covers messages, reminders, notifications and starting sessions, never what the person decides in the app (approvals, plan scope, budget, task decisions, merges, verify). This call was refused and logged.`;
  const a = args.answers;
  if (tool === "cloud_message_session" && a !== undefined && a !== null && a !== "" && !(Array.isArray(a) && a.length === 0))
    return "The Lead does not answer a session's approval or question card: those stay the person's, on the card. Send the message without answers. This call was refused and logged.";
  return null;
}

// The Lead's arguments as the tools take them: its conversation messages
// say who sent them, its notifications say so and are never urgent.
export function leadAdapt(tool: string, args: Obj): Obj {
  if (tool === "cloud_conversation_message") return { ...args, text: `${LEAD_MARKER}\n\n${trimmed(args.text)}` };
  if (tool === "cloud_notify") return { ...args, title: `Lead: ${trimmed(args.title)}`, urgent: false };
  return args;
}

function batchKey(tool: string, args: Obj): string {
  if (tool === "cloud_message_session") return `session:${trimmed(args.session).toLowerCase()}`;
  if (tool === "cloud_conversation_message") return `conversation:${trimmed(args.conversation).toLowerCase() || "cloud"}`;
  return "notify";
}

function heldText(tool: string, args: Obj): string {
  const text = trimmed(args.text);
  return tool === "cloud_conversation_message" && text.startsWith(LEAD_MARKER) ? text.slice(LEAD_MARKER.length).trim() : text;
}

// The text a flush sends for the texts held in arrival order.
export function batchedText(tool: string, texts: string[]): string {
  const body =
    texts.length === 1
      ? texts[0]
      : `${texts.length} messages from the Lead, batched:\n\n${texts.map((t) => `- ${t.replace(/\n/g, "\n  ")}`).join("\n")}`;
  return tool === "cloud_conversation_message" ? `${LEAD_MARKER}\n\n${body}` : body;
}

interface Batch {
  until: number;
  tool: string;
  args: Obj;
  texts: string[];
  scheduled: boolean;
}

export interface LeadBatcherDeps {
  clock: () => number;
  windowMs: () => number;
  run: (tool: string, args: Obj) => Promise<unknown>;
  // Told after every flush: how many texts went out, and the failure if any.
  sent: (tool: string, args: Obj, count: number, error: string | null) => void;
  after: (ms: number, fn: () => void) => void;
}

export class LeadBatcher {
  private batches = new Map<string, Batch>();
  private calls: number[] = [];

  constructor(private readonly d: LeadBatcherDeps) {}

  pending(): number {
    let n = 0;
    for (const b of this.batches.values()) if (b.texts.length) n++;
    return n;
  }

  private window(): number {
    return Math.max(1, this.d.windowMs());
  }

  async admit(tool: string, args: Obj): Promise<unknown> {
    const now = this.d.clock();
    const w = this.window();
    const minutes = Math.round(w / 60000);
    this.calls = this.calls.filter((t) => now - t < w);
    if (this.calls.length >= LEAD_CALLS_PER_WINDOW)
      throw new Error(
        `The Lead made ${LEAD_CALLS_PER_WINDOW} acting calls in the last ${minutes} min; this one is refused until older ones are out of the window. Batch what you have to say.`,
      );
    if (!BATCHED.has(tool)) {
      this.calls.push(now);
      return this.d.run(tool, args);
    }
    const key = batchKey(tool, args);
    const b = this.batches.get(key);
    if (!b || now >= b.until) {
      this.calls.push(now);
      this.batches.set(key, { until: now + w, tool, args, texts: [], scheduled: false });
      return this.d.run(tool, args);
    }
    const sendsAt = new Date(b.until).toISOString();
    if (tool === "cloud_notify")
      return {
        shown: false,
        why: `The Lead notified the person less than ${minutes} min ago; one notification per window (until ${sendsAt}).`,
      };
    const text = heldText(tool, args);
    if (b.texts.includes(text)) return { batched: true, duplicate: true, sends_at: sendsAt, waiting: b.texts.length };
    this.calls.push(now);
    b.texts.push(text);
    b.args = args;
    b.tool = tool;
    if (!b.scheduled) this.schedule(key, b);
    return {
      batched: true,
      sends_at: sendsAt,
      waiting: b.texts.length,
      note: "The target got a message from the Lead in this batching window already; this one goes out with the others when the window ends.",
    };
  }

  private schedule(key: string, b: Batch): void {
    b.scheduled = true;
    this.d.after(Math.max(0, b.until - this.d.clock()), () => this.flush(key, b));
  }

  private flush(key: string, b: Batch): void {
    b.scheduled = false;
    if (this.batches.get(key) !== b) return;
    if (!b.texts.length) {
      this.batches.delete(key);
      return;
    }
    const texts = b.texts;
    b.texts = [];
    b.until = this.d.clock() + this.window();
    const args = { ...b.args, text: batchedText(b.tool, texts) };
    const tool = b.tool;
    this.d.run(tool, args).then(
      () => this.d.sent(tool, args, texts.length, null),
      (e) => this.d.sent(tool, args, texts.length, e instanceof Error ? e.message : String(e)),
    );
    this.schedule(key, b);
  }
}
