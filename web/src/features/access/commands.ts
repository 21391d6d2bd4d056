// The core's model-access commands: the access overview and its changes.
// Every one answers with the whole overview.
import { invoke } from "../../core/ipc";
import type { AgentsAnswer } from "./agents-logic";
import type { AccessOverview } from "./logic";
import type { SpendOut } from "./spend-logic";
import type { MergeReq, SessionIn, TokenAccount } from "./tokens-logic";
import type { UsageAnswer } from "./usage-logic";

export function accessState(): Promise<AccessOverview> {
  return invoke<AccessOverview>("access_state");
}

export function accessMap(agent: string, provider: string): Promise<AccessOverview> {
  return invoke<AccessOverview>("access_map", { agent, provider });
}

export function accessHelpers(agent: string, on: boolean): Promise<AccessOverview> {
  return invoke<AccessOverview>("access_helpers", { agent, on });
}

export function accessSetBase(url: string): Promise<AccessOverview> {
  return invoke<AccessOverview>("access_set_base", { url });
}

export function accessSetKey(provider: string, key: string): Promise<AccessOverview> {
  return invoke<AccessOverview>("access_set_key", { provider, key });
}

export function accessRemoveKey(provider: string): Promise<AccessOverview> {
  return invoke<AccessOverview>("access_remove_key", { provider });
}

// ------------------------------------------------------------------ agents and sign-in


export function accessAgents(): Promise<AgentsAnswer> {
  return invoke<AgentsAnswer>("access_agents");
}

export function accessAccount(agent: string): Promise<string | null> {
  return invoke<string | null>("access_account", { agent });
}

export function accessOpenSignIn(agent: string, url: string): Promise<null> {
  return invoke<null>("access_open_sign_in", { agent, url });
}

// A terminal session that runs the agent program's own sign-in.
export function spawnSignIn(args: { id: string; cwd: string; login: string; cols: number; rows: number }): Promise<void> {
  return invoke("spawn_session", { ...args, kind: "shell", resume: false });
}

export function writeSignIn(id: string, data: string): Promise<void> {
  return invoke("write_pty", { id, data });
}

// ------------------------------------------------------------------ spend


// Never fails in the core: it only clears the proxy's start back-off.
export function ondrelProxyRetry(): Promise<void> {
  return invoke<void>("ondrel_proxy_retry");
}

export function accessCosts(today: string): Promise<SpendOut> {
  return invoke<SpendOut>("access_costs", { today });
}

// ------------------------------------------------------------------ account, usage and tokens

export function cloudStatus(): Promise<unknown> {
  return invoke("cloud_status", {});
}

export function cloudUsage(force: boolean): Promise<UsageAnswer> {
  return invoke<UsageAnswer>("cloud_usage", { force });
}

export function modelCredit(): Promise<unknown> {
  return invoke("model_credit");
}

export function modelsCatalog(): Promise<unknown> {
  return invoke("models_catalog");
}

export function gatewayState(): Promise<unknown> {
  return invoke("gateway_state", { force: true });
}

export function tokenLedgerClose(session: SessionIn, project: string): Promise<void> {
  return invoke<void>("token_ledger_close", { session, project });
}

export function tokenLedgerTasks(): Promise<Array<[number, string]>> {
  return invoke<Array<[number, string]>>("token_ledger_tasks");
}

export function tokenAccount(list: SessionIn[], merges: MergeReq[]): Promise<TokenAccount> {
  return invoke<TokenAccount>("token_account", { list, merges });
}

export function acpBridgeSetup(agent: string): Promise<void> {
  return invoke<void>("acp_bridge_setup", { agent });
}

export function openPage(url: string): Promise<void> {
  return invoke("open_url", { url });
}
