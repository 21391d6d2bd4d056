// The core's media commands.
import { command, invoke } from "../../core/ipc";
import type { MediaExcerpt, MediaInfo } from "./logic";

export interface MediaPlace {
  cwd: string;
  host: string | null;
  session: string | null;
}

function args(p: MediaPlace, path: string): Record<string, unknown> {
  return { cwd: p.cwd, host: p.host, session: p.session, path };
}

export function mediaInfo(p: MediaPlace, path: string): Promise<MediaInfo> {
  return invoke("media_info", args(p, path)) as Promise<MediaInfo>;
}

export function mediaExcerpt(p: MediaPlace, path: string): Promise<MediaExcerpt> {
  return invoke("media_excerpt", args(p, path)) as Promise<MediaExcerpt>;
}

export function mediaOpen(p: MediaPlace, path: string, reveal: boolean): Promise<null> {
  return invoke("media_open", { ...args(p, path), reveal }) as Promise<null>;
}

export function mediaCancel(token: string, gen: number): Promise<null> {
  return command("media_cancel", { token, gen });
}

export function reviewOpenExternal(cwd: string, path: string, host: string | null): Promise<null> {
  return command("review_open_external", { cwd, path, host });
}
