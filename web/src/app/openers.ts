// The file opener chain: a request to open a file that an agent, a chat, a
// review or an answer page names goes to each registered opener, highest
// priority first, until one takes it (the media viewer for pictures and
// PDFs, then the editor at the named line); a file no opener takes goes to
// the desktop's program for it.
export interface OpenRequest {
  folder: string;
  host: string | null;
  // Relative to the folder or absolute; a ":line" or ":line:col" suffix
  // places the editor's cursor when `line` is not given.
  path: string;
  line?: number | null;
  col?: number | null;
  from?: string;
  list?: string[];
  revision?: string; // an earlier revision of the file
}

// The files the media viewer shows (pictures and PDFs), by name.
const MEDIA_FILE = /\.(png|jpe?g|gif|webp|svg|heic|heif|pdf)$/i;

export function isMediaFile(path: string): boolean {
  return MEDIA_FILE.test(path);
}

type Opener = (req: OpenRequest) => boolean | Promise<boolean>;
const openers: Array<{ priority: number; take: Opener }> = [];
// The desktop's program for a file no opener takes.
let lastResort: (req: OpenRequest) => Promise<unknown> = () => Promise.reject(new Error("Nothing here can open this file."));

export function setLastResortOpener(open: (req: OpenRequest) => Promise<unknown>): void {
  lastResort = open;
}

export function registerFileOpener(priority: number, take: Opener): void {
  openers.push({ priority, take });
  openers.sort((a, b) => b.priority - a.priority);
}

export async function openFileRequest(req: OpenRequest): Promise<void> {
  for (const o of openers) {
    try {
      if (await o.take(req)) return;
    } catch (e) {
      console.error("file opener failed", e);
    }
  }
  if (req.revision) throw new Error("No editor can show an earlier version yet.");
  await lastResort(req);
}
