// Whether a done task's change carries a trace, asked of the core through a
// cache keyed by project, branch and head: a yes is kept, a no (or a
// failure) is asked again once it is 60 seconds old, and while a question
// runs the previous answer stands. The cache is forgotten when the offer
// changes and when the account changes.
import { onAccountChange } from "../account_scope/scope";

export const NEGATIVE_RETRY_MS = 60_000;

interface Entry {
  present: boolean;
  at: number;
  asking: boolean;
}

export class PresenceCache {
  private entries = new Map<string, Entry>();
  private offered: boolean | null = null;

  constructor(
    private ask: (cwd: string, branch: string | null, head: string | null) => Promise<boolean>,
    private redraw: () => void,
    private now: () => number = Date.now,
  ) {
    onAccountChange(() => this.clear());
  }

  clear(): void {
    this.entries.clear();
  }

  // The offer as last read; a change forgets every answer and redraws.
  setOffered(offered: boolean): void {
    if (this.offered === offered) return;
    this.offered = offered;
    this.clear();
    this.redraw();
  }

  // The answer known now (false until one arrives); asks when due.
  present(cwd: string, branch: string | null, head: string | null): boolean {
    const key = JSON.stringify([cwd, branch, head]);
    const e = this.entries.get(key);
    const due = !e || (!e.present && !e.asking && this.now() - e.at >= NEGATIVE_RETRY_MS);
    if (due) {
      const entry: Entry = e ?? { present: false, at: 0, asking: false };
      entry.asking = true;
      this.entries.set(key, entry);
      const before = entry.present;
      this.ask(cwd, branch, head)
        .catch(() => false)
        .then((present) => {
          if (this.entries.get(key) !== entry) return; // cleared meanwhile
          entry.present = present;
          entry.at = this.now();
          entry.asking = false;
          if (present !== before) this.redraw();
        });
    }
    return e?.present ?? false;
  }
}
