// The core's team chat commands.
import { command } from "../../core/ipc";

export type Gateway = { ok: true; doc: unknown } | { ok: false; code?: string; error?: string; field?: string; policy?: unknown };

export const teamChatOffered = (): Promise<{ ok?: boolean; routes?: Array<{ kind?: unknown; method?: unknown }> }> =>
  command("team_chat_offered", {});
export const teamChatGet = (kind: string, id: string | null, params: Record<string, unknown>): Promise<Gateway> =>
  command("team_chat_get", { kind, id, params });
export const teamChatPost = (kind: string, body: unknown): Promise<Gateway> => command("team_chat_post", { kind, body });
export const teamChatSendSigned = (kind: "post" | "dm", body: unknown): Promise<Gateway> =>
  command("team_chat_send_signed", { kind, body });
export const openUrl = (url: string): Promise<null> => command("open_url", { url });
