// The Orchestrator's memory in the interface: the Memory card in the
// inspector of her session (newest entries about the person and the
// agents), the full list with its search, Forget with an undo and a queue
// that survives a quit, teaching her rules in the person's words, and her
// tool `cloud_memory`.
import { nav } from "../../app/frame";
import { ws } from "../../app/state";
import { rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { badge, button, input, list, agoText, row, searchField, sectionHeading } from "../../ui/components";
import { errorLine, loadingLine, onRetry } from "../../ui/notices";
import { ask, showToast, toast } from "../../ui/toast";
import * as commands from "./commands";
import {
  FORGET_QUEUE_KEY,
  forgetKey,
  GROUPS,
  groupOf,
  memoryMatches,
  memoryToolResult,
  memoryTooltip,
  newestFirst,
  queueAdd,
  queueRemove,
  readForgetQueue,
  teachMessage,
  teachRules,
  teachSentText,
  timeOf,
  withheldNote,
  type ForgetEntry,
  type MemoryAnswer,
  type MemoryFact,
} from "./logic";

const FRESH = 30_000;
const UNDO_MS = 6000;

const cache: { answer: MemoryAnswer | null; at: number; busy: Promise<void> | null } = { answer: null, at: 0, busy: null };
const pending = new Map<string, { entry: MemoryFact; timer: ReturnType<typeof setTimeout> }>();
let full = false;
let cardDrawn = "";
let search = "";

export function refreshMemory(force: boolean): Promise<void> {
  if (cache.busy) return cache.busy;
  if (!force && cache.answer && Date.now() - cache.at < FRESH) return Promise.resolve();
  cache.busy = commands
    .queenMemory({ force })
    .then(
      (answer) => {
        cache.answer = answer;
        cache.at = Date.now();
      },
      (e: unknown) => {
        cache.answer = { ok: false, reason: rawErrorText(e), facts: [], total: 0 };
        cache.at = Date.now();
      },
    )
    .finally(() => {
      cache.busy = null;
      if (queenShown()) drawMemoryCard();
    });
  return cache.busy;
}

function cached(): MemoryAnswer | null {
  if (!cache.answer || Date.now() - cache.at >= FRESH) void refreshMemory(false);
  return cache.answer;
}

function queenShown(): boolean {
  return nav.view === "session" && ws.state.sessions.some((s) => s.id === nav.selected && s.queen === true);
}

// ------------------------------------------------------------------ forgetting

// An empty queue leaves no key behind.
function storeQueue(list: ForgetEntry[]): void {
  try {
    if (list.length) localStorage.setItem(FORGET_QUEUE_KEY, JSON.stringify(list));
    else localStorage.removeItem(FORGET_QUEUE_KEY);
  } catch {
    // A full storage loses only the retry after a quit.
  }
}

function loadQueue(): ForgetEntry[] {
  try {
    return readForgetQueue(localStorage.getItem(FORGET_QUEUE_KEY));
  } catch {
    return [];
  }
}

const entryOf = (f: MemoryFact): ForgetEntry => ({ category: f.category ?? "", key: f.key ?? "" });

async function runForget(e: ForgetEntry): Promise<void> {
  storeQueue(queueAdd(loadQueue(), e));
  try {
    await commands.queenMemoryForget(e.category, e.key);
  } catch (err) {
    // The core's sentence is meant for the person as it stands.
    const why = rawErrorText(err).trim();
    toast(why ? `Could not forget: ${why}` : "Could not forget.", { error: true });
  } finally {
    storeQueue(queueRemove(loadQueue(), e));
  }
}

function commit(key: string): Promise<void> {
  const p = pending.get(key);
  if (!p) return Promise.resolve();
  clearTimeout(p.timer);
  pending.delete(key);
  const done = runForget(entryOf(p.entry));
  return done.then(() => refreshMemory(true));
}

// The pending removal is in the queue from the start: a quit within the
// six seconds (which gives the page no time to commit it) leaves it there
// for the next start to run; Undo takes it out again.
function forget(entry: MemoryFact): void {
  const key = forgetKey(entry);
  for (const other of [...pending.keys()]) if (other !== key) void commit(other);
  storeQueue(queueAdd(loadQueue(), entryOf(entry)));
  pending.set(key, { entry, timer: setTimeout(() => void commit(key), UNDO_MS) });
  drawMemoryCard();
  showToast(
    "Forgotten.",
    {
      label: "Undo",
      run: () => {
        const p = pending.get(key);
        if (!p) return;
        clearTimeout(p.timer);
        pending.delete(key);
        storeQueue(queueRemove(loadQueue(), entryOf(p.entry)));
        drawMemoryCard();
      },
    },
    UNDO_MS,
  );
}

// Removals cut off by a quit run again at the next start.
export async function resumeForgetQueue(): Promise<void> {
  const left = loadQueue();
  for (const e of left) await runForget(e);
  if (left.length) await refreshMemory(true);
}

export function commitPendingOnUnload(): void {
  for (const key of [...pending.keys()]) void commit(key);
}

// ------------------------------------------------------------------ teaching

// How the rules reach her session: whether it runs, and the message sent
// into it; the keys that open her for the hint when she does not run.
export interface TeachPort {
  running(id: string): boolean;
  send(id: string, text: string): Promise<void>;
  shortcut(): string;
}

let teachPort: TeachPort | null = null;
export function setTeachPort(p: TeachPort): void {
  teachPort = p;
}

const TEACH_AGAIN_MS = 30_000;

async function teach(): Promise<void> {
  let text = "";
  const choice = await ask({
    title: "Teach the Orchestrator",
    body:
      `<label class="mem-teach"><span>Rules, one per line</span>` +
      input({ id: "mem-teach", label: "Rules, one per line", multiline: true }) +
      `<small>In your words, e.g. Releases only with my go. It stores each one in its folder.</small></label>`,
    actions: [{ id: "teach", label: "Teach", primary: true }],
    check: (_id, dlg) => {
      text = dlg.querySelector<HTMLTextAreaElement>("#mem-teach")?.value ?? "";
      return true;
    },
  });
  const rules = teachRules(text);
  if (choice !== "teach" || !rules.length) return;
  const id = nav.selected;
  if (!teachPort || !id || !teachPort.running(id)) {
    toast(`Start the Orchestrator first (${teachPort?.shortcut() ?? "Ctrl+G"}).`);
    return;
  }
  try {
    await teachPort.send(id, teachMessage(rules));
  } catch (e) {
    toast(`The rules did not reach the Orchestrator: ${e instanceof Error ? e.message : String(e)}`, { error: true });
    return;
  }
  toast(teachSentText(rules.length));
  setTimeout(() => void refreshMemory(true), TEACH_AGAIN_MS);
}

// ------------------------------------------------------------------ drawing

// An entry the person chose to forget, within its undo time.
export function beingForgotten(f: MemoryFact): boolean {
  return pending.has(forgetKey(f));
}

function visible(a: MemoryAnswer): MemoryFact[] {
  return a.facts.filter((f) => !beingForgotten(f));
}

function memoryRow(f: MemoryFact): string {
  const g = groupOf(f);
  const at = timeOf(f.updated);
  const sub = at === null ? g.label : `${g.label} · ${agoText(at)}`;
  return row({
    title: f.text ?? "",
    sub,
    icon: g.icon,
    kind: "page",
    wrap: true,
    act: { label: "Forget", icon: "close" },
    data: { "mem-key": forgetKey(f) },
  }).replace(/^<div/, `<div title="${esc(memoryTooltip(f))}"`);
}

function problem(a: MemoryAnswer | null): string | null {
  if (!a) return loadingLine("Checking…");
  if (a.ok) return null;
  if (a.withheld) return `<p class="muted">${esc(a.reason || "Ondrel withheld the records.")}</p>`;
  if (a.needs_update) return `<p class="muted" title="Update it in Settings › Ondrel.">Needs Ondrel 3.12.6 or newer</p>`;
  return errorLine("Ondrel did not answer.", new Error(a.reason || "Ondrel did not answer."), "mem-retry");
}

function cardBody(a: MemoryAnswer | null): string {
  const issue = problem(a);
  if (issue !== null || !a) return issue ?? "";
  const shown = newestFirst(visible(a).filter((f) => ["person", "agent"].includes(groupOf(f).id))).slice(0, 4);
  return (
    (shown.length
      ? list({ rows: shown.map(memoryRow), label: "Memory" })
      : a.withheld
        ? ""
        : `<p class="muted">Nothing yet. It learns when you correct it or state a rule.</p>`) +
    (a.withheld ? `<p class="muted mem-note">${esc(withheldNote(a))}</p>` : "") +
    `<div class="mem-links">${button({ label: "Everything it remembers", size: "sm", variant: "quiet", id: "mem-all" })}` +
    `${button({ label: "Teach the Orchestrator", size: "sm", variant: "quiet", id: "mem-teach-open" })}</div>`
  );
}

function fullBody(a: MemoryAnswer | null): string {
  const head =
    button({ label: "Back to the overview", icon: "back", size: "sm", variant: "quiet", id: "mem-back" }) +
    searchField({ id: "mem-q", value: search, placeholder: "Search", label: "Search the Orchestrator's memory" });
  const issue = problem(a);
  if (issue !== null || !a) return head + (issue ?? "");
  const matching = visible(a).filter((f) => memoryMatches(f, search));
  const groups = GROUPS.map((g) => {
    const rows = newestFirst(matching.filter((f) => groupOf(f).id === g.id));
    return rows.length ? sectionHeading({ label: g.label, count: rows.length }) + list({ rows: rows.map(memoryRow), label: g.label }) : "";
  }).join("");
  const none = search.trim() ? "Nothing matches." : a.withheld ? "" : "It remembers nothing yet.";
  return (
    head +
    `<div id="mem-list">${groups || (none ? `<p class="muted">${none}</p>` : "")}</div>` +
    (a.withheld ? `<p class="muted mem-note">${esc(withheldNote(a))}</p>` : "")
  );
}

function block(): HTMLElement | null {
  const pad = document.querySelector<HTMLElement>("#insp .insp-pad");
  if (!pad) return null;
  let el = document.getElementById("insp-memory");
  if (!el) {
    el = document.createElement("section");
    el.id = "insp-memory";
    el.className = "mem-card";
    pad.append(el);
    wire(el);
  }
  return el;
}

function wire(el: HTMLElement): void {
  onRetry(el, "mem-retry", () => refreshMemory(true));
  el.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    if (t.closest("#mem-all")) {
      full = true;
      search = "";
      void refreshMemory(true);
      drawMemoryCard();
      el.querySelector<HTMLInputElement>("#mem-q")?.focus();
    } else if (t.closest("#mem-teach-open")) {
      void teach();
    } else if (t.closest("#mem-back")) {
      full = false;
      drawMemoryCard();
    } else {
      const act = t.closest(".ui-iconbtn")?.closest<HTMLElement>("[data-mem-key]");
      const key = act?.dataset.memKey;
      const entry = key ? cache.answer?.facts.find((f) => forgetKey(f) === key) : undefined;
      if (entry) forget(entry);
    }
  });
  el.addEventListener("input", (ev) => {
    const t = ev.target as HTMLInputElement;
    if (t.id !== "mem-q") return;
    search = t.value;
    const caret = t.selectionStart;
    drawMemoryCard(true);
    const again = el.querySelector<HTMLInputElement>("#mem-q");
    again?.focus();
    if (again && caret !== null) again.setSelectionRange(caret, caret);
  });
}

export function drawMemoryCard(typed = false): void {
  const el = block();
  if (!el) return;
  if (!queenShown() || !hasBridge()) {
    el.hidden = true;
    el.innerHTML = cardDrawn = "";
    el.parentElement?.classList.remove("mem-full");
    return;
  }
  // The full view stands in the panel in place of the overview.
  el.parentElement?.classList.toggle("mem-full", full);
  // While the search has the focus only its own input redraws the panel.
  if (!typed && document.activeElement?.id === "mem-q") return;
  el.hidden = false;
  const a = cached();
  const count = a?.ok ? visible(a).length : undefined;
  const title = `<div class="mem-head">${sectionHeading({ label: "Memory" })}${count !== undefined ? badge({ label: String(count), tone: "quiet" }) : ""}</div>`;
  const html = title + (full ? fullBody(a) : cardBody(a));
  if (cardDrawn === html) return;
  cardDrawn = html;
  el.innerHTML = html;
}

// ------------------------------------------------------------------ the Orchestrator's tool

export async function cloudMemoryTool(args: Record<string, unknown>): Promise<unknown> {
  await refreshMemory(true);
  return memoryToolResult(cache.answer ?? { ok: false, facts: [], total: 0 }, args.kind, args.query, beingForgotten);
}
