// The core's team stop commands.
import { type AnswerOf, command } from "../../core/ipc";

// This computer's stop, with each named host's step (freeze and thaw answer the same shape).
export type LocalAnswer = AnswerOf<"team_stop_local">;
export type LiveAnswer = AnswerOf<"team_stop_live">;
// The stop's and the release's outcome.
export type CloudAnswer = AnswerOf<"team_stop_cloud">;

export const teamStopLocal = (): Promise<LocalAnswer> => command("team_stop_local", {});
export const teamStopFreeze = (reason: string, hosts: string[]): Promise<LocalAnswer> => command("team_stop_freeze", { reason, hosts });
export const teamStopThaw = (hosts: string[]): Promise<LocalAnswer> => command("team_stop_thaw", { hosts });
export const teamStopLive = (): Promise<LiveAnswer> => command("team_stop_live", {});
export const teamStopCloud = (reason: string, web: string | null): Promise<CloudAnswer> => command("team_stop_cloud", { reason, web });
export const teamStopCloudRelease = (slug: string, web: string | null, note: string | null): Promise<CloudAnswer> =>
  command("team_stop_cloud_release", { slug, web, note });
export const agentCancel = (id: string): Promise<null> => command("agent_cancel", { id });
export const agentStop = (id: string): Promise<null> => command("agent_stop", { id });
export const writePty = (id: string, data: string): Promise<unknown> => command("write_pty", { id, data });
export const killPty = (id: string): Promise<unknown> => command("kill_pty", { id });
export const detachPty = (id: string): Promise<unknown> => command("detach_pty", { id });
export const openUrl = (url: string): Promise<unknown> => command("open_url", { url });
