// The Account tab's usage and model credit: the quota rows of the plan
// usage answer, the checked model credit reading and its rows, and the
// balance figures the model source section shows.
import { policyRefusalText } from "../../core/errors";
import type { AnswerOf } from "../../core/ipc";

export const CLOUD_HOSTS = ["ondrel.dev", "cloud.ondrel.dev", "staging.cloud.ondrel.dev"];
export const WEB_APP = "https://ondrel.dev";
export const BILLING_PAGE = `${WEB_APP}/app/?to=billing`;
export const HOSTS_PAGE = `${WEB_APP}/app/?to=hosts`;
export const UNREADABLE_CREDIT = "Ondrel sent a model credit the app cannot read.";
const NOT_OFFERED = "Ondrel on this computer cannot read the model credit yet. Your team's billing page shows it.";

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const amount = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;
const optAmount = (v: unknown) => v === undefined || amount(v);

export type UsageAnswer = AnswerOf<"cloud_usage">;
export type QuotaRow = UsageAnswer["quotas"][number];
// The answer that carries the plan's usage.
type PlanUsage = Extract<UsageAnswer, { available: true }>;

// ------------------------------------------------------------------ usage card

const TITLES: Record<string, string> = {
  registered_instances: "Computers registered",
  connected_instances: "Computers online at once",
  private_vaults: "Private vaults",
  storage_bytes: "Storage",
  transfer_bytes: "Transfer",
  bus_messages: "Messages",
};
const MONTHLY = new Set(["transfer_bytes", "bus_messages"]);
const BYTES = new Set(["storage_bytes", "transfer_bytes"]);
const COMPUTERS = new Set(["registered_instances", "connected_instances"]);

export const PLAN_LOCKED = "Your team is locked — read and export only. Choose a plan to use Ondrel again.";

// The team's plan allows reading and export only.
export function planLocked(u: UsageAnswer | null): boolean {
  return u?.ok === true && u.available === true && (u.read_only || u.plan === "locked");
}

export function usageNote(u: PlanUsage): string {
  if (planLocked(u)) return PLAN_LOCKED;
  if (u.plan === "personal") return "What you use of Ondrel on the Personal plan.";
  if (u.plan === "team" || u.plan === "enterprise")
    return `What your team uses of Ondrel on the ${u.plan === "team" ? "Team" : "Enterprise"} plan, shared by every member.`;
  return "What your team uses of Ondrel this month.";
}

export function gib(bytes: number): string {
  const g = bytes / 1024 ** 3;
  return g < 10 ? `${Math.round(g * 10) / 10} GiB` : `${Math.round(g)} GiB`;
}

function figure(resource: string, n: number): string {
  return BYTES.has(resource) ? gib(n) : n.toLocaleString("en-US");
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
export function shortDate(d: Date): string {
  return `${MONTHS[d.getUTCMonth()]} ${d.getUTCDate()}`;
}

export function resetText(resetAt: string, now: number): string | null {
  const t = Date.parse(resetAt);
  if (Number.isNaN(t)) return null;
  const left = (t - now) / 1000;
  if (left <= 0) return "resets now";
  if (left < 60) return `resets in ${Math.max(1, Math.round(left))} s`;
  if (left < 3600) return `resets in ${Math.round(left / 60)} min`;
  if (left < 86400) return `resets in ${Math.round(left / 3600)} h`;
  return `resets on ${shortDate(new Date(t))}`;
}

export interface UsageRowView {
  title: string;
  text: string;
  share: number;
  value: string;
  tone: "stop" | "warn" | "ok";
  action: { label: string; url: string } | null;
}

function actionOf(q: QuotaRow): { label: string; url: string } | null {
  if (q.state === "ok") return null;
  const billing: Record<string, string> = {
    subscribe: "Choose a plan",
    top_up: "Add credit",
    upgrade_team: "Upgrade to Team",
    add_seats: "Add seats",
  };
  if (COMPUTERS.has(q.resource)) {
    if (q.next_step === "contact") return { label: "Contact us", url: BILLING_PAGE };
    return { label: "Manage computers", url: HOSTS_PAGE };
  }
  if (q.next_step && billing[q.next_step]) return { label: billing[q.next_step]!, url: BILLING_PAGE };
  if (q.next_step === "contact") return { label: "Contact us", url: BILLING_PAGE };
  return { label: "See your plan", url: BILLING_PAGE };
}

export function usageRows(u: UsageAnswer | null, now: number): UsageRowView[] | null {
  if (!u || !u.ok || !u.available) return null;
  const rows = u.quotas.filter((q) => q.resource !== "model_credit_usd_micros");
  if (!rows.length) return null;
  rows.sort((a, b) => Number(b.resource === "connected_instances") - Number(a.resource === "connected_instances"));
  return rows.map((q) => {
    let amountText = `${figure(q.resource, q.used)} of ${figure(q.resource, q.limit)}${MONTHLY.has(q.resource) ? " this month" : ""}`;
    if (q.resource === "connected_instances") amountText = "Computers connected right now: " + amountText;
    if (q.resource === "registered_instances") amountText = "Computers that have connected at least once, online or offline: " + amountText;
    const reset = MONTHLY.has(q.resource) && q.reset_at ? resetText(q.reset_at, now) : null;
    const share = q.limit === 0 ? 1 : Math.min(1, Math.max(0, q.used / q.limit));
    const value = q.state === "full" ? "Limit reached" : q.state === "warn" ? "Almost used up" : `${Math.round(share * 100)} %`;
    return {
      title: TITLES[q.resource] ?? q.resource,
      text: reset ? `${amountText} · ${reset}` : amountText,
      share,
      value,
      tone: q.state === "full" ? "stop" : q.state === "warn" ? "warn" : "ok",
      action: actionOf(q),
    };
  });
}

// ------------------------------------------------------------------ model credit

export interface Credit {
  used_usd_micros: number;
  limit_usd_micros: number;
  left_usd_micros: number;
  limit_agent_hours?: number;
  state: "ok" | "soft" | "hard";
  reset_at: string | null;
  used_pct?: number;
}

export interface Pack {
  pack_usd_micros: number;
  pack_agent_hours?: number;
  max_packs: number;
}

export type CreditReading =
  | { ok: false; code: string; error: string; policy?: string }
  | { ok: true; plan: string | null; company_billed: boolean; manage_billing: boolean; credit: Credit; pack: Pack | null };

const unreadable = (): CreditReading => ({ ok: false, code: "unknown", error: UNREADABLE_CREDIT });

function checkCreditRecord(c: unknown): Credit | null {
  if (!isObj(c)) return null;
  if (!amount(c.used_usd_micros) || !amount(c.limit_usd_micros) || !amount(c.left_usd_micros)) return null;
  for (const k of ["agent_hour_usd_micros", "used_agent_hours", "limit_agent_hours", "left_agent_hours"]) if (!optAmount(c[k])) return null;
  if (c.state !== "ok" && c.state !== "soft" && c.state !== "hard") return null;
  const out: Credit = {
    used_usd_micros: c.used_usd_micros,
    limit_usd_micros: c.limit_usd_micros,
    left_usd_micros: c.left_usd_micros,
    state: c.state,
    reset_at: typeof c.reset_at === "string" && !Number.isNaN(Date.parse(c.reset_at)) ? c.reset_at : null,
  };
  if (c.limit_agent_hours !== undefined) out.limit_agent_hours = c.limit_agent_hours as number;
  if (Number.isInteger(c.used_pct)) out.used_pct = Math.min(100, Math.max(0, c.used_pct as number));
  return out;
}

export function checkCredit(a: unknown): CreditReading {
  if (!isObj(a)) return unreadable();
  if (a.ok !== true) {
    const policy = policyRefusalText(a);
    if (policy) return { ok: false, code: "policy_denied", error: typeof a.error === "string" ? a.error : "", policy };
    const code = typeof a.code === "string" && a.code ? a.code : "unknown";
    const error = typeof a.error === "string" && a.error ? a.error : code === "not_offered" ? NOT_OFFERED : UNREADABLE_CREDIT;
    return { ok: false, code, error };
  }
  const credit = checkCreditRecord(a.model_credit);
  if (!credit) return unreadable();
  let pack: Pack | null = null;
  const p = a.credit_topup;
  if (p !== undefined && p !== null) {
    if (!isObj(p) || !amount(p.pack_usd_micros) || !amount(p.max_packs) || !optAmount(p.pack_agent_hours)) return unreadable();
    if (p.pack_usd_micros > 0 && p.pack_agent_hours !== 0 && p.max_packs >= 1)
      pack = {
        pack_usd_micros: p.pack_usd_micros,
        max_packs: Math.floor(p.max_packs),
        ...(p.pack_agent_hours !== undefined ? { pack_agent_hours: p.pack_agent_hours as number } : {}),
      };
  }
  return {
    ok: true,
    plan: typeof a.plan === "string" ? a.plan : null,
    company_billed: a.company_billed === true,
    manage_billing: a.manage_billing === true,
    credit,
    pack,
  };
}

export function isPersonalPlan(plan: string | null | undefined): boolean {
  return /^personal(?!\p{L})/iu.test((plan ?? "").trim());
}

export function packPrice(micros: number): string {
  const usd = micros / 1_000_000;
  return "$" + usd.toLocaleString("en-US", Number.isInteger(usd) ? {} : { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

export interface CreditRow {
  title: string;
  text: string;
  value?: string;
  tone?: "stop" | "warn" | "ok";
  button?: "billing" | "buy";
}

export function creditFailureText(r: { code: string; error: string; policy?: string }): { text: string; link: boolean } {
  const sso = typeof r.error === "string" && /\bSSO\b|single sign-on/i.test(r.error);
  if (r.policy) return { text: r.policy, link: true };
  if (r.code === "sso_required" || (r.code === "forbidden" && sso))
    return { text: "Your team signs in with SSO. Sign in on your team's billing page in the browser to see the model credit.", link: true };
  if (r.code === "forbidden") return { text: "Only the team's owners and admins see its model credit.", link: false };
  if (r.code === "unavailable" || r.code === "not_offered") return { text: NOT_OFFERED, link: true };
  if (r.code === "unauthorized")
    return { text: "This computer is no longer signed in to your team. Connect it again under Ondrel on this computer.", link: true };
  if (r.error === UNREADABLE_CREDIT) return { text: r.error, link: true };
  return { text: `Ondrel could not read the model credit (${r.error}). Your team's billing page shows it.`, link: true };
}

export function creditRows(r: CreditReading | null, cloudPlan: string | null, usagePct: number | null): CreditRow[] {
  if (!r) return [{ title: "Model usage", text: "Reading your team's model credit from Ondrel…", value: "Reading…" }];
  if (!r.ok) {
    const f = creditFailureText(r);
    return [{ title: "Model usage", text: f.text, button: f.link ? "billing" : undefined }];
  }
  const c = r.credit;
  if (c.limit_usd_micros === 0 && !c.limit_agent_hours) {
    const text = r.company_billed
      ? "Your team is billed through its company. The company's admin sees its model credit."
      : isPersonalPlan(r.plan ?? cloudPlan)
        ? "Uses your own model access."
        : "Your team has no plan with model credit yet. Choose a plan above to include model usage.";
    return [{ title: "Model usage", text }];
  }
  const date = c.reset_at ? shortDate(new Date(c.reset_at)) : null;
  const pct = c.used_pct ?? usagePct;
  const rows: CreditRow[] = [
    {
      title: "Model usage",
      text:
        "Model usage this month: what your team's plan includes and any extra usage bought." +
        (date ? ` The plan's part renews on ${date}; extra usage bought does not expire.` : " Extra usage bought does not expire."),
      value: pct === null || pct === undefined ? undefined : `${pct}% of this month's usage used`,
      tone: c.state === "hard" ? "stop" : c.state === "soft" ? "warn" : "ok",
    },
  ];
  if (c.state === "hard")
    rows.push({
      title: "Paused",
      text: `This month's included usage is used up. No new session starts on models from Ondrel until the plan's credit renews${date ? " on " + date : ""} or the team buys extra usage.`,
    });
  else if (c.state === "soft")
    rows.push({
      title: "Included usage used",
      text: "This month's included usage is used. Models from Ondrel stop at $0: once the plan's credit and the extra usage bought are used up, no new session starts on them until the credit renews or the team buys extra usage.",
    });
  if (r.company_billed)
    rows.push({ title: "Extra usage", text: "Your team is billed through its company. Ask the company's admin for extra usage." });
  else if (r.pack && r.manage_billing)
    rows.push({
      title: "Extra usage",
      text: `Extra usage comes in packs of ${packPrice(r.pack.pack_usd_micros)}, up to ${r.pack.max_packs} a month. In USD. Buy from $10, $20 by default; the checkout opens in the browser. Extra usage pays model use after the plan's credit.`,
      button: "buy",
    });
  else if (r.pack)
    rows.push({
      title: "Extra usage",
      text: `Extra usage comes in packs of ${packPrice(r.pack.pack_usd_micros)}, up to ${r.pack.max_packs} a month. In USD. An owner of your team buys it on its billing page.`,
      button: "billing",
    });
  else rows.push({ title: "Extra usage", text: "Your team's billing page shows what its plan includes.", button: "billing" });
  return rows;
}

// ------------------------------------------------------------------ balance

export interface Balance {
  left: number;
  stopped: boolean;
  low: boolean;
  none: boolean;
  leftHours?: number;
  topupLeft?: number;
  planLeft?: number;
  topUpUrl?: string;
}

export function isTopUpLink(v: unknown): v is string {
  if (typeof v !== "string" || v.length > 2048 || !/^https:\/\/[^\s\\]+$/.test(v)) return false;
  const host = v.slice(8).split(/[/?#]/)[0]!.toLowerCase();
  return CLOUD_HOSTS.includes(host);
}

export function balanceFigures(u: UsageAnswer | null): Balance | null {
  if (!u || !u.ok || !u.available || !isObj(u.model_credit)) return null;
  const c = u.model_credit;
  if (typeof c.left_usd_micros !== "number" || !Number.isFinite(c.left_usd_micros)) return null;
  if (c.state !== "ok" && c.state !== "soft" && c.state !== "hard") return null;
  if (c.limit_usd_micros === 0 && (c.limit_agent_hours === undefined || c.limit_agent_hours === 0))
    return { left: 0, stopped: false, low: false, none: true };
  const left = Math.max(0, c.left_usd_micros);
  const b: Balance = { left, stopped: c.state === "hard" || left === 0, low: c.state === "soft", none: false };
  if (amount(c.left_agent_hours)) b.leftHours = c.left_agent_hours;
  if (typeof c.topup_available_usd_micros === "number" && Number.isFinite(c.topup_available_usd_micros)) {
    const t = Math.max(0, c.topup_available_usd_micros);
    b.topupLeft = Math.min(t, left);
    b.planLeft = Math.max(0, left - t);
  }
  if (isTopUpLink(c.top_up_url)) b.topUpUrl = c.top_up_url;
  return b;
}

export function balanceMoney(micros: number): string {
  const usd = micros / 1_000_000;
  if (usd >= 1000) return "$" + Math.round(usd).toLocaleString("en-US");
  return "$" + usd.toFixed(2);
}

export const TOPUP_TEXT =
  "Buy from $10, $20 by default; the checkout opens in the browser. A top-up pays model use after the plan's credit. Owners of the team top up.";

export function balanceRow(b: Balance | null): CreditRow {
  if (!b) return { title: "Balance", text: "Ondrel has not reported a balance yet. " + TOPUP_TEXT, button: "buy" };
  if (b.none)
    return { title: "Balance", text: "Your plan has no model credit from Ondrel: the agent uses its own login.", value: "No model credit" };
  let text = TOPUP_TEXT;
  if (b.stopped)
    text =
      "This month's model credit from your plan and your top-up balance are both used up: no new session starts on models from Ondrel until you top up or the credit renews. " +
      TOPUP_TEXT;
  else if (b.planLeft !== undefined && b.topupLeft !== undefined)
    text = `Model credit from your plan: ${balanceMoney(b.planLeft)} left this month, for models only. Top-up balance: ${balanceMoney(b.topupLeft)}, spent on models once the plan's credit is used. ${TOPUP_TEXT}`;
  return { title: "Balance", text, value: `${balanceMoney(b.left)} left`, tone: b.stopped ? "stop" : b.low ? "warn" : "ok", button: "buy" };
}

// What the account's plan allows, as its plan usage record tells it (the
// steps its quota rows offer are the service's word for what this account
// can do): "upgrade" while a row offers to subscribe or to upgrade to Team,
// and when the record offers no step at all or is not there; "manage" when
// it offers only the steps of an account that already pays (top up, add
// seats, contact): its plan is then changed, not bought.
export function upgradeState(u: UsageAnswer | null): "upgrade" | "manage" {
  if (!u || !u.ok || !u.available) return "upgrade";
  const steps = u.quotas.map((q) => q.next_step).filter((s): s is string => !!s);
  if (!steps.length || steps.some((s) => s === "upgrade_team" || s === "subscribe")) return "upgrade";
  return "manage";
}
