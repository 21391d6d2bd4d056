// Settings › Account: the parts other features lend the tab, then the
// model credit and usage cards, drawn by account-cards.ts once loaded, which
// also draws the Ondrel tab's usage block (tokens, usage by provider, costs). What
// the start needs stays here: the usage, credit and token account and their
// reads, the merge references, the ledger of closed sessions.
import { onDemand } from "../../app/registry";
import { requestSettingsDraw } from "../../app/settings";
import { ws } from "../../app/state";
import { errorSentence } from "../../core/errors";
import { toast } from "../../ui/toast";
import { accountEpoch, onAccountChange as onAccountScopeChange } from "../account_scope/scope";
import { billingVisited, watchBillingReturn } from "./billing-visit";
import * as commands from "./commands";
import { mergeRequests, openSessionList, sessionInOf, type TokenAccount } from "./tokens-logic";
import { balanceFigures, BILLING_PAGE, checkCredit, type CreditReading, type UsageAnswer } from "./usage-logic";

export const state = {
  usage: null as UsageAnswer | null,
  usageAt: 0,
  usageBusy: false,
  usageShown: "null",
  credit: null as CreditReading | null,
  creditAt: 0,
  creditBusy: false,
  connected: false,
  plan: null as string | null,
  account: null as TokenAccount | null,
  accountText: "",
  // A role label (an id or one of its aliases) to the name the roles
  // registry gives that role.
  roleName: (() => undefined) as (label: string) => string | undefined,
};

// The cards' code (account-cards.ts, which draws from the state here) loads
// when Settings first opens, from where the feature's install names; until
// then nothing draws them.
interface Cards {
  draw(): void;
  usageBlock(): string;
  mounted(): boolean;
  mountCards(el: HTMLElement): void;
}
let cardsCode: () => Promise<Cards> = () => Promise.reject(new Error("the Account tab's cards are not set"));
export function setCardsCode(load: () => Promise<Cards>): void {
  cardsCode = load;
}
const cards = onDemand(() => cardsCode());
let panel: HTMLElement | null = null;
const redraws = new Set<() => void>();

export function onAccountChange(fn: () => void): void {
  redraws.add(fn);
}

export function usageAnswer(): UsageAnswer | null {
  return state.usage;
}

export function cloudConnected(): boolean {
  return state.connected;
}

function draw(): void {
  if (!cards.loaded) return;
  cards.loaded.draw();
  requestSettingsDraw();
}

// The usage block of the Ondrel tab, once the cards' code is there.
export function usageBlock(): string {
  return cards.loaded?.usageBlock() ?? "";
}

function changed(): void {
  draw();
  for (const fn of redraws) fn();
}

let usageSeq = 0;

let usageRead: Promise<void> | null = null;

// A read under way answers every caller once it lands, so a view that asks
// while another read runs draws from its answer.
export function refreshUsage(force = false): Promise<void> {
  if (state.usageBusy && usageRead) return usageRead;
  usageRead = readUsage(force);
  return usageRead;
}

async function readUsage(force: boolean): Promise<void> {
  state.usageBusy = true;
  const seq = ++usageSeq;
  const epoch = accountEpoch();
  let answer: UsageAnswer | null = null;
  try {
    answer = await commands.cloudUsage(force);
  } catch {
    answer = null;
  }
  if (seq === usageSeq) state.usageBusy = false;
  // An answer read for the account before the change is not this account's.
  if (epoch !== accountEpoch()) return;
  state.usage = answer;
  state.usageAt = Date.now();
  const shown = JSON.stringify(answer?.ok ? answer : null);
  if (shown !== state.usageShown) {
    state.usageShown = shown;
    changed();
  }
}

// This computer's status, read through the page's one reader of it (which
// the tasks' store owns: single flight, bounded in time, observed by the
// account scope); until that reader is set, nothing is read.
type StatusReader = () => Promise<{ ok?: unknown; connected?: unknown; plan?: unknown } | null>;
let statusReader: StatusReader | null = null;
export function setComputerStatusReader(read: StatusReader): void {
  statusReader = read;
}

async function readCloud(): Promise<void> {
  if (!statusReader) return;
  try {
    const s = await statusReader();
    state.connected = s?.ok === true && s.connected === true;
    state.plan = typeof s?.plan === "string" ? s.plan : null;
  } catch {
    // Only the cloud status says this computer is connected.
    state.connected = false;
  }
}

// The cloud status read again, for a start that finds this page's reading
// says not connected (it may date from before the companion answered).
export async function refreshCloud(): Promise<void> {
  const was = state.connected;
  await readCloud();
  if (state.connected !== was) changed();
}

async function readCredit(): Promise<void> {
  if (!state.connected || state.creditBusy || (state.credit && Date.now() - state.creditAt < 60_000)) return;
  state.creditBusy = true;
  const epoch = accountEpoch();
  let reading: CreditReading;
  try {
    reading = checkCredit(await commands.modelCredit());
  } catch (e) {
    reading = { ok: false, code: "unknown", error: e instanceof Error ? e.message : String(e) };
  }
  if (epoch !== accountEpoch()) return;
  state.credit = reading;
  state.creditAt = Date.now();
  state.creditBusy = false;
  changed();
}

// Where the merge reference of a task is found: the project task lists the
// interface holds (none is read for the purpose).
let mergeRefSource: (task: number, cwd: string) => string | null = () => null;
export function setMergeRefSource(fn: (task: number, cwd: string) => string | null): void {
  mergeRefSource = fn;
}

function projectFolder(cwd: string): string {
  const roots = (ws.state.projects as Array<{ root?: unknown }>)
    .map((p) => p.root)
    .filter((r): r is string => typeof r === "string" && !!r);
  const hit = roots.filter((r) => cwd === r || cwd.startsWith(`${r.replace(/\/+$/, "")}/`)).sort((a, b) => b.length - a.length)[0];
  return hit ?? cwd;
}

// The roles registry's names of the roles, given by the roles feature.
type RoleNameOf = (label: string) => string | undefined;
let readRoleNames: () => Promise<RoleNameOf> = async () => () => undefined;
export function setRoleNamesReader(read: () => Promise<RoleNameOf>): void {
  readRoleNames = read;
}

// The open sessions' tokens, the closed ones' from the ledger, per task.
export async function refreshTokens(): Promise<TokenAccount | null> {
  const list = openSessionList(ws.state.sessions);
  // Each listed session's project folder here (the one its close records
  // too), taken with the list: a session that closes while the refresh
  // waits keeps its folder in this refresh's requests.
  const folders = new Map<string, string>();
  for (const r of list) {
    const cwd = ws.state.sessions.find((x) => x.id === r.key)?.cwd;
    folders.set(r.key, projectFolder(typeof cwd === "string" ? cwd : ""));
  }
  const here = (key: string) => folders.get(key) ?? "";
  const names = await readRoleNames().catch(() => null);
  if (names) state.roleName = names;
  const ledgerTasks = await commands.tokenLedgerTasks().catch(() => [] as Array<[number, string]>);
  const merges = mergeRequests(list, ledgerTasks, (task, cwd) => mergeRefSource(task, projectFolder(cwd)), here);
  try {
    const a = await commands.tokenAccount(list, merges);
    const text = JSON.stringify(a);
    if (text !== state.accountText) {
      state.account = a;
      state.accountText = text;
      changed();
    }
  } catch (e) {
    console.warn("token_account", e);
  }
  return state.account;
}

// Records a closed agent session in the token ledger (not the
// Orchestrator's); the close does not wait for it.
export function recordClosedSession(rec: Record<string, unknown>): void {
  if (rec.queen === true) return;
  const session = sessionInOf(rec);
  if (!session) return;
  // The project's folder on this computer, also for a session on a host.
  const here = typeof rec.cwd === "string" && rec.cwd ? rec.cwd : session.cwd;
  commands.tokenLedgerClose(session, projectFolder(here)).then(
    () => void refreshTokens(),
    (e: unknown) => console.warn("token_ledger_close", e),
  );
}

// After each drawing of the cards: a usage answer older than a minute is
// read again, and the model credit when its reading is as old.
export function cardsDrawn(): void {
  if (!state.usageBusy && Date.now() - state.usageAt > 60_000) void refreshUsage();
  void readCredit();
}

// At every render of the settings page the cards are drawn again, which
// also reads what has grown old.
export function accountRendered(): void {
  cards.loaded?.draw();
}

// The token figures are not asked here: they come from the periodic job,
// a closed session and the Orchestrator's overview.
export async function refreshAccount(): Promise<void> {
  await refreshUsage();
  await readCloud();
  draw();
  await readCredit();
}

function onClick(ev: MouseEvent): void {
  const open = (ev.target as Element).closest<HTMLElement>("[data-ac-open]");
  if (open) openAccountPage(open);
}

// The team's billing page, where plans are chosen and extra usage bought;
// coming back from it renews the lease.
export function openBilling(): void {
  billingVisited();
  openInBrowser(BILLING_PAGE);
}

// "Buy extra usage": the usage answer's top-up address when it gives one,
// else the billing page.
export function openTopUp(): void {
  billingVisited();
  openInBrowser(balanceFigures(state.usage)?.topUpUrl ?? BILLING_PAGE);
}

function openInBrowser(url: string): void {
  void commands.openPage(url).catch((e: unknown) => toast(errorSentence("Could not open the page in the browser", e), { error: true }));
}

// Opens a button's page in the browser; a billing or top-up page is
// remembered, so that coming back renews the lease.
export function openAccountPage(el: HTMLElement): void {
  if (el.dataset.acBilling) billingVisited();
  openInBrowser(el.dataset.acOpen!);
}

// What was read for the account before a change is forgotten, and answers
// of reads begun under it are dropped.
onAccountScopeChange(() => {
  usageSeq++;
  Object.assign(state, { usage: null, usageAt: 0, usageBusy: false, usageShown: "null", credit: null, creditAt: 0, creditBusy: false });
  changed();
});

// Back from the billing page: the lease renewed, the cloud status read
// again and the model credit's reading forgotten, so its card reads anew.
const billingReturns: Array<() => void> = [];
export function onBillingReturn(fn: () => void): void {
  billingReturns.push(fn);
}

async function backFromBilling(): Promise<void> {
  await commands.leaseRefresh().catch(() => undefined);
  for (const fn of billingReturns) fn();
  // The last reading stays on screen until the new one comes.
  state.creditAt = 0;
  await readCloud();
  changed();
  await readCredit();
}

// The parts other features show above the account's own cards, in the
// order of the slots; each lends its mount, and what it refreshes when the
// tab opens, when it installs.
export type AccountSlot = "cloud" | "vault" | "lead";
export interface AccountPart {
  mount: (el: HTMLElement) => void;
  opened?: () => void;
}
const SLOTS: readonly AccountSlot[] = ["cloud", "vault", "lead"];
const parts = new Map<AccountSlot, AccountPart>();

export function setAccountPart(slot: AccountSlot, part: AccountPart): void {
  parts.set(slot, part);
}

// The parts' refreshes for an opened tab, in the order they were lent.
function accountPartsOpened(): void {
  for (const part of parts.values()) part.opened?.();
}

export function watchBilling(): void {
  watchBillingReturn(() => void backFromBilling());
}

export function mountAccount(el: HTMLElement): void {
  const holders = SLOTS.map((slot) => ({ slot, el: document.createElement("div") }));
  panel = document.createElement("div");
  el.replaceChildren(...holders.map((h) => h.el), panel);
  for (const h of holders) parts.get(h.slot)?.mount(h.el);
  el.addEventListener("click", onClick);
  void refreshAccount();
}

// Each time Settings opens: the figures read again, the parts' too; the
// first time, the cards' code loads and fills the tab's panel.
export function accountOpened(): void {
  if (!cards.loaded)
    void cards.load().then(
      (c) => {
        if (panel && !c.mounted()) c.mountCards(panel);
        requestSettingsDraw();
      },
      (e: unknown) => console.error("the Account tab did not load", e),
    );
  void refreshAccount();
  accountPartsOpened();
}
