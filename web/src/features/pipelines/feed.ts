// Where the Review list gets each project's open requests: the pipeline
// watcher hands over its poll answers here, by calling `feedPoll` or by
// dispatching the window event "ondrel-pipelines-poll" with `{root, state}`,
// and lends its "poll now" (`attachWatcher`). Until a watcher has handed
// something over, the view polls by itself: every 2 minutes, when the page
// is entered and on "Check again".
import type { Mr, PollState } from "./commands";

// The CI chip of a request as the watcher shows it.
export interface CiChip {
  label: string;
  warn: boolean;
}

const states = new Map<string, PollState>();
const listeners = new Set<() => void>();
let watcherPollNow: ((root: string) => void) | null = null;
let watcherChip: ((root: string, mr: Mr) => CiChip) | null = null;
let fedFromOutside = false;

function store(root: string, state: PollState): void {
  states.set(root, state);
  for (const l of listeners) l();
}

export function feedPoll(root: string, state: PollState): void {
  fedFromOutside = true;
  store(root, state);
}

// The view's own poll, while no watcher feeds the list.
export function feedOwnPoll(root: string, state: PollState): void {
  if (!fedFromOutside) store(root, state);
}

export function attachWatcher(pollNow: (root: string) => void, chip?: (root: string, mr: Mr) => CiChip): void {
  watcherPollNow = pollNow;
  watcherChip = chip ?? null;
}

// The watcher's chip for a request of a project; null while no watcher lent one.
export function ciChipOf(root: string, mr: Mr): CiChip | null {
  return watcherChip ? watcherChip(root, mr) : null;
}

export function watcherAttached(): boolean {
  return watcherPollNow !== null || fedFromOutside;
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

export function listenForPolls(): void {
  window.addEventListener("ondrel-pipelines-poll", (ev) => {
    const d = (ev as CustomEvent<{ root?: unknown; state?: PollState }>).detail;
    if (typeof d?.root === "string" && d.state && typeof d.state.ok === "boolean")
      feedPoll(d.root, {
        ...d.state,
        mrs: Array.isArray(d.state.mrs) ? d.state.mrs : [],
        at: typeof d.state.at === "number" ? d.state.at : Date.now(),
      });
  });
}
