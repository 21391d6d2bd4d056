// What a drop of files from the desktop does, free of the page: the words
// typed into a terminal and the refusals.

export interface FileDrop {
  type: "enter" | "over" | "drop" | "leave";
  position: { x: number; y: number };
  paths: string[];
}

const PLAIN = /^[A-Za-z0-9_@%+=:,./-]+$/;

// A path as a shell word: as it is when it holds only plain characters, else
// single-quoted with each quote written '\''.
export function shellWord(path: string): string {
  return PLAIN.test(path) ? path : `'${path.replaceAll("'", "'\\''")}'`;
}

// The text typed into a terminal: the words, one space between them and one
// after the last.
export function dropTyping(paths: readonly string[]): string {
  return paths.map(shellWord).join(" ") + " ";
}

// Why a terminal takes no files, or null when it does (one still starting
// takes them as a running one does).
export function terminalRefusal(t: { host: string | null; state: string | null }): string | null {
  if (t.host) return `Local files can't be used in a terminal on ${t.host}: their paths are on this computer`;
  if (t.state === "ended") return "This terminal has ended: press Return to start it again, then drop the files";
  return null;
}

// The host a stored session runs on, the Orchestrator's own among them;
// null for this computer.
export function sessionHost(sessions: ReadonlyArray<Record<string, unknown>>, id: string): string | null {
  const host = sessions.find((s) => s.id === id)?.host;
  return typeof host === "string" && host ? host : null;
}

export type DropTarget = { kind: "terminal"; id: string } | { kind: "compose" } | { kind: "chat" } | { kind: "held"; id: string } | null;

// What takes the files: the box of a held first message or the terminal
// under the pointer; else, wherever the pointer is, the composer when it is
// current or the chat the session view shows.
export function dropTarget(at: { terminal: string | null; view: string; chatShown: boolean; held?: string | null }): DropTarget {
  if (at.held && at.view === "session") return { kind: "held", id: at.held };
  if (at.terminal) return { kind: "terminal", id: at.terminal };
  if (at.view === "compose") return { kind: "compose" };
  if (at.view === "session" && at.chatShown) return { kind: "chat" };
  return null;
}
