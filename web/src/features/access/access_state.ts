// What Settings › Agents & models holds from the start, before the tab's
// code loads (view.ts, when Settings first opens): the access overview,
// which the session inspector's warning and the sign-in checks read, and
// the cards other features lend the tab.
import * as commands from "./commands";
import type { AccessOverview } from "./logic";

export const access = {
  overview: null as AccessOverview | null,
  // When the overview was last asked for (0: never).
  askedAt: 0,
};

export function accessOverview(): AccessOverview | null {
  return access.overview;
}

export function accessAskedAt(): number {
  return access.askedAt;
}

// What draws from the overview: the tab, once it is mounted (view.ts).
const redraws: Array<() => void> = [];
export function onOverviewChange(fn: () => void): void {
  redraws.push(fn);
}

// Asks for a fresh overview and keeps it; false when it failed, and the
// last one stays. The caller draws.
export async function loadAccessState(): Promise<boolean> {
  access.askedAt = Date.now();
  try {
    access.overview = await commands.accessState();
    return true;
  } catch {
    return false;
  }
}

export function overviewRedraws(): Iterable<() => void> {
  return redraws;
}

// Asks for a fresh overview alone; a failure keeps the last one.
export async function refreshAccessState(): Promise<void> {
  if (await loadAccessState()) for (const fn of redraws) fn();
}

// Cards other features show at the foot of the Agents tab (the
// Orchestrator's agent, resting sessions, the advanced switches), lent when
// they install.
export const agentsTabCards: Array<() => string> = [];
export function addAgentsTabCard(card: () => string): void {
  agentsTabCards.push(card);
}
