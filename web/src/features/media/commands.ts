// The core's media commands.
import { invoke } from "../../core/ipc";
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
  return invoke<MediaInfo>("media_info", args(p, path));
}

export function mediaExcerpt(p: MediaPlace, path: string): Promise<MediaExcerpt> {
  return invoke<MediaExcerpt>("media_excerpt", args(p, path));
}

export function mediaOpen(p: MediaPlace, path: string, reveal: boolean): Promise<null> {
  return invoke<null>("media_open", { ...args(p, path), reveal });
}

export function mediaCancel(token: string, gen: number): Promise<null> {
  return invoke<null>("media_cancel", { token, gen });
}

export function reviewOpenExternal(cwd: string, path: string, host: string | null): Promise<null> {
  return invoke<null>("review_open_external", { cwd, path, host });
}
