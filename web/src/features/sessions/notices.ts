// Desktop notices of the sessions while the person is elsewhere: a session
// that needs an approval or an answer, failed, hit a usage limit or
// finished; and the launcher badge, the count of sessions that need the
// person.
import { nav } from "../../app/frame";
import { onRender } from "../../app/registry";
import { ws } from "../../app/state";
import {
  NoticeBatch,
  batchNotice,
  desktopNoticeAllowed,
  inQuietHours,
  minuteOfDay,
  readQuiet,
  sessionNoticeRoute,
  type KeptChange,
  type NoticeState,
} from "../../core/notify";
import { priorityOf } from "../../core/workspace";
import { lastDesktopNoticeAt, sendDesktopNotice } from "../../ui/toast";
import { agentView, onAgentChange } from "../agent_view/view";
import { setBadgeCount } from "../desktop/badge";
import { noticeGate, noticeState, offerDesktopNotices } from "../desktop/notices";
import { focusedSession } from "./keys";
import { needsYou } from "./lists";
import { noteLook, noteSessionState, onScreen } from "./looked";
import { findRecord, records } from "./records";

const wallClock = {
  now: () => Date.now(),
  setTimer: (fn: () => void, ms: number) => setTimeout(fn, ms),
  clearTimer: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// Each session's state as last seen here, and when its present work began.
const lastState = new Map<string, string>();
const workFrom = new Map<string, number>();
let blurredAt = -Infinity;

function quietNow(): boolean {
  return inQuietHours(readQuiet(ws.state.quiet), minuteOfDay(Date.now()));
}

const permitted = () => typeof Notification !== "undefined" && Notification.permission === "granted";

const batch = new NoticeBatch({
  clock: wallClock,
  lastSent: lastDesktopNoticeAt,
  holds: (c) => !onScreen(c.id) && agentView(c.id)?.state === c.state,
  mayShow: () => permitted() && !quietNow(),
  send: sendDesktopNotice,
});

function stateChanged(id: string): void {
  const v = agentView(id);
  if (!v) return;
  const before = lastState.get(id);
  const state = v.state;
  if (before === state) return;
  lastState.set(id, state);
  noteSessionState(id, state);
  if (state === "working") {
    workFrom.set(id, Date.now());
    return;
  }
  const r = findRecord(id);
  if (!r) return;
  const from = workFrom.get(id);
  const focus = focusedSession();
  const route = sessionNoticeRoute(state, {
    on: noticeState.on,
    onScreen: onScreen(id),
    focusElsewhere: focus !== null && focus !== id,
    quiet: quietNow(),
    prio: priorityOf(ws.state.prio, r),
    workedAway: before === "working" && from !== undefined && (!document.hasFocus() || blurredAt >= from),
  });
  if (route === "drop") return;
  const verdict = desktopNoticeAllowed(noticeGate());
  if (verdict === "offer") return void offerDesktopNotices();
  if (verdict !== "send") return;
  const change: KeptChange = { id, name: r.name, state: state as NoticeState, text: state === "done" ? v.said : v.detail };
  if (route === "batch") return batch.keep(change);
  const n = batchNotice([change]);
  sendDesktopNotice(n.title, n.body);
}

export function installSessionNotices(): void {
  onAgentChange(stateChanged);
  window.addEventListener("blur", () => (blurredAt = Date.now()));
  window.addEventListener("focus", noteLook);
  onRender(() => {
    noteLook();
    // A session the person looks at has nothing left to tell.
    if (nav.view === "session" && nav.selected && document.hasFocus()) batch.forget(nav.selected);
    setBadgeCount(records().filter(needsYou).length);
  });
}
