// The change review's recording commands and its turn list.
import { invoke } from "../../core/ipc";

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
  invoke<ReviewTurn | null>("review_mark", { id, ...place, phase });
export const reviewTouch = (id: string, place: Place, paths: string[]) =>
  invoke<null>("review_touch", { id, ...place, paths });
export const reviewTool = (id: string, place: Place, phase: "start" | "end", toolId: string) =>
  invoke<null>("review_tool", { id, ...place, phase, toolId });
export const reviewTurns = (id: string, place: Place) => invoke<ReviewIndex>("review_turns", { id, ...place });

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

export const reviewProject = (place: Place) => invoke<ReviewIndex[]>("review_project", { ...place });
export const reviewFiles = (id: string, turn: number) => invoke<import("./panel_logic").TurnFile[]>("review_files", { id, turn });
export const reviewFile = (id: string, turn: number, path: string) => invoke<FileViewAnswer>("review_file", { id, turn, path });
export const reviewRejectFile = (id: string, turn: number, path: string, force: boolean) =>
  invoke<string>("review_reject_file", { id, turn, path, force });
export const reviewUndo = (token: string) => invoke<string>("review_undo", { token });
