// The core's bus commands, the direct messages and typing into a session.
import { type AnswerOf, command } from "../../core/ipc";
import type { HostAnswer, Snapshot } from "./logic";

export function busSnapshot(): Promise<Snapshot> {
  return command("bus_snapshot");
}

export function busHostSnapshot(host: string, roots: string[]): Promise<HostAnswer> {
  return command("bus_host_snapshot", { host, roots });
}

export function busPost(args: {
  to: string[];
  message: string;
  projectRoot: string | null;
  thread: string | null;
  host: string | null;
}): Promise<string[]> {
  return command("bus_post", args);
}

export interface TeamAnswer {
  ok: boolean;
  code?: string;
  error?: string;
  ids?: string[];
  cloud?: { state: string; reason: string | null } | null;
  note?: string;
}

export function busCloudSendSigned(args: {
  address: string;
  message: string;
  category: string;
  projectRoot: string;
  thread: null;
  host: string | null;
}): Promise<TeamAnswer> {
  return command("bus_cloud_send_signed", args);
}

export type DirectRecord = AnswerOf<"direct_messages">[number];

// Rejects when the direct messages cannot be read; a non-list answers none.
export async function directMessages(): Promise<DirectRecord[]> {
  const r = await command("direct_messages");
  return Array.isArray(r) ? r : [];
}

// A team post as the Orchestrator session `session`; a refusal answers ok false.
export function busCloudPost(args: {
  address: string;
  message: string;
  category: string;
  projectRoot: string;
  session: string;
  thread: null;
  host: string | null;
}): Promise<TeamAnswer> {
  return command<"bus_cloud_post", TeamAnswer>("bus_cloud_post", args).catch((e) => ({
    ok: false,
    error: e instanceof Error ? e.message : String(e),
  }));
}
