// Where the Review list gets each project's open requests: the pipeline
// watcher hands over its poll answers here (`feedPoll`) and lends its "poll
// now" (`attachWatcher`). Until a watcher is attached the view polls by
// itself: every 2 minutes, when the page is entered and on "Check again".
import type { PollState } from "./logic";

const states = new Map<string, PollState>();
const listeners = new Set<() => void>();
let watcherPollNow: ((root: string) => void) | null = null;

export function feedPoll(root: string, state: PollState): void {
  states.set(root, state);
  for (const l of listeners) l();
}

export function attachWatcher(pollNow: (root: string) => void): void {
  watcherPollNow = pollNow;
}

export function watcherAttached(): boolean {
  return watcherPollNow !== null;
}

export function pollState(root: string): PollState | undefined {
  return states.get(root);
}

export function onFeed(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function askPollNow(root: string): boolean {
  if (!watcherPollNow) return false;
  watcherPollNow(root);
  return true;
}
