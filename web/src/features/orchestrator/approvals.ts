// The person's approvals, one card at a time, first come first shown. A
// card waits for the person as long as it takes: allowed after the core
// stopped waiting, the tool still runs and its answer is dropped.

export interface Approval {
  who: string;
  title: string;
  detail: string;
  reason?: string;
  resolve: (allowed: boolean) => void;
}

export class ApprovalQueue {
  private items: Approval[] = [];

  constructor(private readonly changed: () => void) {}

  ask(a: Omit<Approval, "resolve">): Promise<boolean> {
    return new Promise((resolve) => {
      this.items.push({ ...a, resolve });
      this.changed();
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
