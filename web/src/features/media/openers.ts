// The file opener chain: a request to open a file goes to each registered
// opener, highest priority first, until one takes it; a file no opener
// takes goes to the desktop's program for it through the change review.
import { reviewOpenExternal } from "./commands";

export interface OpenRequest {
  folder: string;
  host: string | null;
  path: string;
  line?: number;
  from?: string;
  list?: string[];
  revision?: string; // an earlier revision of the file
}

type Opener = (req: OpenRequest) => boolean | Promise<boolean>;
const openers: Array<{ priority: number; take: Opener }> = [];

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
  await reviewOpenExternal(req.folder, req.path, req.host);
}
