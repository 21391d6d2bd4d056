// The change review's recording commands and its turn list.
import { type AnswerOf, command } from "../../core/ipc";

// Where a session works: the recording and the project's list need its
// folder; a turn list may be asked for without one.
export interface Place {
  cwd: string;
  host: string | null;
}
export interface TurnsPlace {
  cwd: string | null;
  host: string | null;
}

export type ReviewIndex = AnswerOf<"review_turns">;
export type ReviewTurn = ReviewIndex["turns"][number];

export const reviewMark = (id: string, place: Place, phase: "start" | "end") => command("review_mark", { id, ...place, phase });
export const reviewTouch = (id: string, place: Place, paths: string[]) => command("review_touch", { id, ...place, paths });
export const reviewTool = (id: string, place: Place, phase: "start" | "end", toolId: string) =>
  command("review_tool", { id, ...place, phase, toolId });
export const reviewTurns = (id: string, place: TurnsPlace) => command("review_turns", { id, ...place });

// The review panel's reads and its taking back and putting back.
export type FileViewAnswer = AnswerOf<"review_file">;

export const reviewProject = (place: Place) => command("review_project", { ...place });
export const reviewFiles = (id: string, turn: number) => command("review_files", { id, turn });
export const reviewFile = (id: string, turn: number, path: string) => command("review_file", { id, turn, path });
// The token that puts the file back.
export const reviewRejectFile = (id: string, turn: number, path: string, force: boolean) =>
  command("review_reject_file", { id, turn, path, force });
export const reviewUndo = (token: string) => command("review_undo", { token });
