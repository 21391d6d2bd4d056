// The Orchestrator's conversations ("General" and topic conversations) and
// her inbox: texts for a conversation wait until she can take them; a
// repeat within a minute is dropped, reminders fold into one digest, and a
// text for a closed conversation goes to the most recently used open one.
import { headlineCut } from "../../core/text";

export interface Conversation {
  id: string;
  title: string;
  named: "person" | "queen";
  created: number;
  used: number;
  archived?: boolean;
  claudeSessionId?: string;
}

export const MAIN = "cloud";

// A conversation title: the first line that says something, without its
// Markdown marks, at most 60 characters.
export function cleanTitle(v: unknown): string {
  return headlineCut(v, 60).trim();
}

// The title she gives her own conversation may come in double quotes.
export function unquotedTitle(v: unknown): string {
  return cleanTitle(v).replace(/^["“]/, "").replace(/["”]$/, "").trim();
}

export function newConversationId(hex8: string): string {
  return `c-${hex8}`;
}

export type InboxKind = "message" | "note" | "reminder";

const DEDUP_MS = 60_000;
const DIGEST_MS = 10 * 60_000;
const DIGEST_MAX = 12;
const URGENT = /merge-ready|accepted|blocked|DONE:|BLOCKED:|failed/i;

export interface InboxDeps {
  now: () => number;
  open: () => Conversation[];
  // Hands the text to the conversation's Orchestrator (starting her in the
  // background when she does not run); resolves once delivered.
  deliver: (conv: string, text: string) => Promise<void>;
  schedule: (fn: () => void, ms: number) => void;
  // The digests as the workspace keeps them, after each change.
  save?: (digests: Record<string, DigestDoc>) => void;
}

// A conversation's digest as the workspace keeps it: when it began, its
// lines (with how often each came and the session each is about), and the
// lines lately sent in one.
export interface DigestDoc {
  first: number;
  items: Array<{ line: string; at: number; n?: number; about?: string }>;
  sent: Record<string, number>;
}

type DigestItem = { line: string; at: number; n: number; about?: string };
const SENT_KEPT = 200;
const SENT_MS = 240 * 60_000;
const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const isTime = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// The newest sent lines younger than four hours, at most 200.
function recentSent(sent: Record<string, number>, now: number): Record<string, number> {
  const kept = Object.entries(sent).filter((e) => isTime(e[1]) && now - e[1] < SENT_MS);
  return Object.fromEntries(kept.sort((a, b) => b[1] - a[1]).slice(0, SENT_KEPT));
}

export class QueenInbox {
  // Texts still waiting to reach their conversation (`at` null) and those
  // delivered lately (`at` when delivered).
  private seen: Array<{ conv: string; text: string; at: number | null }> = [];
  private digest = new Map<string, { first: number; items: DigestItem[] }>();
  private sent = new Map<string, Record<string, number>>();
  // Nothing is saved before the stored digests were read back.
  private restored = false;
  private chain = new Map<string, Promise<void>>();

  constructor(private readonly d: InboxDeps) {}

  // Where a text for `conv` goes, and how it reads there.
  route(conv: string, text: string): { conv: string; text: string } {
    const id = conv || MAIN;
    const open = this.d.open();
    if (open.some((c) => c.id === id) || (id === MAIN && !open.length)) return { conv: id, text };
    const recent = [...open].sort((a, b) => b.used - a.used)[0];
    // Meant for the main conversation while it is not open: the one used
    // last takes it as it is.
    if (id === MAIN) return { conv: recent ? recent.id : MAIN, text };
    return { conv: recent ? recent.id : MAIN, text: `(from a closed conversation) ${text}` };
  }

  // `about`: the session a folded line tells of, whose new input drops it.
  wake(conv: string, text: string, kind: InboxKind, about?: string): boolean {
    const now = this.d.now();
    this.seen = this.seen.filter((s) => s.at === null || now - s.at < DEDUP_MS);
    const target = this.route(conv, text.trim());
    if (!target.text) return false;
    if (this.seen.some((s) => s.conv === target.conv && s.text === target.text)) return false;
    if (kind === "reminder" && !URGENT.test(target.text)) {
      // A folded line waits in the digest, which holds each line once.
      this.seen.push({ conv: target.conv, text: target.text, at: now });
      this.fold(target.conv, target.text, about);
      return true;
    }
    const entry = { conv: target.conv, text: target.text, at: null as number | null };
    this.seen.push(entry);
    if (kind === "note" || kind === "message") this.flush(target.conv);
    this.send(target.conv, target.text, () => (entry.at = this.d.now()));
    return true;
  }

  // How many texts wait to reach the conversation: sent and not yet taken,
  // and folded into its next digest.
  waiting(conv: string): number {
    return this.seen.filter((s) => s.conv === conv && s.at === null).length + (this.digest.get(conv)?.items.length ?? 0);
  }

  // A session got new input: the folded lines about it are old news. A
  // digest left empty sends nothing.
  forgetSession(session: string): void {
    let changed = false;
    for (const [conv, d] of this.digest) {
      const kept = d.items.filter((i) => i.about !== session);
      if (kept.length === d.items.length) continue;
      changed = true;
      if (kept.length) d.items = kept;
      else this.digest.delete(conv);
    }
    if (changed) this.saveDigests();
  }

  private fold(conv: string, line: string, about?: string): void {
    const now = this.d.now();
    const d = this.digest.get(conv) ?? { first: now, items: [] };
    const same = d.items.find((i) => i.line === line);
    if (same) same.n++;
    else d.items.push({ line, at: now, n: 1, ...(about ? { about } : {}) });
    if (!this.digest.has(conv)) {
      this.digest.set(conv, d);
      this.d.schedule(() => this.flush(conv), DIGEST_MS);
    }
    this.saveDigests();
  }

  // Sends what was folded for the conversation, at most 12 distinct lines;
  // the lines past them begin the next digest, ten minutes later.
  flush(conv: string): void {
    const d = this.digest.get(conv);
    this.digest.delete(conv);
    if (!d || !d.items.length) return;
    const lines = d.items.slice(0, DIGEST_MAX).map((i) => i.line);
    const now = this.d.now();
    const rest = d.items.slice(DIGEST_MAX);
    if (rest.length) {
      this.digest.set(conv, { first: now, items: rest });
      this.d.schedule(() => this.flush(conv), DIGEST_MS);
    }
    const sent = this.sent.get(conv) ?? {};
    for (const l of lines) sent[l] = now;
    this.sent.set(conv, recentSent(sent, now));
    this.saveDigests();
    // A line written as a list item (the worker-round retro) keeps its mark.
    const shown = lines.map((l) => (l.startsWith("- ") ? l : `- ${l}`));
    this.send(conv, `**Digest**\n${shown.join("\n")}`);
  }

  // Digests kept from before a restart join the running ones (counts
  // added, lines in time order) and go out within ten minutes.
  restore(v: unknown): void {
    this.restored = true;
    if (!isObj(v)) return this.saveDigests();
    const now = this.d.now();
    for (const [conv, e] of Object.entries(v)) {
      if (!isObj(e)) continue;
      const first = isTime(e.first) ? Math.min(now, e.first) : now;
      const items = (Array.isArray(e.items) ? e.items : []).flatMap((i): DigestItem[] =>
        isObj(i) && typeof i.line === "string"
          ? [
              {
                line: i.line,
                at: isTime(i.at) ? Math.min(now, i.at) : first,
                n: typeof i.n === "number" && i.n > 1 ? i.n : 1,
                ...(typeof i.about === "string" && i.about ? { about: i.about } : {}),
              },
            ]
          : [],
      );
      if (isObj(e.sent)) this.sent.set(conv, recentSent({ ...(e.sent as Record<string, number>), ...this.sent.get(conv) }, now));
      if (!items.length) continue;
      const running = this.digest.get(conv);
      if (!running) {
        this.digest.set(conv, { first, items: items.sort((a, b) => a.at - b.at) });
        this.d.schedule(() => this.flush(conv), DIGEST_MS);
        continue;
      }
      running.first = Math.min(running.first, first);
      for (const i of items) {
        const same = running.items.find((x) => x.line === i.line);
        if (same) same.n += i.n;
        else running.items.push(i);
      }
      running.items.sort((a, b) => a.at - b.at);
    }
    this.saveDigests();
  }

  private saveDigests(): void {
    if (!this.d.save || !this.restored) return;
    const out: Record<string, DigestDoc> = {};
    for (const conv of new Set([...this.digest.keys(), ...this.sent.keys()])) {
      const d = this.digest.get(conv);
      const sent = this.sent.get(conv) ?? {};
      if (!d?.items.length && !Object.keys(sent).length) continue;
      out[conv] = {
        first: d?.first ?? this.d.now(),
        items: (d?.items ?? []).map((i) => ({
          line: i.line,
          at: i.at,
          ...(i.n > 1 ? { n: i.n } : {}),
          ...(i.about ? { about: i.about } : {}),
        })),
        sent,
      };
    }
    this.d.save(out);
  }

  private send(conv: string, text: string, done?: () => void): void {
    const before = this.chain.get(conv) ?? Promise.resolve();
    const next = before
      .then(() => this.d.deliver(conv, text))
      .catch((e) => console.warn(`orchestrator inbox: ${e instanceof Error ? e.message : String(e)}`))
      .finally(() => done?.());
    this.chain.set(conv, next);
  }
}

export interface ConversationPort {
  list(): Conversation[];
  save(list: Conversation[]): void;
  now(): number;
  hex8(): string;
  inbox: QueenInbox;
}

export function conversationStart(p: ConversationPort, args: Record<string, unknown>): { started: string; conversation: string } {
  const title = cleanTitle(args.title);
  const text = typeof args.text === "string" ? args.text.trim() : "";
  if (!title || !text) throw new Error("Give a title and the first message.");
  if (title.toLowerCase() === "masterplan")
    throw new Error("“Masterplan” is reserved: only the person starts or names that conversation. Pick another title.");
  const id = newConversationId(p.hex8());
  const now = p.now();
  p.save([...p.list(), { id, title, named: "person", created: now, used: now }]);
  p.inbox.wake(id, text, "message");
  return { started: title, conversation: id };
}

export function conversationMessage(p: ConversationPort, args: Record<string, unknown>): { sent_to: string } {
  const key = (typeof args.conversation === "string" ? args.conversation : "").trim().toLowerCase();
  const text = typeof args.text === "string" ? args.text.trim() : "";
  const main = key === MAIN || key === "general";
  if (!text) throw new Error("The message is empty.");
  const open = p.list().filter((c) => !c.archived);
  const byTitle = open.filter((c) => c.title.trim().toLowerCase() === key);
  const target =
    open.find((c) => c.id.toLowerCase() === key) ??
    byTitle.find((c) => c.id === MAIN) ??
    byTitle[0] ??
    (main ? undefined : open.find((c) => c.title.toLowerCase().includes(key)));
  if (!target && !main) {
    const titles = open.map((c) => c.title);
    if (!open.some((c) => c.id === MAIN)) titles.unshift("General");
    throw new Error(`No open conversation called "${String(args.conversation ?? "")}". Open ones: ${titles.join(", ")}.`);
  }
  p.inbox.wake(target ? target.id : MAIN, text, "message");
  return { sent_to: target ? target.title : (open.find((c) => c.id === MAIN)?.title ?? "General") };
}

// Letting a conversation's session go: "fresh" ends the session and keeps
// the conversation (a new session starts when it is next needed), "end"
// keeps it under Ended, "remove" takes a topic conversation off the list.
// The main conversation is never ended or removed.
export type LetGo = "fresh" | "end" | "remove";

export function letGoNotice(kind: LetGo, title: string): string {
  if (kind === "fresh") return `“${title}” ended · a fresh one starts when it is needed`;
  if (kind === "end") return `Ended “${title}” · reopen it under Ended`;
  return `Removed “${title}”`;
}

export function letGoList(list: Conversation[], conv: string, kind: LetGo): Conversation[] {
  if (kind === "fresh") return list;
  if (conv === MAIN) throw new Error("The main conversation “General” cannot be ended or removed; start it fresh instead.");
  if (kind === "remove") return list.filter((c) => c.id !== conv);
  return list.map((c) => (c.id === conv ? { ...c, archived: true } : c));
}

// An ended conversation opened again.
export function reopenList(list: Conversation[], conv: string, now: number): Conversation[] {
  return list.map((c) => {
    if (c.id !== conv) return c;
    const { archived: _, ...open } = c;
    return { ...open, used: now };
  });
}
