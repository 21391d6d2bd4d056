// The core's model-access commands: the access overview and its changes.
// Every one answers with the whole overview.
import { type AnswerOf, command } from "../../core/ipc";
import type { AgentsAnswer } from "./agents-logic";
import type { AccessOverview } from "./logic";
import type { SpendOut } from "./spend-logic";
import type { MergeReq, SessionIn, TokenAccount } from "./tokens-logic";
import type { UsageAnswer } from "./usage-logic";

export function accessState(): Promise<AccessOverview> {
  return command("access_state");
}

export function accessMap(agent: string, provider: string): Promise<AccessOverview> {
  return command("access_map", { agent, provider });
}

export function accessHelpers(agent: string, on: boolean): Promise<AccessOverview> {
  return command("access_helpers", { agent, on });
}

export function accessSetBase(url: string): Promise<AccessOverview> {
  return command("access_set_base", { url });
}

export function accessSetKey(provider: string, key: string): Promise<AccessOverview> {
  return command("access_set_key", { provider, key });
}

export function accessRemoveKey(provider: string): Promise<AccessOverview> {
  return command("access_remove_key", { provider });
}

// ------------------------------------------------------------------ agents and sign-in

export function accessAgents(): Promise<AgentsAnswer> {
  return command("access_agents");
}

export function accessAccount(agent: string): Promise<string | null> {
  return command("access_account", { agent });
}

export function accessOpenSignIn(agent: string, url: string): Promise<null> {
  return command("access_open_sign_in", { agent, url });
}

export function writeSignIn(id: string, data: string): Promise<null> {
  return command("write_pty", { id, data });
}

// ------------------------------------------------------------------ spend

// Never fails in the core: it only clears the proxy's start back-off.
export function ondrelProxyRetry(): Promise<null> {
  return command("ondrel_proxy_retry");
}

export function accessCosts(today: string): Promise<SpendOut> {
  return command("access_costs", { today });
}

// ------------------------------------------------------------------ account, usage and tokens

export function cloudUsage(force: boolean): Promise<UsageAnswer> {
  return command("cloud_usage", { force });
}

export function leaseRefresh(): Promise<null> {
  return command("lease_refresh");
}

export function modelCredit(): Promise<AnswerOf<"model_credit">> {
  return command("model_credit");
}

export function modelsCatalog(): Promise<AnswerOf<"models_catalog">> {
  return command("models_catalog");
}

export function gatewayState(): Promise<AnswerOf<"gateway_state">> {
  return command("gateway_state", { force: true });
}

export function tokenLedgerClose(session: SessionIn, project: string): Promise<null> {
  return command("token_ledger_close", { session, project });
}

export function tokenLedgerTasks(): Promise<Array<[number, string]>> {
  return command("token_ledger_tasks");
}

export function tokenAccount(list: SessionIn[], merges: MergeReq[]): Promise<TokenAccount> {
  return command("token_account", { list, merges });
}

export async function acpBridgeSetup(agent: string): Promise<void> {
  await command("acp_bridge_setup", { agent });
}

export function openPage(url: string): Promise<null> {
  return command("open_url", { url });
}
