// The Orchestrator's tools that reach the person over time: a desktop
// notification now, and reminders at a time or on an event, listed and
// cancelled. The schedule and the page's notification and session lookups
// come in through `ReminderPort`.
import type { CallContext, ToolFn } from "./executor";
import { headlineCut } from "../../core/text";
import {
  type Names,
  type Schedule,
  type TriggerEvent,
  type TriggerTime,
  pickReminderConversation,
  readReminderTime,
  whenText,
} from "./schedule";

type Obj = Record<string, unknown>;

export interface ReminderPort {
  schedule: Schedule;
  now(): number;
  notifyOk(): boolean;
  inQuietHours(): boolean;
  notify(title: string, body: string): void;
  point(sessionKey: string | null): void;
  // Lenient lookup for pointing; strict lookup (a unique match) for
  // reminders, which throws the resolution's sentence for several.
  findSession(name: string, strict: boolean): { key: string; name: string } | null;
  folders(): Array<{ id: string; name: string }>;
  conversations(): Array<{ id: string; title: string; archived?: boolean }>;
  conversationOf(session: string | undefined): string | null;
  names: Names;
}

const t = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

export function reminderRow(tr: ReturnType<Schedule["list"]>[number], port: ReminderPort): Obj {
  return {
    id: tr.id,
    text: tr.text,
    when: whenText(tr, port.names, port.now()),
    for: tr.for,
    owner: tr.owner,
    conversation: tr.conversation,
    next: tr.next ?? null,
    on: tr.on ?? null,
    fired: tr.fired ?? null,
    fires: tr.fires,
    done: tr.done === true,
    ...(tr.session ? { session: port.findSession(tr.session, false)?.name ?? tr.session } : {}),
  };
}

export function makeReminderTools(port: ReminderPort): Record<string, ToolFn> {
  const strictSession = (name: string): string => {
    const s = port.findSession(name, true);
    if (!s) throw new Error(`No session called "${name}".`);
    return s.key;
  };

  return {
    cloud_notify: async (args) => {
      const title = headlineCut(args.title, 90);
      if (!title) throw new Error("A notification needs a title.");
      const body = headlineCut(args.body, 180);
      if (!port.notifyOk()) return { shown: false, why: "Notifications are switched off in Settings." };
      if (port.inQuietHours() && args.urgent !== true)
        return { shown: false, why: "Quiet hours. Use urgent only for a decision that cannot wait." };
      port.notify(`Orchestrator · ${title}`, body || "Ondrel");
      const asked = t(args.session);
      port.point(asked ? (port.findSession(asked, false)?.key ?? null) : null);
      return { shown: true };
    },
    cloud_remind: async (args, ctx: CallContext) => {
      const text = t(args.text);
      if (!text) throw new Error("A reminder needs a text.");
      const forWhom = args.for === "person" ? "person" : "queen";
      const session = t(args.session) ? strictSession(t(args.session)) : undefined;
      let on: TriggerEvent | undefined;
      if (args.on && typeof args.on === "object" && !Array.isArray(args.on)) {
        const o = args.on as Obj;
        const event = typeof o.event === "string" ? o.event : String(o.event ?? "");
        on = { event, repeat: o.repeat === true };
        if (t(o.session)) on.session = strictSession(t(o.session));
        if (t(o.folder)) {
          const want = [...t(o.folder)].slice(0, 48).join("").toLowerCase();
          const found = port.folders().filter((f) => f.name.trim().toLowerCase() === want);
          if (found.length !== 1)
            throw new Error(`No single folder called "${t(o.folder)}" (if several projects have one of that name, rename one first).`);
          on.folder = found[0]!.id;
        }
        if (event === "folder.done" && !on.folder) throw new Error("folder.done needs a folder.");
      }
      const at = typeof args.at === "string" ? args.at : undefined;
      const every = typeof args.every === "string" ? args.every : undefined;
      if (!on && at === undefined && every === undefined) throw new Error("Give at (a time) or on (an event).");
      const when: TriggerTime | undefined = on ? undefined : readReminderTime(at, every, port.now());
      const conversation = pickReminderConversation(t(args.conversation), port.conversationOf(ctx.caller), port.conversations());
      const tr = port.schedule.register({
        owner: "queen",
        text,
        for: forWhom,
        ...(when ? { when } : {}),
        ...(on ? { on } : {}),
        ...(session ? { session } : {}),
        conversation,
      });
      return {
        id: tr.id,
        when: whenText(tr, port.names, port.now()),
        next: tr.next ?? null,
        on: tr.on ?? null,
        for: tr.for,
        conversation: tr.conversation,
      };
    },
    cloud_reminders: async (args) => {
      const rows = port.schedule.list(args.all === true).map((tr) => reminderRow(tr, port));
      return rows.length ? { reminders: rows } : { reminders: rows, note: "No open reminders." };
    },
    cloud_remind_cancel: async (args) => {
      const id = t(args.id);
      if (!id) throw new Error("Give the id from cloud_reminders.");
      if (!port.schedule.cancel(id)) throw new Error(`No reminder ${id}.`);
      return { cancelled: id };
    },
  };
}
