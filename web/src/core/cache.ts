// A command's last answer, kept for a time to live: one call at a time, an
// answer that survives a failed call, and a way to mark it stale.
export class CommandCache<T> {
  v?: T;
  err?: string;
  at = 0;
  busy = false;

  constructor(
    readonly cmd: (force: boolean) => Promise<T>,
    readonly ttl: number,
    private readonly now: () => number = Date.now,
    private readonly errorText: (e: unknown) => string = String,
  ) {}

  // Calls again unless a call is in flight or, without force, the last one
  // finished less than `ttl` ago; `done` runs when the call settles.
  want(done: () => void, force = false): void {
    if (this.busy) return;
    if (!force && this.at && this.now() - this.at < this.ttl) return;
    this.busy = true;
    this.cmd(force)
      .then(
        (v) => {
          this.v = v;
          this.err = undefined;
        },
        (e: unknown) => {
          this.err = this.errorText(e);
        },
      )
      .finally(() => {
        this.busy = false;
        this.at = this.now();
        done();
      });
  }

  stale(): void {
    this.at = 0;
  }
}
