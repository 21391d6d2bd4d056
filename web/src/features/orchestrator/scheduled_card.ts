// The Scheduled card beside an Orchestrator conversation: the open
// reminders and jobs, each with its remove button. A removal hides the row
// and waits six seconds for "Undo" before the trigger is cancelled; the next
// removal or leaving the page makes it take effect at once.
import { type Names, type Trigger, whenText } from "./schedule";

export interface ScheduledRow {
  id: string;
  job: boolean;
  title: string;
  sub: string;
  hover: string;
}

const oneLine = (s: string) => s.replace(/\s+/g, " ").trim();

// A job's title is the part before its first colon when that reads as a
// name (3 to 40 characters, no colon or backtick), else its whole text.
function jobTitle(text: string): string {
  const at = text.indexOf(":");
  const head = at >= 0 ? text.slice(0, at).trim() : "";
  return head.length >= 3 && head.length <= 40 && !head.includes("`") ? oneLine(head) : oneLine(text);
}

export function scheduledRows(triggers: readonly Trigger[], names: Names, now: number): ScheduledRow[] {
  const reminders = triggers.filter((t) => t.owner === "queen");
  const jobs = triggers.filter((t) => t.owner !== "queen");
  return [...reminders, ...jobs].map((t) => {
    const job = t.owner !== "queen";
    const when = whenText(t, names, now);
    const kind = job ? "Job" : t.for === "person" ? "Reminder for you" : "Reminder";
    return { id: t.id, job, title: job ? jobTitle(t.text) : oneLine(t.text), sub: `${kind} · ${when}`, hover: `${t.text}\n${when}` };
  });
}

export const UNDO_MS = 6000;

export interface PendingRemovalDeps {
  cancel(id: string): void;
  notice(text: string, undo: () => void): void;
  after(ms: number, fn: () => void): () => void;
  changed(): void;
}

// One removal at a time waits for its undo.
export class PendingRemoval {
  private pending: { id: string; stop: () => void } | null = null;

  constructor(private readonly d: PendingRemovalDeps) {}

  hidden(id: string): boolean {
    return this.pending?.id === id;
  }

  remove(row: { id: string; job: boolean }): void {
    this.commit();
    const stop = this.d.after(UNDO_MS, () => this.commit());
    this.pending = { id: row.id, stop };
    this.d.notice(row.job ? "Job removed." : "Reminder removed.", () => {
      if (this.pending?.id !== row.id) return;
      this.pending.stop();
      this.pending = null;
      this.d.changed();
    });
    this.d.changed();
  }

  commit(): void {
    const p = this.pending;
    if (!p) return;
    this.pending = null;
    p.stop();
    this.d.cancel(p.id);
    this.d.changed();
  }
}
