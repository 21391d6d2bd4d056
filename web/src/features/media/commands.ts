// The core's media commands.
import { command } from "../../core/ipc";
import type { MediaExcerpt, MediaInfo } from "./logic";

export interface MediaPlace {
  cwd: string;
  host: string | null;
  session: string | null;
}

function args(p: MediaPlace, path: string): { cwd: string; host: string | null; session: string | null; path: string } {
  return { cwd: p.cwd, host: p.host, session: p.session, path };
}

export function mediaInfo(p: MediaPlace, path: string): Promise<MediaInfo> {
  return command("media_info", args(p, path));
}

export function mediaExcerpt(p: MediaPlace, path: string): Promise<MediaExcerpt> {
  return command("media_excerpt", args(p, path));
}

export function mediaOpen(p: MediaPlace, path: string, reveal: boolean): Promise<null> {
  return command("media_open", { ...args(p, path), reveal });
}

export function mediaCancel(token: string, gen: number): Promise<null> {
  return command("media_cancel", { token, gen });
}

export function reviewOpenExternal(cwd: string, path: string, host: string | null): Promise<null> {
  return command("review_open_external", { cwd, path, host });
}
