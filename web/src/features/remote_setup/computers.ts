// The Computers card: the team's cloud computers with their state, create,
// start and stop, each cost confirmed before anything billed happens, the
// top-up balance, and a computer the service started without the person's
// confirmation flagged so it can be stopped at once. One controller, its
// page work handed in, so the card is tested without a page.
import { icon } from "../../ui/icons";
import { esc } from "../../core/escape";
import type { BillingTerms, CloudComputer, ComputersAnswer, WriteAnswer } from "./logic";

export interface ConfirmOpts {
  title: string;
  lines: string[];
  action: string;
  icon: string;
  danger: boolean;
  // A "Name" field, filled with this.
  name?: string;
}

export interface ComputersOptions {
  read: () => Promise<ComputersAnswer>;
  write: (a: { action: string; id: string | null; name: string | null; requestId: string; yes: boolean }) => Promise<WriteAnswer>;
  // false for no, true for yes, or {name} when the dialog had a Name field.
  confirm: (o: ConfirmOpts) => Promise<boolean | { name: string }>;
  topUp: () => void;
  choosePlan: () => void;
  trial: () => boolean;
  scope: () => "team" | "personal" | null;
  rerender: () => void;
  epoch: () => number;
  requestId: () => string;
}

const SPEC = "2 vCPUs, 4 GB memory, 50 GB disk.";
const CARD_NOTE = [
  "A Ondrel computer is a machine in the cloud that your agents can work on.",
  "A computer runs, and is billed, until you stop it.",
  "Plan credit pays for models only, not for computer time.",
];
const TRIAL = "During a trial there is no top-up. Computer time needs a plan.";

// The scope of the account's plan, from its name. The cloud status writes
// the name with its first letter in upper case ("Team"), so case does not
// count.
export function planScope(plan: unknown): "team" | "personal" | null {
  const p = typeof plan === "string" ? plan.toLowerCase() : "";
  if (p.startsWith("team") || p.startsWith("enterprise")) return "team";
  return p.startsWith("personal") ? "personal" : null;
}
const NO_ANSWER = "Ondrel did not answer. Try again in a moment.";
const NAME_RULE = "Use 1 to 31 lowercase letters, digits or hyphens, starting with a letter or digit.";
const BUSY = new Set(["provisioning", "starting", "stopping", "deleting"]);

const REFUSALS: Record<string, string> = {
  not_connected: "Sign in to Ondrel to use computers.",
  balance_empty: "The top-up balance is $0.",
  plan_required: "Computer time needs a plan.",
  computer_exists: "There is already a computer here. Each account and each team has one.",
  computer_busy: "The computer is starting or stopping. Wait a moment, then try again.",
  computer_not_available: "Not available yet",
  computer_provider_unavailable: "Computers cannot start right now. Try again later.",
  no_computer: "This computer is gone. The list is read again.",
  forbidden: "Your role in this team cannot do this.",
  sso_required: "Sign in with your company's single sign-on first.",
  rate_limited: "Too many requests just now. Wait a moment, then try again.",
  not_offered: "This Ondrel cannot do this yet. It comes with a Ondrel update.",
  unknown: "Ondrel did not answer. It may have been done: the list is read again.",
};

export function refusalSentence(code: string | undefined): string {
  const c = code ?? "";
  return Object.hasOwn(REFUSALS, c) ? REFUSALS[c]! : "Ondrel did not accept it. Try again in a moment.";
}

export interface StateView {
  word: string;
  dot: "working" | "live" | "off" | "error" | "idle";
  action: "start" | "stop" | null;
  note: string;
}

export function stateView(state: string): StateView {
  switch (state) {
    case "provisioning":
    case "starting":
      return { word: "Starting", dot: "working", action: "stop", note: "" };
    case "running":
      return { word: "Running", dot: "live", action: "stop", note: "" };
    case "stopping":
      return { word: "Stopping", dot: "working", action: null, note: "" };
    case "stopped":
      return { word: "Stopped", dot: "off", action: "start", note: "" };
    case "suspended_balance":
      return { word: "Stopped", dot: "off", action: "start", note: "It stopped because the top-up balance ran out." };
    case "failed":
      return { word: "Error", dot: "error", action: "start", note: "It did not start. You can start it again." };
    case "deleting":
      return { word: "Deleting", dot: "working", action: null, note: "" };
    default:
      return { word: state, dot: "idle", action: "stop", note: "" };
  }
}

const money = (n: number): string => "$" + n.toFixed(2);
const amount = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

export function costLine(price: number | null, left: number | null): string {
  return (
    "Billed from the first minute, from your top-up balance" +
    (left !== null ? ` (${money(left)} left)` : "") +
    ". Price: " +
    (price !== null ? `${money(price)} per hour` : "not reported") +
    "."
  );
}

export function costDialog(verb: "create" | "start", terms: BillingTerms, trial: boolean, name: string | null): ConfirmOpts {
  const lines: string[] = [];
  if (verb === "create") lines.push("A new computer: " + SPEC);
  lines.push(costLine(amount(terms.usd_per_hour), amount(terms.topup_usd)));
  if (terms.topup_state === "low") lines.push("Your top-up balance is low.");
  if (terms.topup_state === "empty") lines.push("Your top-up balance is $0.");
  if (trial) lines.push(TRIAL);
  lines.push(CARD_NOTE[1]!, CARD_NOTE[2]!);
  return verb === "create"
    ? { title: "Create a computer?", lines, action: "Create, billed", icon: "plus", danger: true, name: "computer" }
    : { title: `Start ${name || "the computer"}?`, lines, action: "Start, billed", icon: "play", danger: true };
}

export const nameOk = (name: string): boolean => /^[a-z0-9][a-z0-9-]{0,30}$/.test(name);

function listed(a: ComputersAnswer): CloudComputer[] {
  return (a.computers ?? []).filter((c) => typeof c.id === "string" && c.state !== "deleted");
}

function scopeWord(c: CloudComputer): string {
  const k = c.scope?.kind;
  return k === "personal" ? "Personal" : k === "team" ? "Team" : "Account";
}

function hourly(c: CloudComputer): number | null {
  return amount(c.price?.usd_per_hour) ?? amount(c.balance?.usd_per_hour);
}

function button(
  label: string,
  attrs: Record<string, string>,
  o: { primary?: boolean; danger?: boolean; disabled?: boolean; spin?: boolean; icon?: string } = {},
): string {
  const data = Object.entries(attrs)
    .map(([k, v]) => ` ${k}="${esc(v)}"`)
    .join("");
  const cls = "rs-btn" + (o.primary ? " rs-primary" : "") + (o.danger ? " rs-danger" : "") + (o.spin ? " rs-spin" : "");
  // While its action is in flight the button's icon is a turning spinner.
  const mark = o.spin ? icon("spinner", 14) : o.icon ? icon(o.icon, 14) : "";
  return `<button type="button" class="${cls}"${data}${o.spin ? ' aria-busy="true"' : ""}${o.disabled ? " disabled" : ""}>${mark}${esc(label)}</button>`;
}

function cardRow(title: string, text: string, right: string, attrs = ""): string {
  return `<div class="rs-row"${attrs}><div class="rs-row-head"><span class="rs-row-title">${esc(title)}</span>${right}</div>${text ? `<div class="rs-row-text">${esc(text)}</div>` : ""}</div>`;
}

export class ComputersCard {
  private answer: ComputersAnswer | null = null;
  private readAt = 0;
  private acting: { verb: string; id: string | null } | null = null;
  private note: string | null = null;
  private money = false;
  private needsPerson = false;
  private unconfirmed: { id: string | null; name: string | null } | null = null;
  private reading: Promise<void> | null = null;
  // The one read that forced refreshes asked for while another read ran.
  private again: Promise<void> | null = null;
  private lastHtml = "";

  constructor(private readonly o: ComputersOptions) {}

  read(): ComputersAnswer | null {
    return this.answer;
  }

  // Forgets everything when the signed-in account changes.
  reset(): void {
    this.answer = null;
    this.readAt = 0;
    this.acting = null;
    this.note = null;
    this.money = this.needsPerson = false;
    this.unconfirmed = null;
    this.reading = null;
    this.again = null;
    this.lastHtml = "";
  }

  async refresh(force = false): Promise<void> {
    if (this.reading && !force) await this.reading;
    else if (this.reading) {
      // Forced while a read runs: one more read after it, shared by everyone who forces meanwhile.
      if (!this.again) {
        const after: Promise<void> = this.reading
          .catch(() => undefined)
          .then(() => {
            if (this.again === after) this.again = null;
            return this.startRead();
          });
        this.again = after;
      }
      await this.again;
    } else await this.startRead();
    this.render();
  }

  private startRead(): Promise<void> {
    if (this.reading) return this.reading;
    const once: Promise<void> = this.readOnce().finally(() => {
      if (this.reading === once) this.reading = null;
    });
    this.reading = once;
    return once;
  }

  private async readOnce(): Promise<void> {
    const epoch = this.o.epoch();
    let a: ComputersAnswer | null = null;
    try {
      a = await this.o.read();
    } catch {
      a = null;
    }
    if (epoch !== this.o.epoch()) return;
    if (!a) {
      if (this.answer) this.note = NO_ANSWER;
      else this.answer = { ok: true, offered: false, computers: [] };
    } else if (!(a.offered === false && a.code === "no_service" && this.answer?.ok)) {
      this.answer = a;
    }
    this.readAt = Date.now();
  }

  // The card's markup refreshes itself when the last read is older than a minute.
  wire(): void {
    if (Date.now() - this.readAt > 60_000 && !this.reading) void this.refresh(false);
  }

  // Every 5 seconds: read again while a computer is between states.
  tick(): void {
    if (this.acting || !this.answer?.ok) return;
    if (listed(this.answer).some((c) => BUSY.has(c.state))) void this.refresh(true);
  }

  private render(): void {
    const h = this.html();
    if (h !== this.lastHtml) {
      this.lastHtml = h;
      this.o.rerender();
    }
  }

  private refuse(code: string | undefined): void {
    if (code === "balance_empty" || code === "plan_required") this.money = true;
    if (code === "needs_person") this.needsPerson = true;
    this.note = refusalSentence(code);
  }

  async act(verb: "create" | "start" | "stop", c: { id: string | null; name: string | null } | null): Promise<void> {
    if (this.acting) return;
    this.acting = { verb, id: c?.id ?? null };
    this.note = null;
    this.money = this.needsPerson = false;
    this.render();
    const epoch = this.o.epoch();
    const changed = (): boolean => {
      if (epoch === this.o.epoch()) return false;
      this.note = "The account changed while Ondrel answered. Try again.";
      return true;
    };
    const requestId = this.o.requestId();
    try {
      await this.steps(verb, c, requestId, changed);
    } catch {
      this.note = refusalSentence("unknown");
    }
    this.acting = null;
    await this.refresh(true);
    this.render();
  }

  private async steps(
    verb: "create" | "start" | "stop",
    c: { id: string | null; name: string | null } | null,
    requestId: string,
    changed: () => boolean,
  ): Promise<void> {
    const id = c?.id ?? null;
    if (verb === "stop") {
      const yes = await this.o.confirm({
        title: `Stop ${c?.name || "the computer"}?`,
        lines: ["The computer stops.", "The disk is kept.", "You can start it again here."],
        action: "Stop",
        icon: "stop",
        danger: false,
      });
      if (changed() || !yes) return;
      const a = await this.o.write({ action: "stop", id, name: null, requestId, yes: false });
      if (changed()) return;
      if (a.ok) {
        if (this.unconfirmed && this.unconfirmed.id === id) this.unconfirmed = null;
      } else this.refuse(a.code);
      return;
    }
    const first = await this.o.write({ action: verb, id, name: verb === "create" ? "computer" : null, requestId, yes: false });
    if (changed()) return;
    if (first.ok) {
      this.unconfirmed = { id: first.id ?? id, name: first.name ?? c?.name ?? null };
      return;
    }
    if (first.code !== "confirmation_required") return this.refuse(first.code);
    const terms = ("terms" in first ? first.terms : null) ?? {
      basis: null,
      usd_per_hour: null,
      free_hours_left: null,
      topup_usd: null,
      topup_state: null,
    };
    const answer = await this.o.confirm(costDialog(verb, terms, this.o.trial(), c?.name ?? null));
    if (changed() || !answer) return;
    let name: string | null = null;
    if (verb === "create") {
      name = (typeof answer === "object" ? answer.name.trim() : "") || "computer";
      if (!nameOk(name)) {
        this.note = NAME_RULE;
        return;
      }
    }
    const second = await this.o.write({ action: verb, id, name, requestId, yes: true });
    if (changed() || second.ok) return;
    if (second.code === "confirmation_required")
      this.note = "Ondrel asked for a new confirmation, so nothing was started. Check the terms, then start it again.";
    else this.refuse(second.code);
  }

  // A click inside the card; true when it was one of its buttons.
  click(target: HTMLElement): boolean {
    const el = target.closest<HTMLElement>("[data-computers]");
    if (!el || !this.answer) return false;
    const verb = el.dataset.computers;
    const c = listed(this.answer).find((x) => x.id === el.dataset.id);
    if (verb === "top_up") this.o.topUp();
    else if (verb === "plan") this.o.choosePlan();
    else if (verb === "keep") {
      this.unconfirmed = null;
      this.render();
    } else if (verb === "stop-unconfirmed" && this.unconfirmed) void this.act("stop", this.unconfirmed);
    else if (verb === "create") void this.act("create", null);
    else if ((verb === "start" || verb === "stop") && c) void this.act(verb, c);
    return true;
  }

  html(): string {
    const a = this.answer;
    if (!a) return "";
    if (a.offered === false || (a.ok && a.available !== true) || (!a.ok && a.code === "computer_not_available")) return "";
    const note = `<p class="rs-note">${esc(CARD_NOTE.join(" "))}</p>`;
    const head = `<section class="rs-card" id="computers"><h4>Computers</h4>`;
    if (!a.ok) {
      const text = a.code === "not_connected" ? REFUSALS["not_connected"]! : (this.note ?? NO_ANSWER);
      return (
        head +
        cardRow(
          "Ondrel computer",
          text,
          `<span class="rs-badge rs-dot-error">Error</span>`,
          ` data-computers-error="${esc(a.code || "unknown")}"`,
        ) +
        `<p class="rs-note">${esc(CARD_NOTE[0]!)}</p></section>`
      );
    }
    const all = listed(a);
    const busy = this.acting !== null;
    let out = head;
    for (const c of all) {
      if (c.role === "tamber_host") continue;
      const v = stateView(c.state);
      const offered = v.action && a.verbs?.[v.action];
      const spin = busy && this.acting?.id === c.id && this.acting.verb === v.action;
      const btn = offered
        ? v.action === "start"
          ? button(
              "Start",
              { "data-computers": "start", "data-id": c.id, "aria-label": `Start ${c.name}` },
              { primary: true, icon: "play", disabled: busy, spin },
            )
          : button(
              "Stop",
              { "data-computers": "stop", "data-id": c.id, "aria-label": `Stop ${c.name}` },
              { icon: "stop", disabled: busy, spin },
            )
        : "";
      out += cardRow(
        c.name,
        [scopeWord(c), v.note].filter(Boolean).join(" · "),
        `<span class="rs-badge rs-dot-${v.dot}">${esc(v.word)}</span>${btn}`,
        ` data-computer-state="${esc(c.state)}" data-computer-id="${esc(c.id)}"`,
      );
    }
    const scope = this.o.scope();
    const taken = scope ? all.some((c) => c.scope?.kind === scope) : all.length > 0;
    if (a.verbs?.create && !taken)
      out += cardRow(
        "New computer",
        SPEC + " One per account and per team.",
        button("Create computer", { "data-computers": "create" }, { primary: true, icon: "plus", disabled: busy }),
      );
    const price = all.map(hourly).find((p) => p !== null) ?? null;
    out += cardRow("Cost", costLine(price, null), `<span class="rs-badge rs-dim">Top-up balance</span>`);
    if (this.unconfirmed)
      out += cardRow(
        "Started without your confirmation",
        `${this.unconfirmed.name || "A computer"} was started although you did not confirm its terms. It may be billed from now. Stop it now if you did not want it.`,
        button("Stop", { "data-computers": "stop-unconfirmed" }, { danger: true, disabled: busy || !this.unconfirmed.id }) +
          button("Keep it", { "data-computers": "keep" }, { disabled: busy }),
        ` data-unconfirmed="yes"`,
      );
    if (this.needsPerson)
      out += cardRow(
        "Needs you",
        "Starting a paid computer needs you in Ondrel Code. Ondrel did not take this request as yours, so nothing was started.",
        `<span class="rs-badge rs-dim">Not started</span>`,
        ` data-needs-person="yes"`,
      );
    else if (this.note) out += cardRow("Last action", this.note, "", ` data-computers-note="yes"`);
    const balance = all.find((c) => c.balance)?.balance?.state;
    const warning =
      balance === "low"
        ? "Your top-up balance is low. A computer stops when it runs out."
        : balance === "empty"
          ? "Your top-up balance is $0. A computer cannot run."
          : null;
    if (warning || this.money) {
      if (this.o.trial())
        out += cardRow(
          "Plan",
          TRIAL,
          button("Choose a plan", { "data-computers": "plan" }, { icon: "externalLink", disabled: busy }),
          ` data-plan-row="yes"`,
        );
      else
        out += cardRow(
          "Balance",
          warning ?? "Computer time is paid from your top-up balance.",
          button("Buy extra usage", { "data-computers": "top_up" }, { icon: "plus", disabled: busy }),
          ` data-topup-row="yes"`,
        );
    }
    return out + note + `</section>`;
  }
}
