// Answering questions for the person: when on, a question a person's own
// session asked and left waiting the set minutes is answered with the
// option the session marked "(Recommended)", but only when nothing in it
// looks risky. Every taken answer can be kept or withdrawn. The store is
// the core's "auto-answer.json"; everything here gets its outside world
// through `AutoTakeDeps`.

export interface AutoTakeSettings {
  on: boolean;
  minutes: number;
}

export interface TakenAnswer {
  question: string;
  answer: string;
}

export interface TakenDecision {
  id: string;
  key: string;
  name: string;
  at: string;
  waited: number;
  answers: TakenAnswer[];
  withdrawn?: string;
  kept?: string;
  [other: string]: unknown;
}

export interface WaitingOption {
  label: string;
  description?: string;
}

export interface WaitingQuestion {
  key: string;
  name: string;
  origin: "orchestrator" | "ward" | "helper" | "automation" | "person";
  since: number;
  questions: { question: string; header?: string; options: WaitingOption[]; multiSelect?: boolean }[];
}

export interface AutoTakeDeps {
  load: () => Promise<string>;
  save: (text: string) => Promise<unknown>;
  waiting: () => WaitingQuestion[];
  // One chosen option label per question.
  answer: (key: string, labels: string[]) => Promise<void>;
  tell: (key: string, text: string) => Promise<void>;
  log: (event: { kind: string; summary: string; session: string; by: string }) => void;
  notice: (text: string, withdraw: () => Promise<boolean>) => void;
  rerender: () => void;
  now: () => number;
  randomId: () => string;
  // Schedules a save (300 ms later in the interface).
  later: (work: () => void, ms: number) => void;
}

export const MINUTE_CHOICES = [5, 10, 15, 30, 60, 120];
const BY = "Answering questions for you";
const KEEP_AT_MOST = 50;

const RISKY_WORDS = [
  "merge",
  "merges",
  "merged",
  "merging",
  "push",
  "pushes",
  "pushed",
  "pushing",
  "force",
  "forces",
  "forced",
  "forcing",
  "deploy",
  "deploys",
  "deployed",
  "deploying",
  "deployment",
  "deployments",
  "release",
  "releases",
  "released",
  "releasing",
  "publish",
  "publishes",
  "published",
  "publishing",
  "delete",
  "deletes",
  "deleted",
  "deleting",
  "deletion",
  "deletions",
  "remove",
  "removes",
  "removed",
  "removing",
  "removal",
  "removals",
  "drop",
  "drops",
  "dropped",
  "dropping",
  "reset",
  "resets",
  "resetting",
  "rebase",
  "rebases",
  "rebased",
  "rebasing",
  "migrate",
  "migrates",
  "migrated",
  "migrating",
  "migration",
  "migrations",
  "prod",
  "production",
  "pay",
  "pays",
  "paying",
  "payment",
  "payments",
  "paid",
  "purchase",
  "purchases",
  "purchased",
  "purchasing",
  "buy",
  "buys",
  "buying",
  "bought",
  "charge",
  "charges",
  "charged",
  "charging",
  "refund",
  "refunds",
  "refunded",
  "refunding",
  "money",
  "secret",
  "secrets",
  "token",
  "tokens",
  "credential",
  "credentials",
  "password",
  "passwords",
  "key",
  "keys",
  "send",
  "sends",
  "sending",
  "sent",
  "email",
  "emails",
  "emailed",
  "emailing",
  "e-mail",
  "e-mails",
  "e-mailed",
  "e-mailing",
  "post",
  "posts",
  "posted",
  "posting",
  "install",
  "installs",
  "installed",
  "installing",
  "installation",
  "installations",
  "uninstall",
  "uninstalls",
  "uninstalled",
  "uninstalling",
  "rm",
  "price",
  "prices",
  "priced",
  "pricing",
  "invoice",
  "invoices",
  "invoiced",
  "invoicing",
  "grant",
  "grants",
  "granted",
  "granting",
  "permission",
  "permissions",
  "permit",
  "permits",
  "permitted",
  "permitting",
  "access",
  "accesses",
  "accessed",
  "accessing",
  "admin",
  "admins",
  "administrator",
  "administrators",
  "sudo",
  "approve",
  "approves",
  "approved",
  "approving",
  "approval",
  "approvals",
  "privilege",
  "privileges",
  "privileged",
  "privileging",
  "chmod",
  "share",
  "shares",
  "shared",
  "sharing",
  "invite",
  "invites",
  "invited",
  "inviting",
  "invitation",
  "invitations",
  "bill",
  "bills",
  "billed",
  "billing",
  "subscribe",
  "subscribes",
  "subscribed",
  "subscribing",
  "subscriber",
  "subscribers",
  "subscription",
  "subscriptions",
  "upgrade",
  "upgrades",
  "upgraded",
  "upgrading",
];

// A whole word: no letter or digit right before or after it.
const whole = (body: string) => new RegExp(`(?<![\\p{L}\\p{N}])(?:${body})(?![\\p{L}\\p{N}])`, "iu");
const RISKY = whole(RISKY_WORDS.join("|"));
const APOS = "['\u2019]?";
const MARKED_RISKY = whole(
  [
    "risky",
    "risk",
    "destructive",
    "dangerous",
    "irreversible",
    "unsafe",
    "discouraged",
    "unrecommended",
    "not advised",
    `(?:not|never|no longer|isn${APOS}t|is not|aren${APOS}t|are not)\\s+(?:[\\p{L}\\p{N}'\u2019-]+\\s+)?recommended`,
  ].join("|"),
);
const RECOMMENDED = /\(\s*recommended\s*\)/i;

// The labels to answer with, one per question, or none when the question
// must stay with the person.
export function takenLabels(w: WaitingQuestion): string[] | null {
  if (w.origin !== "person" || !w.questions.length) return null;
  const labels: string[] = [];
  for (const q of w.questions) {
    if (q.multiSelect) return null;
    const texts = [q.question, q.header ?? "", ...q.options.flatMap((o) => [o.label, o.description ?? ""])];
    if (texts.some((t) => RISKY.test(t))) return null;
    if (q.options.some((o) => MARKED_RISKY.test(o.label) || MARKED_RISKY.test(o.description ?? ""))) return null;
    const marked = q.options.filter((o) => RECOMMENDED.test(o.label) || RECOMMENDED.test(o.description ?? ""));
    if (marked.length !== 1 || !RECOMMENDED.test(marked[0]!.label)) return null;
    labels.push(marked[0]!.label);
  }
  return labels;
}

export function normalMinutes(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? Math.min(1440, Math.max(1, Math.round(v))) : 15;
}

export function minuteChoices(current: number): number[] {
  return [...new Set([...MINUTE_CHOICES, current])].sort((a, b) => a - b);
}

const isOpen = (d: TakenDecision) => !d.withdrawn && !d.kept;

// The newest decision first, then the other open ones, then the closed
// ones; at most 50.
export function ordered(newest: TakenDecision | null, rest: readonly TakenDecision[]): TakenDecision[] {
  const others = rest.filter((d) => d !== newest);
  return [...(newest ? [newest] : []), ...others.filter(isOpen), ...others.filter((d) => !isOpen(d))].slice(0, KEEP_AT_MOST);
}

// The store refuses a whole save over one decision that is too long, so a
// decision is cut to the store's limits when written (characters are code
// points); in memory it stays whole for this run's texts.
const clip = (s: string, max: number) => (s.length <= max ? s : [...s].slice(0, max).join(""));

function storable(d: TakenDecision): TakenDecision {
  const out: TakenDecision = {
    ...d,
    answers: d.answers.slice(0, 8).map((a) => ({ ...a, question: clip(a.question, 2000), answer: clip(a.answer, 2000) })),
  };
  if (typeof d.name === "string") out.name = clip(d.name, 200);
  return out;
}

const answersText = (d: TakenDecision) => d.answers.map((a) => `\u201c${a.question}\u201d \u2192 ${a.answer}`).join("; ");

export class AutoTake {
  private s: AutoTakeSettings = { on: false, minutes: 15 };
  private taken: TakenDecision[] = [];
  private loaded = false;
  private checking = false;
  private saveDue = false;
  private readonly considered = new Set<string>();
  private readonly withdrawing = new Set<string>();

  constructor(private readonly d: AutoTakeDeps) {}

  async load(): Promise<void> {
    try {
      const text = await this.d.load();
      if (text.trim()) {
        const doc = JSON.parse(text) as Record<string, unknown>;
        const st = (doc.settings ?? {}) as Record<string, unknown>;
        this.s = { on: st.on === true, minutes: normalMinutes(st.minutes) };
        this.taken = (Array.isArray(doc.taken) ? doc.taken : [])
          .filter(
            (t): t is TakenDecision =>
              !!t && typeof t === "object" && typeof t.id === "string" && typeof t.key === "string" && Array.isArray(t.answers),
          )
          .slice(0, KEEP_AT_MOST);
      }
      this.loaded = true;
    } catch (err) {
      console.warn("auto-answer", err);
    }
  }

  get isLoaded(): boolean {
    return this.loaded;
  }

  settings(): AutoTakeSettings {
    return { ...this.s };
  }

  open(): TakenDecision[] {
    return this.taken.filter(isOpen).map((d) => ({ ...d }));
  }

  set(change: Partial<AutoTakeSettings>): AutoTakeSettings {
    const wasOn = this.s.on;
    this.s = { on: (change.on ?? this.s.on) === true, minutes: normalMinutes(change.minutes ?? this.s.minutes) };
    this.scheduleSave();
    this.d.rerender();
    if (this.s.on && !wasOn) void this.check();
    return this.settings();
  }

  private scheduleSave(): void {
    if (!this.loaded || this.saveDue) return;
    this.saveDue = true;
    this.d.later(() => {
      this.saveDue = false;
      const text = JSON.stringify({ v: 2, settings: this.s, taken: this.taken.map(storable) });
      this.d.save(text).catch((err) => console.warn("auto-answer", err));
    }, 300);
  }

  async check(): Promise<TakenDecision[]> {
    if (!this.loaded || !this.s.on || this.checking) return [];
    this.checking = true;
    const made: TakenDecision[] = [];
    try {
      for (const w of this.d.waiting()) {
        const mark = `${w.key}\u0000${w.since}`;
        const now = this.d.now();
        if (this.considered.has(mark) || now - w.since < this.s.minutes * 60_000) continue;
        this.considered.add(mark);
        const labels = takenLabels(w);
        if (!labels) continue;
        try {
          await this.d.answer(w.key, labels);
        } catch (err) {
          console.warn("auto-answer", err);
          continue;
        }
        const waited = Math.max(this.s.minutes, Math.round((now - w.since) / 60_000));
        const decision: TakenDecision = {
          id: `t-${this.d.randomId().replace(/-/g, "").slice(0, 8)}`,
          key: w.key,
          name: w.name,
          at: new Date(now).toISOString(),
          waited,
          answers: w.questions.map((q, i) => ({ question: q.question, answer: labels[i]! })),
        };
        this.taken = ordered(decision, this.taken);
        made.push(decision);
        this.d.log({
          kind: "auto.answer",
          summary: `${w.name}'s question waited ${waited} min unanswered; the recommended option was taken: ${answersText(decision)}.`,
          session: w.key,
          by: BY,
        });
        this.d.notice(`${w.name}: the recommended option was taken after ${waited} min.`, () => this.withdraw(decision.id));
        this.scheduleSave();
        this.d.rerender();
      }
    } finally {
      this.checking = false;
    }
    return made;
  }

  // Tells the session to stop acting on the answer and ask again; a failed
  // telling leaves the decision open and goes to the caller.
  async withdraw(id: string): Promise<boolean> {
    const d = this.taken.find((x) => x.id === id);
    if (!d || !isOpen(d) || this.withdrawing.has(id)) return false;
    this.withdrawing.add(id);
    try {
      await this.d.tell(
        d.key,
        `The person withdrew the answer that was taken for them after ${d.waited} min (${answersText(d)}). You may already have acted on it: stop acting on it, say what you already did, and ask the question again. Wait for the person's own answer.`,
      );
      d.withdrawn = new Date(this.d.now()).toISOString();
      this.taken = ordered(null, this.taken);
      this.d.log({
        kind: "auto.answer.withdraw",
        summary: `${d.name}: the person withdrew the taken answer (${answersText(d)})`,
        session: d.key,
        by: BY,
      });
      this.scheduleSave();
      this.d.rerender();
      return true;
    } finally {
      this.withdrawing.delete(id);
    }
  }

  keep(id: string): boolean {
    const d = this.taken.find((x) => x.id === id);
    if (!d || !isOpen(d) || this.withdrawing.has(id)) return false;
    d.kept = new Date(this.d.now()).toISOString();
    this.taken = ordered(null, this.taken);
    this.d.log({
      kind: "auto.answer.keep",
      summary: `${d.name}: the person kept the taken answer (${answersText(d)})`,
      session: d.key,
      by: BY,
    });
    this.scheduleSave();
    this.d.rerender();
    return true;
  }
}
