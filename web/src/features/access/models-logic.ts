// Models from Ondrel in the interface: the usable catalog models, the model
// source choice (own subscription or Ondrel balance), the gateway view and
// its poller, and which source new sessions really use.
import type { Balance } from "./usage-logic";
import { CORE_SPACE, coreTrim } from "../../core/text";

export interface CatalogHost {
  provider: string;
  host_country: string;
  host_region?: string;
}
export interface CatalogModel {
  id: string;
  name: string;
  vendor: string;
  origin_country: string;
  hosts: CatalogHost[];
}
export interface Catalog {
  models: CatalogModel[];
  ready: boolean;
  paths: { claude: boolean; openai: boolean };
}
export const EMPTY_CATALOG: Catalog = { models: [], ready: false, paths: { claude: false, openai: false } };

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
// Trimmed as the core trims, so both sides read a catalog text alike.
const txt = (v: unknown): string => (typeof v === "string" ? coreTrim(v) : "");
const SCHEMA = "ondrel.cloud.model-catalog/v1";

const FAMILY_START = new RegExp(`^(claude|gpt|chatgpt|o\\d+)($|[${CORE_SPACE}\\-_.:@])`);
function familyAtStart(t: string): boolean {
  const slash = t.indexOf("/");
  if (slash > 0 && /^[a-z0-9._-]+$/.test(t.slice(0, slash))) return FAMILY_START.test(t.slice(slash + 1));
  return FAMILY_START.test(t);
}
const familyWord = (t: string) => /(^|[^a-z0-9_])(claude|gpt|chatgpt)(?![a-z0-9_])/.test(t);
const OPEN_WEIGHT = new RegExp(`(^|[${CORE_SPACE}/])gpt-oss($|[${CORE_SPACE}\\-_.:@])`);
const openWeight = (t: string) => OPEN_WEIGHT.test(t);

// First-party models of Anthropic and OpenAI are never offered through the
// catalog, except OpenAI's open-weight models.
export function isExcluded(m: Obj): boolean {
  const id = txt(m.id).toLowerCase();
  const name = txt(m.display_name).toLowerCase();
  const vendor = txt(m.vendor).toLowerCase();
  const upstream = (Array.isArray(m.hosts) ? m.hosts : [])
    .map((h) => (isObj(h) ? txt(h.upstream_model).toLowerCase() : ""))
    .filter(Boolean);
  if (openWeight(id) && upstream.every(openWeight)) return false;
  if (/^(anthropic|openai)($|[ ,])/.test(vendor)) return true;
  if (familyAtStart(id) || familyWord(name)) return true;
  return upstream.some((u) => familyAtStart(u) || familyWord(u));
}

export function catalogFrom(answer: unknown): Catalog {
  if (!isObj(answer) || answer.ok !== true || answer.offered !== true || !isObj(answer.document)) return EMPTY_CATALOG;
  const doc = answer.document;
  const shaped = doc.schema === SCHEMA && Array.isArray(doc.models);
  const models: CatalogModel[] = [];
  if (answer.verified === true && answer.subscription === true && shaped) {
    const seen = new Set<string>();
    for (const e of doc.models as unknown[]) {
      if (!isObj(e)) continue;
      const id = txt(e.id);
      if (!id || seen.has(id) || txt(e.status) !== "available" || isExcluded(e)) continue;
      const hosts: CatalogHost[] = [];
      for (const h of Array.isArray(e.hosts) ? e.hosts : []) {
        if (!isObj(h) || !txt(h.provider) || !txt(h.host_country)) continue;
        hosts.push({
          provider: txt(h.provider),
          host_country: txt(h.host_country),
          ...(txt(h.host_region) ? { host_region: txt(h.host_region) } : {}),
        });
      }
      if (!hosts.length) continue;
      seen.add(id);
      models.push({ id, name: txt(e.display_name) || id, vendor: txt(e.vendor), origin_country: txt(e.origin_country), hosts });
    }
  }
  const paths = isObj(answer.paths) ? answer.paths : {};
  return {
    models,
    ready: answer.verified === true && answer.subscription === true && answer.gateway === true && shaped,
    paths: { claude: paths.claude === true, openai: paths.openai === true },
  };
}

export function modelLine(m: CatalogModel): string {
  const who = [m.vendor, m.origin_country ? `from ${m.origin_country}` : ""].filter(Boolean).join(", ");
  const hosts = m.hosts
    .map((h) => (h.host_region ? `${h.provider} (${h.host_country}, ${h.host_region})` : `${h.provider} (${h.host_country})`))
    .join(", ");
  return [who, `Served by ${hosts}`].filter(Boolean).join(" · ");
}

export function modelsRowText(readyOrTest: boolean): string {
  return readyOrTest
    ? "Open-source models through Ondrel, paid from your plan's model credit, then your top-up balance. Claude and GPT models run only with your own key or subscription."
    : "Open-source models through Ondrel, usable once the Ondrel balance is available. Claude and GPT models run only with your own key or subscription.";
}

// ------------------------------------------------------------------ gateway

export const GATEWAY_STATES = ["ready", "stopped", "forbidden", "not_configured", "too_many_keys"] as const;
export interface GatewayView {
  ready: boolean;
  state?: string;
  next_step?: "top_up";
  error?: string;
}

export function gatewayView(a: unknown): GatewayView {
  if (isObj(a) && a.ok === false) return { ready: false, error: "Ondrel could not say whether models from Ondrel can be used." };
  if (!isObj(a) || a.ok !== true || typeof a.state !== "string" || !(GATEWAY_STATES as readonly string[]).includes(a.state))
    return { ready: false };
  return {
    ready: a.state === "ready" && a.available === true,
    state: a.state,
    ...(a.next_step === "top_up" ? { next_step: "top_up" as const } : {}),
  };
}

// Asks `gateway_state` only while the balance is chosen and offered, at
// most one call at a time.
export class GatewayPoller {
  private view: GatewayView = { ready: false };
  private lastDone = -Infinity;
  private lastFor = -Infinity;
  private running: Promise<void> | null = null;
  private scope = 0;
  // Counts the calls of `invalidate`: an answer asked before the last one
  // does not count as fresh.
  private invalidated = 0;

  constructor(
    private readonly ask: () => Promise<unknown>,
    private readonly changed: () => void,
    private readonly now: () => number = Date.now,
  ) {}

  for(choice: string, offered: boolean): GatewayView {
    if (choice !== "balance" || !offered) return { ready: false };
    const t = this.now();
    if (t - this.lastDone > 60_000 || t - this.lastFor > 5_000) void this.refresh();
    this.lastFor = t;
    return this.view;
  }

  // The view for a session's start: as `for`, but while no answer has
  // come since the account's scope began or the last `invalidate`, the one
  // the refresh brings.
  async settled(choice: string, offered: boolean): Promise<GatewayView> {
    const view = this.for(choice, offered);
    if (choice !== "balance" || !offered || this.lastDone !== -Infinity || !this.running) return view;
    await this.running;
    return this.view;
  }

  invalidate(): void {
    this.invalidated++;
    this.lastDone = -Infinity;
  }

  reset(): void {
    this.scope++;
    this.view = { ready: false };
    this.lastDone = -Infinity;
  }

  private refresh(): Promise<void> {
    this.running ??= this.askOnce();
    return this.running;
  }

  private async askOnce(): Promise<void> {
    const scope = this.scope;
    const invalidated = this.invalidated;
    let next: GatewayView;
    try {
      next = gatewayView(await this.ask());
    } catch (e) {
      next = { ready: false, error: e instanceof Error ? e.message : String(e) };
    }
    this.running = null;
    if (scope !== this.scope) return;
    if (invalidated === this.invalidated) this.lastDone = this.now();
    if (JSON.stringify(next) === JSON.stringify(this.view)) return;
    this.view = next;
    this.changed();
  }
}

// ------------------------------------------------------------------ model source

export function storedChoice(read: () => string | null): "own" | "balance" {
  try {
    return read() === "balance" ? "balance" : "own";
  } catch {
    return "own";
  }
}

export function sourceInUse(choice: string, offered: boolean, gateway: GatewayView, balance: Balance | null): "own" | "balance" {
  return choice === "balance" && offered && gateway.ready && !!balance && !balance.stopped && !balance.none ? "balance" : "own";
}

export const OWN_TEXT = "Sessions use the subscription or API key you signed in with in each agent. Always free in Ondrel.";
export const BALANCE_TEXT =
  "Sessions run on models from Ondrel, paid from your plan's model credit, then your top-up balance. No new session starts once both are at $0. They go to the models directly, so Ondrel's local proxy and its compression don't apply.";
const USED_UP =
  "This month's model credit from your plan and your top-up balance are both used up: no new session starts on models from Ondrel until you top up or the credit renews. Choose Own subscription to go on without them.";

// Why new sessions still use the own subscription.
export function newSessionsText(g: GatewayView, balance: Balance | null): string {
  if (g.ready && balance) return USED_UP;
  if (g.ready) return "Ondrel has not reported a balance yet, so new sessions still use your own subscription.";
  if (g.state === "stopped") return USED_UP;
  if (g.state === "forbidden")
    return "You may not use your team's balance, so new sessions use your own subscription. Ask an owner of the team.";
  if (g.state === "too_many_keys")
    return "Too many sessions on this computer use your balance at once, so new sessions use your own subscription. End one or try again in a few minutes.";
  if (g.state === "not_configured" || g.state === "ready")
    return "Models from Ondrel are not ready yet, so new sessions still use your own subscription.";
  if (g.error) return `${g.error} New sessions use your own subscription until Ondrel answers.`;
  return "Asking Ondrel whether models from Ondrel can be used. Until it answers, new sessions use your own subscription.";
}

// ------------------------------------------------------------------ catalog models at a start

export const ALIASES = ["opus", "sonnet", "haiku", "fable"] as const;
export const OWN_LABEL = "Your subscription";

// An empty id or a built-in alias runs on the person's own subscription.
export function fromOndrel(model: string): boolean {
  const m = model.trim();
  return m !== "" && !(ALIASES as readonly string[]).includes(m);
}

export const aliasLabel = (a: string) => a.charAt(0).toUpperCase() + a.slice(1);

export function modelName(c: Catalog, model: string): string {
  const m = model.trim();
  if ((ALIASES as readonly string[]).includes(m)) return aliasLabel(m);
  return c.models.find((x) => x.id === m)?.name ?? m;
}

export const usable = (c: Catalog, ready: boolean) => ready && c.models.length > 0;

// The note under Ondrel models for an agent, or none when they are open to it.
export function ondrelNote(c: Catalog, ready: boolean, claudeAgent: boolean): string | null {
  if (!usable(c, ready)) return "Ondrel models are not available right now.";
  if (claudeAgent && c.paths.claude) return null;
  return "Ondrel models are not available for this agent yet.";
}

export type Starter = { kind: "role"; name: string | null; source: "own" | "ondrel" | null } | { kind: "queen" };

// Whether the role or the Orchestrator runs on a model from Ondrel.
export function onOndrelModel(who: Starter, c: Catalog, model: string): boolean {
  if (who.kind === "queen") return fromOndrel(model);
  if (who.source === "ondrel") return true;
  return who.source === null && c.models.some((m) => m.id === model.trim());
}

// Why a session (or her conversation) on an Ondrel model does not start, or
// null. `remote` is null where the place is not checked (choosing her
// model), `claude` likewise where the agent is not checked (her start).
export function ondrelRefusal(o: {
  who: Starter;
  catalog: Catalog;
  ready: boolean;
  model: string;
  claude: boolean | null;
  remote: boolean | null;
}): string | null {
  const { who, catalog: c } = o;
  if (!onOndrelModel(who, c, o.model)) return null;
  const prefix =
    who.kind === "queen"
      ? "The Orchestrator runs on a model from Ondrel"
      : `The role${who.name ? ` “${who.name}”` : ""} runs on a model from Ondrel`;
  const notStarted = `so this ${who.kind === "queen" ? "conversation" : "session"} did not start`;
  const remedy =
    who.kind === "queen"
      ? "choose another model for it under Settings › Agents & models"
      : who.source === "ondrel"
        ? `choose “${OWN_LABEL}” for it under Settings › Roles`
        : `choose “${OWN_LABEL}” or one of its models for it under Settings › Roles`;
  if (o.claude === false) return `${prefix}, which runs with Claude Code only, ${notStarted}. Start it on Claude Code, or ${remedy}.`;
  if (o.remote === true) return `${prefix}, which runs on this computer only, ${notStarted}. Start it on this computer, or ${remedy}.`;
  if (!usable(c, o.ready))
    return `${prefix}, and Ondrel cannot serve those models right now, ${notStarted}. Start it again in a moment, or ${remedy}.`;
  if (!c.paths.claude)
    return `${prefix}, and Ondrel models are not available for Claude Code yet, ${notStarted}. Start it again when they are, or ${remedy}.`;
  const m = o.model.trim();
  if (!c.models.some((x) => x.id === m)) {
    const r = m ? remedy : remedy.replace("one of its models", "its model");
    return `${prefix}, and Ondrel no longer offers “${m || "its model"}”, ${notStarted}. ${r.charAt(0).toUpperCase()}${r.slice(1)}.`;
  }
  return null;
}

export const GATE_TEXT =
  "Ondrel has not said yet whether models from Ondrel can be used, so this session did not start. Start it again in a moment, or choose Own subscription under Settings › Agents & models.";

// The source a session's start goes by: its role's, else the stored choice.
export function gateChoice(roleSource: "own" | "ondrel" | null, stored: "own" | "balance"): "own" | "balance" {
  return roleSource === "ondrel" ? "balance" : roleSource === "own" ? "own" : stored;
}

export interface ModelOption {
  value: string;
  label: string;
  note?: string;
  disabled?: boolean;
}

// The Orchestrator's model choices: the default, the aliases, and the
// usable store models; a current Ondrel model no longer offered is kept
// as a disabled choice.
export function queenModelOptions(c: Catalog, ready: boolean, current: string): ModelOption[] {
  const out: ModelOption[] = [{ value: "", label: "Default" }, ...ALIASES.map((a) => ({ value: a, label: aliasLabel(a) }))];
  if (usable(c, ready))
    for (const m of c.models) out.push({ value: m.id, label: m.name, note: "Ondrel models", disabled: !c.paths.claude });
  const cur = current.trim();
  if (fromOndrel(cur) && !out.some((o) => o.value === cur)) out.push({ value: cur, label: `${cur} (not offered now)`, disabled: true });
  return out;
}

// What choosing her model does: refused with a message, nothing to do, or
// the new model with what to say.
export function chooseQueenModel(o: {
  choice: string;
  current: string;
  catalog: Catalog;
  ready: boolean;
  claude: boolean;
}): { refused: string } | { keep: string; say: string } | null {
  const m = o.choice.trim();
  if (fromOndrel(m)) {
    const refused = ondrelRefusal({ who: { kind: "queen" }, catalog: o.catalog, ready: o.ready, model: m, claude: o.claude, remote: null });
    if (refused) return { refused };
  }
  if (m === o.current.trim()) return null;
  return {
    keep: m,
    say: m
      ? `The Orchestrator starts on ${modelName(o.catalog, m)} from its next start.`
      : "The Orchestrator starts on its default model from its next start.",
  };
}
