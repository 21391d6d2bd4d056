// The core's plugins commands, one typed function each.
import { type AnswerOf, command, commandFiner, onePath } from "../../core/ipc";

export type TestAnswer = AnswerOf<"plugins_mcp_test">;
export type TestResult = NonNullable<ServerRow["test"]>;

// What the core asks before it runs a definition the person may not have written.
export type TestQuestion = Extract<TestAnswer, { confirm: unknown }>["confirm"];

// A row's test is its last result as tests.json keeps it, passed on as
// stored: a result kept by an older version may lack keys.
export type ServerRow = Omit<AnswerOf<"plugins_read">["servers"][number], "test"> & {
  test: {
    ok?: boolean;
    tools?: number | null;
    names?: string[];
    server?: { name?: unknown; version?: unknown } | null;
    error?: string | null;
    ms?: number;
    at?: number;
  } | null;
};

export type PluginsView = Omit<AnswerOf<"plugins_read">, "servers"> & { servers: ServerRow[] };
export type SkillInfo = PluginsView["skills"][number];
export type Problem = PluginsView["problems"][number];

export function pluginsRead(cwd: string | null): Promise<PluginsView> {
  return commandFiner<"plugins_read", PluginsView>("plugins_read", { cwd });
}

export interface ServerPlace {
  cwd: string | null;
  agent: string;
  scope: string;
  name: string;
}

export function setEnabled(p: ServerPlace, on: boolean): Promise<null> {
  return command("plugins_mcp_set_enabled", { ...p, on });
}

export function removeServer(p: ServerPlace): Promise<AnswerOf<"plugins_mcp_remove">> {
  return command("plugins_mcp_remove", { ...p });
}

export function undoRemove(p: ServerPlace): Promise<boolean> {
  return command("plugins_mcp_undo", { ...p });
}

export function settle(): Promise<string[]> {
  return command("plugins_mcp_settle", {});
}

export function addServer(cwd: string | null, agent: string, scope: string, name: string, spec: unknown): Promise<null> {
  return command("plugins_mcp_add", { cwd, agent, scope, name, spec });
}

export function addSkill(cwd: string | null, agent: string, scope: string, source: string): Promise<AnswerOf<"plugins_skill_add">> {
  return command("plugins_skill_add", { cwd, agent, scope, source });
}

export function testServer(p: ServerPlace, approve: string | null): Promise<TestAnswer> {
  return command("plugins_mcp_test", { ...p, approve });
}

// The native folder picker: the chosen folder, or null when the person
// cancels.
export function pickFolder(title: string): Promise<string | null> {
  return command("plugin:dialog|open", { options: { directory: true, multiple: false, title } }).then(onePath);
}

// ------------------------------------------------------------------ connectors

// One outside source the companion tool lists for a project.
export interface ProviderEntry {
  id: string;
  display_name?: string;
  actions?: string[];
  status?: string;
  checkable?: boolean;
  source?: string;
}

// The companion tool's provider list for a project, or why there is none.
export type ProvidersAnswer = AnswerOf<"intel_providers">;

// A live check of one provider's connection, as the companion tool printed it.
export interface ProviderCheck {
  connected: boolean;
  provider?: string;
  account?: string;
  latency_ms?: number;
  reason?: string;
  error?: string;
}

export function providersRead(cwd: string): Promise<ProvidersAnswer> {
  return command("intel_providers", { cwd });
}

export function providerCheck(cwd: string, id: string): Promise<ProviderCheck> {
  return command("intel_provider_check", { cwd, id });
}

// The check is the tool's own object: the core passes it on only when it
// carries `connected`.
export type ConnectAnswer = Omit<AnswerOf<"intel_provider_connect">, "check"> & { check: ProviderCheck };

export function providerConnect(cwd: string, id: string, pairs: Array<[string, string]>): Promise<ConnectAnswer> {
  return commandFiner<"intel_provider_connect", ConnectAnswer>("intel_provider_connect", { cwd, id, pairs });
}
