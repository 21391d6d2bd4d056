// The person's approvals, one card at a time, first come first shown. A
// card lasts as long as the core waits for the call (600 s): an answer
// given later would act for an agent that was already told it timed out.

export interface Approval {
  who: string;
  title: string;
  detail: string;
  reason?: string;
  resolve: (allowed: boolean) => void;
}

export const APPROVAL_LIFETIME_MS = 600_000;

export class ApprovalQueue {
  private items: Approval[] = [];

  constructor(
    private readonly changed: () => void,
    private readonly later: (fn: () => void, ms: number) => void = (fn, ms) => void setTimeout(fn, ms),
  ) {}

  ask(a: Omit<Approval, "resolve">): Promise<boolean> {
    return new Promise((resolve) => {
      const item: Approval = { ...a, resolve };
      this.items.push(item);
      this.changed();
      this.later(() => {
        const i = this.items.indexOf(item);
        if (i < 0) return;
        this.items.splice(i, 1);
        resolve(false);
        this.changed();
      }, APPROVAL_LIFETIME_MS);
    });
  }

  shown(): Approval | null {
    return this.items[0] ?? null;
  }

  // "<who> asks for approval", with " · 1 of <N>" while several wait.
  header(): string {
    const a = this.items[0];
    if (!a) return "";
    return `${a.who} asks for approval${this.items.length > 1 ? ` · 1 of ${this.items.length}` : ""}`;
  }

  answer(allowed: boolean): void {
    const a = this.items.shift();
    if (!a) return;
    a.resolve(allowed);
    this.changed();
  }
}
