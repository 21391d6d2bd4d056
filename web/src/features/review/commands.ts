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
