// What a team stop holds back, kept below the features it holds: the agent
// start gate (the team stop controller sets the check; agent starts await
// it and do not start when it answers a reason) and the notice in a
// stopped session's chat.
let check: () => Promise<string | null> = async () => null;

export function setStartGate(fn: () => Promise<string | null>): void {
  check = fn;
}

export function agentStartRefusal(): Promise<string | null> {
  return check();
}

// Agent sessions the sessions view does not list (the Orchestrator's) are
// held by the feature that keeps them: each holder answers how many it
// held.
const holders: Array<() => Promise<number>> = [];

export function addStopHolder(fn: () => Promise<number>): void {
  if (!holders.includes(fn)) holders.push(fn);
}

export async function holdElsewhere(): Promise<number> {
  let n = 0;
  for (const fn of holders) n += await fn().catch(() => 0);
  return n;
}

// The notice in a stopped session's chat: the team stop view sets what it
// shows and handles its buttons; chats redraw when it tells them.
export const STOPPED_PLACEHOLDER = "Team stopped — nothing starts until it is released";

let notice: { html: () => string; click: (ev: Event) => void } = { html: () => "", click: () => undefined };
const watchers: Array<() => void> = [];

export function setChatNotice(n: { html: () => string; click: (ev: Event) => void }): void {
  notice = n;
}

export function stoppedChatNotice(): string {
  return notice.html();
}

export function chatNoticeClick(ev: Event): void {
  notice.click(ev);
}

export function onChatNoticeChange(fn: () => void): void {
  if (!watchers.includes(fn)) watchers.push(fn);
}

export function chatNoticeChanged(): void {
  for (const fn of watchers) fn();
}
