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

// Why a terminal takes no files, or null when it does.
export function terminalRefusal(t: { host: string | null; ended: boolean }): string | null {
  if (t.host) return `Local files can't be used in a terminal on ${t.host}: their paths are on this computer`;
  if (t.ended) return "This terminal has ended: press Return to start it again, then drop the files";
  return null;
}
