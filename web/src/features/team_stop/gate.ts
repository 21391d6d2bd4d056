// The agent start gate: the team stop controller sets the check; agent
// starts await it and do not start when it answers a reason.
let check: () => Promise<string | null> = async () => null;

export function setStartGate(fn: () => Promise<string | null>): void {
  check = fn;
}

export function agentStartRefusal(): Promise<string | null> {
  return check();
}
