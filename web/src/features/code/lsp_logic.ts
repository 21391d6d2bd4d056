// The editor's language-server rules that need no editor component: the
// per-project queue of open, change, close and stop calls with its debounced
// changes, the conversion of a server's diagnostics into the buffer's
// problems, the status line's text, and the hover text's parts.
import type { LspAnswer, Place } from "./commands";

export const CHANGE_DELAY_MS = 300;

export interface LspCalls {
  open(p: Place, path: string, text: string): Promise<LspAnswer | null>;
  change(p: Place, path: string, text: string): Promise<unknown>;
  close(p: Place, path: string): Promise<unknown>;
  stop(p: Place): Promise<unknown>;
}

const OFF: LspAnswer = { state: "off", lang: null };

// Which files of each project are open with the server. Every call for one
// project runs after the one before it has finished, so they never overlap
// and keep their order; projects proceed independently.
export class LspTracker {
  private wanted = new Map<string, Set<string>>();
  private ready = new Map<string, Set<string>>();
  private tails = new Map<string, Promise<unknown>>();
  private timers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(
    private calls: LspCalls,
    private placeOf: (folder: string) => Place,
  ) {}

  private set(m: Map<string, Set<string>>, folder: string): Set<string> {
    let s = m.get(folder);
    if (!s) m.set(folder, (s = new Set()));
    return s;
  }

  private queue<T>(folder: string, step: () => Promise<T>): Promise<T> {
    const run = (this.tails.get(folder) ?? Promise.resolve()).then(step, step);
    this.tails.set(
      folder,
      run.catch(() => undefined),
    );
    return run;
  }

  isWanted(folder: string, path: string): boolean {
    return this.wanted.get(folder)?.has(path) ?? false;
  }

  open(folder: string, path: string, text: () => string): Promise<LspAnswer> {
    this.set(this.wanted, folder).add(path);
    return this.queue(folder, async () => {
      if (!this.isWanted(folder, path)) return OFF;
      let answer: LspAnswer | null = null;
      try {
        answer = await this.calls.open(this.placeOf(folder), path, text());
      } catch {
        answer = null;
      }
      const a = answer ?? OFF;
      if (a.state === "ready") this.set(this.ready, folder).add(path);
      else this.wanted.get(folder)?.delete(path);
      return a;
    });
  }

  change(folder: string, path: string, text: () => string): void {
    if (!this.isWanted(folder, path)) return;
    const key = folder + "\0" + path;
    clearTimeout(this.timers.get(key));
    this.timers.set(
      key,
      setTimeout(() => {
        this.timers.delete(key);
        void this.queue(folder, async () => {
          if (!this.ready.get(folder)?.has(path)) return;
          await this.calls.change(this.placeOf(folder), path, text()).catch(() => undefined);
        });
      }, CHANGE_DELAY_MS),
    );
  }

  private cancel(folder: string, path: string | null): void {
    for (const [key, t] of this.timers) {
      const [f, p] = key.split("\0");
      if (f === folder && (path === null || p === path)) {
        clearTimeout(t);
        this.timers.delete(key);
      }
    }
  }

  close(folder: string, path: string): void {
    this.cancel(folder, path);
    if (!this.isWanted(folder, path)) return;
    this.wanted.get(folder)!.delete(path);
    void this.queue(folder, async () => {
      if (this.isWanted(folder, path) || !this.ready.get(folder)?.has(path)) return;
      this.ready.get(folder)!.delete(path);
      await this.calls.close(this.placeOf(folder), path).catch(() => undefined);
    });
  }

  stop(folder: string): void {
    this.cancel(folder, null);
    this.wanted.delete(folder);
    void this.queue(folder, async () => {
      this.ready.delete(folder);
      await this.calls.stop(this.placeOf(folder)).catch(() => undefined);
    });
  }
}

// ------------------------------------------------------------------ problems

export type Severity = "error" | "warning" | "info" | "hint";

export interface Problem {
  from: number;
  to: number;
  severity: Severity;
  message: string;
  source?: string;
}

// What the conversion needs of a document (the component's text fits).
export interface DocLike {
  length: number;
  lines: number;
  line(n: number): { from: number; to: number };
}

const SEVERITIES: Record<number, Severity> = { 2: "warning", 3: "info", 4: "hint" };
const ORDER: Record<Severity, number> = { error: 0, warning: 1, info: 2, hint: 3 };

function offset(doc: DocLike, line: unknown, character: unknown): number {
  const l = typeof line === "number" ? Math.floor(line) : -1;
  if (l < 0) return 0;
  if (l >= doc.lines) return doc.length;
  const ln = doc.line(l + 1);
  const c = typeof character === "number" ? Math.max(0, Math.floor(character)) : 0;
  return Math.min(ln.from + c, ln.to);
}

// The server's records as the buffer's problems: positions clamped to the
// document, reversed ranges swapped, errors first, then by position.
export function toProblems(doc: DocLike, records: unknown): Problem[] {
  if (!Array.isArray(records)) return [];
  const out: Problem[] = [];
  for (const r of records as Array<Record<string, unknown>>) {
    if (!r || typeof r.message !== "string") continue;
    let from = offset(doc, r.line, r.character);
    let to = offset(doc, r.end_line, r.end_character);
    if (to < from) [from, to] = [to, from];
    const message = r.message.trim() || "Problem";
    const p: Problem = { from, to, severity: SEVERITIES[r.severity as number] ?? "error", message };
    if (r.source != null && r.source !== "") p.source = String(r.source);
    out.push(p);
  }
  return out.sort((a, b) => ORDER[a.severity] - ORDER[b.severity] || a.from - b.from);
}

// The status line's language-server item: the problem count when the file
// is open with a server, else why there is none.
export function lspStatus(answer: LspAnswer | null | undefined, errors: number, warnings: number): { text: string; counted: boolean } {
  if (!answer) return { text: "", counted: false };
  if (answer.state === "ready") {
    const parts: string[] = [];
    if (errors) parts.push(`${errors} ${errors === 1 ? "error" : "errors"}`);
    if (warnings) parts.push(`${warnings} ${warnings === 1 ? "warning" : "warnings"}`);
    return { text: parts.join(", "), counted: true };
  }
  if (answer.state === "off") return { text: answer.note ?? "", counted: false };
  if (answer.note) return { text: answer.note, counted: false };
  return { text: answer.lang ? `No language server for ${answer.lang}` : "", counted: false };
}

// ------------------------------------------------------------------ hover

export interface HoverPart {
  code: boolean;
  text: string;
}

function plainProse(s: string): string {
  return s
    .replace(/\n{3,}/g, "\n\n")
    .trim()
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/`([^`]*)`/g, "$1")
    .replace(/(\*\*|__)(.+?)\1/g, "$2")
    .replace(/^#{1,6}\s+/gm, "")
    .replace(/^\s*-{3,}\s*$/gm, "")
    .replace(/\\([!-/:-@[-`{-~])/g, "$1")
    .trim();
}

// A hover's Markdown as up to eight parts: fenced code blocks and the plain
// prose between them.
export function hoverParts(markdown: string): HoverPart[] {
  const parts: HoverPart[] = [];
  const lines = markdown.split("\n");
  let prose: string[] = [];
  const flush = () => {
    const t = plainProse(prose.join("\n"));
    if (t) parts.push({ code: false, text: t });
    prose = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const open = /^\s*(`{3,}|~{3,})/.exec(lines[i]);
    if (!open) {
      prose.push(lines[i]);
      continue;
    }
    flush();
    const fence = open[1];
    const body: string[] = [];
    i++;
    for (; i < lines.length; i++) {
      const close = /^\s*(`{3,}|~{3,})\s*$/.exec(lines[i]);
      if (close && close[1][0] === fence[0] && close[1].length >= fence.length) break;
      body.push(lines[i]);
    }
    const code = body
      .join("\n")
      .replace(/^(\r?\n)+/, "")
      .replace(/\s+$/, "");
    if (code) parts.push({ code: true, text: code });
  }
  flush();
  return parts.slice(0, 8);
}
