// The core's editor commands, one typed function each. Every call carries
// the project's place: its folder and, for a project on a host, the host.
import { type AnswerOf, command } from "../../core/ipc";
import type { ReadAnswer } from "./logic";

export interface Place {
  cwd: string;
  host: string | null;
}

export type TreeAnswer = AnswerOf<"code_tree">;
export type DirAnswer = AnswerOf<"code_dir">;
export type WriteAnswer = AnswerOf<"code_write">;
export type StatEntry = AnswerOf<"code_stat">[number];

export function codeTree(p: Place): Promise<TreeAnswer> {
  return command("code_tree", { cwd: p.cwd, host: p.host });
}

export function codeDir(p: Place, dir: string): Promise<DirAnswer> {
  return command("code_dir", { cwd: p.cwd, host: p.host, dir });
}

export function codeRead(p: Place, path: string, rev: string | null): Promise<ReadAnswer> {
  return command("code_read", { cwd: p.cwd, host: p.host, path, rev });
}

export function codeWrite(p: Place, path: string, text: string, base: string): Promise<WriteAnswer> {
  return command("code_write", { cwd: p.cwd, host: p.host, path, text, base });
}

export function codeStat(p: Place, paths: string[]): Promise<StatEntry[]> {
  return command("code_stat", { cwd: p.cwd, host: p.host, paths });
}

export function codeUnsaved(n: number): Promise<null> {
  return command("code_unsaved", { n });
}

export function codeQuit(): Promise<null> {
  return command("code_quit");
}

// ------------------------------------------------------------------ language servers

// state: "ready", "none", "off" or "refused".
export type LspAnswer = AnswerOf<"lsp_open">;
export type LspDefinition = AnswerOf<"lsp_definition">;

export function lspOpen(p: Place, path: string, text: string): Promise<LspAnswer | null> {
  return command("lsp_open", { cwd: p.cwd, host: p.host, path, text });
}

export function lspChange(p: Place, path: string, text: string): Promise<null> {
  return command("lsp_change", { cwd: p.cwd, host: p.host, path, text });
}

export function lspClose(p: Place, path: string): Promise<null> {
  return command("lsp_close", { cwd: p.cwd, host: p.host, path });
}

export function lspStop(p: Place): Promise<null> {
  return command("lsp_stop", { cwd: p.cwd, host: p.host });
}

export function lspHover(p: Place, path: string, line: number, character: number): Promise<string | null> {
  return command("lsp_hover", { cwd: p.cwd, host: p.host, path, line, character });
}

export function lspDefinition(p: Place, path: string, line: number, character: number): Promise<LspDefinition> {
  return command("lsp_definition", { cwd: p.cwd, host: p.host, path, line, character });
}
