// Whether this computer may change shared tasks now: the team's plan allows
// reading and export only, or the team chat found the team locked. The
// account's usage record and the chat's mark are lent here once installed
// (the chat's when its view has loaded).
import { PLAN_LOCKED, planLocked, type UsageAnswer } from "../access/usage-logic";

let usage: () => UsageAnswer | null = () => null;
let chatLock: () => string | null = () => null;
export function setPlanUsage(read: () => UsageAnswer | null): void {
  usage = read;
}
export function setChatLock(read: () => string | null): void {
  chatLock = read;
}

// The lock's text, or null when nothing forbids changes.
export function changeLock(): string | null {
  return planLocked(usage()) ? PLAN_LOCKED : chatLock();
}
