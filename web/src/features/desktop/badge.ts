// The launcher badge: the count goes to the desktop shell one call at a
// time; while a call runs only the newest count waits, and a count equal to
// the last one sent is not sent again.
import { hasBridge } from "../../core/ipc";
import { dockBadge } from "./commands";

export class BadgeSender {
  private sent: number | null = null;
  private waiting: number | null = null;
  private busy = false;

  constructor(private readonly send: (count: number) => Promise<unknown>) {}

  set(count: number): void {
    const n = Number.isFinite(count) && count > 0 ? Math.floor(count) : 0;
    if (this.busy) {
      this.waiting = n;
      return;
    }
    if (n === this.sent) return;
    this.busy = true;
    this.sent = n;
    void this.send(n)
      .catch(() => undefined)
      .then(() => {
        this.busy = false;
        const next = this.waiting;
        this.waiting = null;
        if (next !== null) this.set(next);
      });
  }
}

const badge = new BadgeSender(dockBadge);

// Only the desktop shell has a launcher to show it on.
export function setBadgeCount(count: number): void {
  if (hasBridge()) badge.set(count);
}
