// The watch over agent sessions on hosts that are busy but print nothing:
// one whose screen has not moved either is interrupted (Escape, in the
// core) and, a moment later, told to go on.
import { scheduler } from "../../app/state";
import { hasBridge } from "../../core/ipc";
import { agentView } from "../agent_view/view";
import { terminalState } from "../terminals/view";
import * as commands from "./commands";
import { isDriven } from "./logic";
import { records } from "./records";
import { peekView } from "./session_state";
import { submitTo } from "./submit";

const EVERY_MS = 30_000;
// Busy this long without a byte of output: its screen is checked.
export const QUIET_MS = 3 * 60_000;
const GO_ON_AFTER_MS = 1500;
export const GO_ON = "You were interrupted because your screen had not changed for minutes. Please go on with your task.";

export interface FrozenFacts {
  id: string;
  host: string | undefined;
  // A running terminal whose agent is working, and since when.
  working: boolean;
  since: number;
  lastOutput: number;
}

// The host sessions to check now: busy, quiet for QUIET_MS since they
// started working and since their last output, and not checked within
// that time already (an answer of "moving" is not asked again at once).
export function quietWorkers(facts: readonly FrozenFacts[], checked: ReadonlyMap<string, number>, now: number): FrozenFacts[] {
  return facts.filter((f) => !!f.host && f.working && now - Math.max(f.since, f.lastOutput, checked.get(f.id) ?? 0) >= QUIET_MS);
}

function facts(): FrozenFacts[] {
  return records()
    .filter((r) => r.host && r.kind !== "shell" && !isDriven(r))
    .map((r) => {
      const agent = agentView(r.id);
      return {
        id: r.id,
        host: r.host,
        working: terminalState(r.id) === "running" && agent?.state === "working",
        since: agent?.since ?? 0,
        lastOutput: peekView(r.id)?.lastOutput ?? 0,
      };
    });
}

const checked = new Map<string, number>();
const inFlight = new Set<string>();

// One round; the ids that were found frozen and told to go on.
export async function checkFrozen(now = Date.now()): Promise<string[]> {
  const live = new Set(records().map((r) => r.id));
  for (const id of checked.keys()) if (!live.has(id)) checked.delete(id);
  const due = quietWorkers(facts(), checked, now).filter((f) => !inFlight.has(f.id));
  const frozen = await Promise.all(due.map((f) => interruptIfFrozen(f.id, f.host!, now)));
  return due.filter((_, i) => frozen[i]).map((f) => f.id);
}

async function interruptIfFrozen(id: string, host: string, now: number): Promise<boolean> {
  inFlight.add(id);
  checked.set(id, now);
  try {
    if (!(await commands.remoteInterruptIfFrozen(host, id).catch(() => false))) return false;
    await new Promise((done) => setTimeout(done, GO_ON_AFTER_MS));
    const r = records().find((x) => x.id === id);
    if (r?.host) await submitTo(r, GO_ON).catch(() => undefined);
    return true;
  } finally {
    inFlight.delete(id);
  }
}

export function installFrozenWatch(): void {
  if (hasBridge()) scheduler.every("frozen-workers", EVERY_MS, () => void checkFrozen(), { first: EVERY_MS, hidden: "run" });
}
