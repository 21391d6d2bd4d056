// The core's plugins commands, one typed function each.
import { invoke } from "../../core/ipc";

export interface MaskedPair {
  name: string;
  value: string;
  reference: boolean;
}

export interface ServerRow {
  agent: string;
  scope: string;
  name: string;
  file: string;
  transport: string;
  command: string;
  args: string[];
  url: string;
  env: MaskedPair[];
  headers: MaskedPair[];
  enabled: boolean;
  editable: boolean;
  lock: string | null;
  plugin: string | null;
  roles: string[] | null;
  test: { ok?: boolean; tools?: number; error?: string; at?: number } | null;
}

export interface SkillInfo {
  name: string;
  description: string;
  agent: string;
  scope: string;
  plugin: string | null;
  enabled: boolean;
  path: string;
}

export interface Problem {
  agent: string;
  scope: string;
  file: string;
  reason: string;
}

export interface PluginsView {
  servers: ServerRow[];
  skills: SkillInfo[];
  problems: Problem[];
  agents: Array<{ id: string; present: boolean; scopes: string[] }>;
}

export function pluginsRead(cwd: string | null): Promise<PluginsView> {
  return invoke("plugins_read", { cwd });
}

export interface ServerPlace {
  cwd: string | null;
  agent: string;
  scope: string;
  name: string;
}

export function setEnabled(p: ServerPlace, on: boolean): Promise<null> {
  return invoke("plugins_mcp_set_enabled", { ...p, on });
}

export function removeServer(p: ServerPlace): Promise<{ due: number }> {
  return invoke("plugins_mcp_remove", { ...p });
}

export function undoRemove(p: ServerPlace): Promise<boolean> {
  return invoke("plugins_mcp_undo", { ...p });
}

export function settle(): Promise<string[]> {
  return invoke("plugins_mcp_settle", {});
}
