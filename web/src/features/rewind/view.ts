// Going back in a session's conversation: "Edit from here" under one of the
// person's messages returns the folder to the turn point saved before it,
// cuts Claude Code's conversation back to the same place, starts the agent
// again and puts the message back to be edited; "Undo restore" brings the
// folder and the conversation back.
import "./view.css";

import { rawErrorText as errorText } from "../../core/errors";
import { button } from "../../ui/components";
import { ask, showToast } from "../../ui/toast";
import * as commands from "./commands";
import {
  countText,
  dialogLines,
  DIALOG_LEAD,
  pendingContext,
  pointFor,
  samePoints,
  shownError,
  undoNumberIn,
  type ChatItem,
  type Point,
} from "./logic";

// What the view holds of the sessions, given when it starts.
export interface RewindHold {
  session(
    id: string,
  ): { id: string; cwd: string; host: string | null; claudeSessionId: string | null; claude: boolean; working: boolean } | null;
  items(id: string): ChatItem[] | null;
  stop(id: string): Promise<void>;
  restart(id: string, claudeSid: string | null): Promise<boolean>;
  draft(id: string, text: string): void;
  // Why the last restart did not start the agent.
  whyNotStarted?(id: string): string | null;
  rerenderChat(): void;
}

const CACHE_MAX = 200;
// Each read is kept for the conversation's length and whether a turn ran:
// a read made while a turn ran is made again once it has ended.
const pointsCache = new Map<string, { len: string; list: Point[] }>();
const loading = new Set<string>();
const pendingCtx = new Map<string, string>();
// `at`: the time of going back; a point saved after it drops the record.
const undos = new Map<string, { k: number; before: string | null; at: number }>();
let busy = false;
let hold: RewindHold | null = null;

// Turn points are kept only for folders on this computer.
const ONLY_HERE = "Going back is only available for folders on this computer for now.";

// A start that fails without a text of its own says why where it ran.
const NOT_STARTED = "its terminal says why.";

function notStarted(id: string): string {
  return shownError(hold?.whyNotStarted?.(id) || NOT_STARTED);
}

const opId = () => `efh-${crypto.randomUUID()}`;

// A read asked for while another ran is made once that one ends.
const readAgain = new Set<string>();

function loadPoints(id: string, len: string): void {
  if (pointsCache.get(id)?.len === len) return;
  if (loading.has(id)) {
    readAgain.add(id);
    return;
  }
  loading.add(id);
  commands
    .points(id)
    .then(
      (list) => {
        // A session closed meanwhile keeps no entry.
        if (!hold?.session(id)) return;
        const before = pointsCache.get(id)?.list ?? [];
        store(id, { len: readAgain.has(id) ? "" : len, list });
        if (!samePoints(before, list)) hold?.rerenderChat();
      },
      () => store(id, { len, list: [] }),
    )
    .finally(() => {
      loading.delete(id);
      if (readAgain.delete(id)) readNow(id);
    });
}

const pointsKey = (items: readonly ChatItem[], working: boolean) => `${items.length}${working ? "+" : ""}`;

function readNow(id: string): void {
  const s = hold?.session(id);
  const items = hold?.items(id);
  if (s && !s.host && items) loadPoints(id, pointsKey(items, s.working));
}

// A turn of the session was marked, so its point may be saved now: the
// points are read again.
export function pointsMayHaveChanged(id: string): void {
  const entry = pointsCache.get(id);
  if (!entry) return;
  entry.len = "";
  readNow(id);
}

function store(id: string, entry: { len: string; list: Point[] }): void {
  if (!pointsCache.has(id) && pointsCache.size >= CACHE_MAX) pointsCache.delete(pointsCache.keys().next().value!);
  pointsCache.set(id, entry);
}

// The buttons under message `i` of session `id`'s conversation.
export function messageFooter(id: string, items: readonly ChatItem[], i: number): string {
  const s = hold?.session(id);
  if (!s || s.host) return "";
  loadPoints(id, pointsKey(items, s.working));
  const list = pointsCache.get(id)?.list ?? [];
  const out: string[] = [];
  const record = undos.get(id);
  if (record && list.some((p) => p.at > record.at)) undos.delete(id);
  const lastMine = !items.slice(i + 1).some((x) => x.kind === "user");
  if (lastMine && undos.has(id))
    out.push(
      button({
        label: "Undo restore",
        icon: "reply",
        size: "sm",
        variant: "quiet",
        title: "Bring back the folder and the conversation as they were before going back",
        data: { "efh-undo": id },
      }),
    );
  if (pointFor(items, i, list))
    out.push(
      button({
        label: "Edit from here",
        icon: "restart",
        size: "sm",
        variant: "quiet",
        title: "Go back to just before this message and edit it",
        data: { efh: String(i), "efh-id": id },
      }),
    );
  if (!out.length) return "";
  return `<div class="ui-pm${out.length > 1 || out[0]!.includes("data-efh-undo") ? " ui-pm-undo" : ""}">${out.join("")}</div>`;
}

// A closed session's points, context and undo go with it.
export function forgetSession(id: string): void {
  pointsCache.delete(id);
  readAgain.delete(id);
  pendingCtx.delete(id);
  undos.delete(id);
  commands.forget(id).catch(() => undefined);
}

// The text a message is sent with: the pending context goes in front, once.
export function withPendingContext(id: string, text: string): string {
  const ctx = pendingCtx.get(id);
  if (!ctx) return text;
  pendingCtx.delete(id);
  return ctx + text;
}

function errorToast(text: string, action?: { label: string; run: () => void }): void {
  showToast(shownError(text), action, { error: true });
}

// The focus goes back to the clicked button without scrolling; a chat drawn
// again meanwhile holds a new one in its place.
function refocus(from: HTMLElement | null, id: string, i: number): void {
  const again = () => {
    const all = [...document.querySelectorAll<HTMLElement>("[data-efh]")].filter(
      (b) => b.dataset.efh === String(i) && b.dataset.efhId === id,
    );
    return all.find((b) => b.getClientRects().length > 0) ?? all[0] ?? null;
  };
  (from?.isConnected ? from : again())?.focus({ preventScroll: true });
}

async function goBack(id: string, i: number, from: HTMLElement | null): Promise<void> {
  if (busy || !hold) return;
  const s = hold.session(id);
  const items = hold.items(id);
  if (!s || !items) return;
  if (s.host) {
    showToast(ONLY_HERE);
    return;
  }
  const point = pointFor(items, i, pointsCache.get(id)?.list ?? []);
  if (!point) {
    showToast("This message has no saved state to go back to.");
    return;
  }
  const message = items[i]!;
  busy = true;
  try {
    let preview;
    try {
      preview = await commands.preview(id, point.n, opId());
    } catch (e) {
      errorToast(errorText(e));
      return;
    }
    if (preview.busy) {
      showToast(preview.busy);
      return;
    }
    const choice = await ask({
      title: "Edit from here?",
      lead: DIALOG_LEAD,
      lines: dialogLines({ preview, items, i, claude: s.claude, working: s.working }),
      actions: [{ id: "edit", label: "Edit from here", primary: true, focus: true }],
    });
    if (choice !== "edit") {
      refocus(from, id, i);
      return;
    }
    const op = opId();
    showToast("Going back…", { label: "Cancel", run: () => void commands.cancel(op).catch(() => undefined) }, 60_000);
    const before = s.claudeSessionId;
    await hold.stop(id);
    let restored;
    try {
      restored = await commands.restore(id, point.n, op);
    } catch (e) {
      const text = errorText(e);
      await hold.restart(id, before).catch(() => false);
      const k = undoNumberIn(text);
      // The session may be on another conversation by the time it is pressed.
      const current = () => hold?.session(id)?.claudeSessionId ?? null;
      errorToast(text, k ? { label: "Undo restore", run: () => void undo(id, k, current()) } : undefined);
      return;
    }
    const record = { k: restored.undo, before, at: Date.now() };
    undos.set(id, record);
    const said = `Back to before your message. ${countText(restored.files.length, "file")} restored.`;
    let note = "";
    let next: string | null = null;
    if (s.claude && before) {
      try {
        const newSid = crypto.randomUUID();
        const forked = await commands.forkClaude(s.cwd, before, message.ts, newSid);
        next = forked.kept > 0 ? newSid : null;
        if (forked.kept === 0) pendingCtx.delete(id);
      } catch (e) {
        note = ` Claude's history could not be cut at this message (${shownError(errorText(e))}), so a fresh session starts with the conversation so far.`;
        setContext(id, pendingContext(items, i));
      }
    } else setContext(id, pendingContext(items, i));
    // The message waits for the agent to listen before it goes into the box.
    hold.draft(id, message.text);
    const started = await hold.restart(id, next).catch(() => false);
    const undoAction = { label: "Undo restore", run: () => void undo(id, record.k, record.before) };
    // A note on the fork is about the session that starts; none did.
    if (started) showToast(said + note, undoAction, 30_000);
    else errorToast(`${said} The agent did not start again: ${notStarted(id)}`, undoAction);
    hold.rerenderChat();
  } finally {
    busy = false;
  }
}

function setContext(id: string, ctx: string): void {
  if (ctx) pendingCtx.set(id, ctx);
  else pendingCtx.delete(id);
}

async function undo(id: string, k: number, before: string | null): Promise<void> {
  if (busy || !hold) return;
  busy = true;
  try {
    const now = hold.session(id)?.claudeSessionId ?? null;
    await hold.stop(id);
    let answer;
    try {
      answer = await commands.undo(id, k, opId());
    } catch (e) {
      await hold.restart(id, now).catch(() => false);
      errorToast(errorText(e));
      return;
    }
    pendingCtx.delete(id);
    if (undos.get(id)?.k === k) undos.delete(id);
    hold.rerenderChat();
    const started = await hold.restart(id, before).catch(() => false);
    if (started) showToast(`The folder and the conversation are back. ${countText(answer.files.length, "file")} restored.`);
    else errorToast(`The folder is back. The agent did not start again: ${notStarted(id)}`);
  } finally {
    busy = false;
  }
}

export function installRewindView(h: RewindHold): void {
  hold = h;
  document.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const u = t.closest<HTMLElement>("[data-efh-undo]");
    if (u) {
      const id = u.dataset.efhUndo!;
      const record = undos.get(id);
      if (record) {
        void undo(id, record.k, record.before);
        return;
      }
    }
    const b = t.closest<HTMLElement>("[data-efh]");
    if (b?.dataset.efhId) void goBack(b.dataset.efhId, Number(b.dataset.efh), b);
  });
}
