// The change review's recording commands and its turn list.
import { command, invoke } from "../../core/ipc";

export interface Place {
  cwd: string | null;
  host: string | null;
}

export interface ReviewTurn {
  n: number;
  start: string;
  end: string | null;
  started: number;
  ended: number | null;
  files: number | null;
  add: number | null;
  del: number | null;
  outside: number | null;
  touched: string[];
  uncertain: boolean;
}

export interface ReviewIndex {
  id: string;
  root: string;
  host?: string;
  turns: ReviewTurn[];
  base: string | null;
  next: number;
  loose: string[];
  git?: boolean;
}

export const reviewMark = (id: string, place: Place, phase: "start" | "end") =>
  invoke("review_mark", { id, ...place, phase }) as Promise<ReviewTurn | null>;
export const reviewTouch = (id: string, place: Place, paths: string[]) => invoke("review_touch", { id, ...place, paths }) as Promise<null>;
export const reviewTool = (id: string, place: Place, phase: "start" | "end", toolId: string) =>
  invoke("review_tool", { id, ...place, phase, toolId }) as Promise<null>;
export const reviewTurns = (id: string, place: Place) => command("review_turns", { id, ...place }) as Promise<ReviewIndex>;

// The review panel's reads and its taking back and putting back.
export type FileSide = null | { text: string } | { too_large: true; size: number } | { binary: true; size: number };

export interface FileViewAnswer {
  own: boolean;
  ended: boolean;
  special: boolean;
  unchanged_since: boolean;
  abs: string;
  before: FileSide;
  after: FileSide;
  hidden?: string;
}

export const reviewProject = (place: Place) => invoke("review_project", { ...place }) as Promise<ReviewIndex[]>;
export const reviewFiles = (id: string, turn: number) =>
  command("review_files", { id, turn }) as Promise<import("./panel_logic").TurnFile[]>;
export const reviewFile = (id: string, turn: number, path: string) => command("review_file", { id, turn, path }) as Promise<FileViewAnswer>;
export const reviewRejectFile = (id: string, turn: number, path: string, force: boolean) =>
  command("review_reject_file", { id, turn, path, force }) as Promise<string>;
export const reviewUndo = (token: string) => command("review_undo", { token }) as Promise<string>;
