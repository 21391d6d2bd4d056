// A visit to the team's billing or top-up page in the browser may change
// the plan, and with it this computer's cloud lease: when the window gains
// focus within 30 minutes of such a visit (at most once every 10 seconds),
// the lease is renewed and the account's cards read again.
export const VISIT_MS = 30 * 60_000;
export const GAP_MS = 10_000;

let visitedAt: number | null = null;
let refreshedAt: number | null = null;

export function returnDue(now: number, visited: number | null, refreshed: number | null): boolean {
  if (visited === null || now < visited || now - visited > VISIT_MS) return false;
  return refreshed === null || now - refreshed >= GAP_MS;
}

// The billing or top-up page was opened.
export function billingVisited(now = Date.now()): void {
  visitedAt = now;
}

// `onBack` runs when the window gains focus after a recent visit.
export function watchBillingReturn(onBack: () => void): void {
  window.addEventListener("focus", () => {
    const now = Date.now();
    if (!returnDue(now, visitedAt, refreshedAt)) return;
    refreshedAt = now;
    onBack();
  });
}
