// The core's model-access commands: the access overview and its changes.
// Every one answers with the whole overview.
import { invoke } from "../../core/ipc";
import type { AccessOverview } from "./logic";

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
