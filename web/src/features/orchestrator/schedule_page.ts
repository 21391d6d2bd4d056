// The reminder schedule in the page: loaded at start, ticked every 30
// seconds and when the window comes to the front, fed with the sessions'
// state changes, delivering into the Orchestrator's inbox, and the tools
// that set, list and cancel reminders and notify the person.
import { requestRender } from "../../app/frame";
import { onRender } from "../../app/registry";
import { scheduler, ws } from "../../app/state";
import { esc } from "../../core/escape";
import { iconButton, list, sectionHeading } from "../../ui/components";
import { showToast } from "../../ui/toast";
import { desktopNoticeAllowed } from "../../core/notify";
import { sendDesktopNotice } from "../../ui/toast";
import { onAgentChange } from "../agent_view/view";
import { messageFeed } from "../bus/feed";
import { noticeGate, offerDesktopNotices } from "../desktop/notices";
import { type AuthorityState, findAgent } from "./authority";
import * as commands from "./commands";
import type { QueenInbox } from "./conversations";
import type { ToolFn } from "./executor";
import { queenPanelCard } from "./page_state";
import { stateCode } from "./read_page";
import { makeReminderTools } from "./reminders";
import { PendingRemoval, UNDO_MS, scheduledRows } from "./scheduled_card";
import { headlineCut } from "../../core/text";
import { type Names, Schedule, WEEKLY_CLEANUP, heldNotification, inQuietHours, pickReminderConversation, quietSetting } from "./schedule";

const str = (v: unknown) => (typeof v === "string" ? v : "");
const hex = (n: number) => Array.from(crypto.getRandomValues(new Uint8Array(n)), (b) => b.toString(16).padStart(2, "0")).join("");

export interface SchedulePageDeps {
  authority(): AuthorityState;
  inbox: QueenInbox;
  conversations(): Array<{ id: string; title: string; archived?: boolean }>;
  conversationOf(session: string | undefined): string | null;
  pointAt: { memory: { key: string; at: number } | null };
  onChanged(): void;
}

export function installSchedule(d: SchedulePageDeps): { tools: Record<string, ToolFn>; start(): Promise<void>; schedule: Schedule } {
  const held: string[] = [];
  const quiet = () => inQuietHours(quietSetting(ws.state.quiet), Date.now());
  const schedule = new Schedule({
    save: (json) => commands.scheduleSave(json),
    load: () => commands.scheduleLoad(),
    now: () => Date.now(),
    setTimeout: (fn, ms) => void setTimeout(fn, ms),
    onChanged: d.onChanged,
    wakeMain: (line) => void d.inbox.wake("cloud", line, "reminder"),
    notifyPerson: (text) => {
      const verdict = desktopNoticeAllowed(noticeGate());
      if (verdict === "offer") return void offerDesktopNotices();
      if (verdict !== "send") return;
      if (quiet()) held.push(text);
      else sendDesktopNotice("Reminder", headlineCut(text, 180));
    },
    warn: (tag, e) => console.warn(`[${tag}]`, e instanceof Error ? e.message : e),
    randomHex6: () => hex(3),
  });

  const names: Names = {
    session: (k) => {
      const s = ws.state.sessions.find((x) => x.id === k || x.claudeSessionId === k || x.name === k);
      return s ? str(s.name) : null;
    },
    folder: (id) => str(ws.state.folders.find((f) => f.id === id)?.name) || null,
  };
  const sessionOf = (name: string, strict: boolean) => {
    const found = findAgent(d.authority(), name, strict);
    return found ? { key: found.id, name: found.name } : null;
  };
  const tools = makeReminderTools({
    schedule,
    now: () => Date.now(),
    notifyOk: () => desktopNoticeAllowed(noticeGate()) === "send",
    inQuietHours: quiet,
    notify: (title, body) => sendDesktopNotice(title, body),
    point: (key) => {
      d.pointAt.memory = key ? { key, at: Date.now() } : null;
    },
    findSession: sessionOf,
    folders: () => ws.state.folders.map((f) => ({ id: str(f.id), name: str(f.name) })),
    conversations: d.conversations,
    conversationOf: d.conversationOf,
    names,
  });
  installScheduledCard(schedule, names);

  function tick(): void {
    if (!schedule.loaded()) return;
    schedule.tick();
    if (held.length && desktopNoticeAllowed(noticeGate()) === "send" && !quiet()) {
      const n = heldNotification(held.splice(0));
      if (n) sendDesktopNotice(n.title, n.body);
    }
    schedule.scanBus(messageFeed().filter((m) => m.kind === "bus"));
  }

  // Session and folder events from the agents' state changes, in the
  // states the sessions show. The sessions there are when this starts are
  // taken as they stand then: a restored session whose first report keeps
  // the state it showed, or that ends while it rested, raises nothing.
  const last = new Map<string, string>();
  const BUSY = new Set(["starting", "working", "permission", "input"]);
  function seedStates(): void {
    for (const s of ws.state.sessions) if (typeof s.id === "string" && s.queen !== true) last.set(s.id, stateCode(s));
  }
  function onState(id: string): void {
    const s = ws.state.sessions.find((x) => x.id === id);
    if (!s || s.queen === true || !schedule.loaded()) return;
    const state = stateCode(s);
    const before = last.get(id) ?? "";
    last.set(id, state);
    if (state === before) return;
    const name = str(s.name) || id;
    const fid = (str(s.claudeSessionId) && ws.state.assign[str(s.claudeSessionId)]) || ws.state.assign[id];
    const f = fid ? ws.state.folders.find((x) => x.id === fid) : undefined;
    const ctx = {
      session: { key: id, name, ...(s.claudeSessionId ? { claudeId: str(s.claudeSessionId) } : {}) },
      ...(f ? { folder: { id: str(f.id), name: str(f.name) } } : {}),
    };
    if (before === "working" && state === "done") schedule.emit("session.done", { ...ctx, text: `**${name}** finished` });
    if (state === "permission") schedule.emit("session.asks", { ...ctx, text: `**${name}** needs an approval` });
    if (state === "input") schedule.emit("session.asks", { ...ctx, text: `**${name}** asks a question` });
    if (state === "error") schedule.emit("session.fails", { ...ctx, text: `**${name}** failed` });
    if (state === "exited" && before !== "idle" && before !== "done") schedule.emit("session.fails", { ...ctx, text: `**${name}** ended` });
    if (f && (state === "done" || state === "idle")) {
      const busy = ws.state.sessions.some(
        (x) =>
          x.queen !== true &&
          ((str(x.claudeSessionId) && ws.state.assign[str(x.claudeSessionId)]) || ws.state.assign[str(x.id)]) === fid &&
          BUSY.has(stateCode(x)),
      );
      if (!busy)
        schedule.emit("folder.done", { folder: { id: str(f.id), name: str(f.name) }, text: `every session in **${str(f.name)}** is done` });
    }
  }

  async function start(): Promise<void> {
    await schedule.load();
    schedule.route({
      wake: (conv, line, about) => {
        d.inbox.wake(conv, line, "reminder", about);
        return true;
      },
      conversationOf: d.conversationOf,
      resolve: (text) => pickReminderConversation(text, null, d.conversations()),
    });
    schedule.ensure(WEEKLY_CLEANUP);
    tick();
    scheduler.every("schedule", 30_000, tick, { hidden: "run" });
    window.addEventListener("focus", () => {
      tick();
      schedule.emit("app.front", { text: "the person came back to the app" });
    });
    seedStates();
    onAgentChange(onState);
  }

  return { tools, start, schedule };
}

// The Scheduled card in an Orchestrator conversation's side panel.
function installScheduledCard(schedule: Schedule, names: Names): void {
  const removal = new PendingRemoval({
    cancel: (id) => void schedule.cancel(id),
    notice: (text, undo) => showToast(text, { label: "Undo", run: undo }, UNDO_MS),
    after: (ms, fn) => {
      const t = setTimeout(fn, ms);
      return () => clearTimeout(t);
    },
    changed: requestRender,
  });
  window.addEventListener("pagehide", () => removal.commit());
  let drawn = "";
  onRender(() => {
    const el = queenPanelCard("insp-scheduled", "sched-card", schedule.loaded(), (el) => {
      el.addEventListener("click", (ev) => {
        const b = (ev.target as Element).closest<HTMLElement>("[data-sched-remove]");
        const row = b ? scheduledRows(schedule.list(), names, Date.now()).find((r) => r.id === b.dataset.schedRemove) : undefined;
        if (row) removal.remove(row);
      });
    });
    if (!el) return;
    const rows = scheduledRows(schedule.list(), names, Date.now()).filter((r) => !removal.hidden(r.id));
    const html =
      sectionHeading({ label: "Scheduled", ...(rows.length ? { count: rows.length } : {}) }) +
      (rows.length
        ? list({
            label: "Scheduled",
            rows: rows.map(
              (r) =>
                `<div class="ui-row is-page is-wrap" role="listitem" title="${esc(r.hover)}"><span class="ui-row-main"><span class="ui-row-t">${esc(r.title)}</span><span class="ui-row-s">${esc(r.sub)}</span></span>` +
                iconButton({ icon: "close", label: r.job ? "Remove job" : "Remove reminder", size: "sm", data: { "sched-remove": r.id } }) +
                `</div>`,
            ),
          })
        : `<p class="muted">Nothing scheduled. What the Orchestrator does later shows here.</p>`);
    if (html === drawn && el.innerHTML) return;
    drawn = html;
    el.innerHTML = html;
  });
}
