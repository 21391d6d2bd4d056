// What the companion tool did for the Claude Code conversation shown (asked
// at most every 5 s): its figures, which the inspector's Ondrel card shows,
// and the hint below the conversation with its note to the agent.
import "./view.css";

import { openFileRequest } from "../../app/openers";
import { onRender } from "../../app/registry";
import { errorSentence } from "../../core/errors";
import { attrs, esc } from "../../core/escape";
import { button } from "../../ui/components";
import { callout } from "../../ui/notices";
import { toast } from "../../ui/toast";
import { sessionLifecycle } from "../sessions/lifecycle_api";
import { sessionRenaming, sessionTools } from "../sessions/view";
import * as commands from "./commands";
import {
  askDue,
  commandPreview,
  fileName,
  hintKey,
  hintNote,
  noteRefusal,
  pickHint,
  readStore,
  showsSaved,
  trimStore,
  usageFigures,
  type SessionUsage,
  type UsageStore,
  type WasteItem,
} from "./logic";

const STORE = "cloud.ondrel.v1";
const answers = new Map<string, SessionUsage>();
const askedAt = new Map<string, number>();
const drawnAnswer = new Map<string, string>();
const answerIds = new Map<string, string[]>();
let store: UsageStore | null = null;

function stored(): UsageStore {
  if (!store) {
    let text: string | null = null;
    try {
      text = localStorage.getItem(STORE);
    } catch {
      text = null;
    }
    store = readStore(text);
  }
  return store;
}

// The companion tool's session ids the last usage answer of a
// conversation covered, by its Claude session id (an empty list included);
// before this page's first answer, the ids stored from earlier ones.
export function companionIdsOf(claudeId: string): string[] {
  return answerIds.get(claudeId) ?? stored().ids[claudeId] ?? [];
}

// Whether the Ondrel card shows the "Saved" figure for this session (of
// the app) now; the card's other blocks leave out their own count then.
export function cardShowsSaved(id: string): boolean {
  const t = target();
  return t?.key === id && showsSaved(answers.get(id));
}

// Blocks that depend on the card's figures redraw when they change.
const changes: Array<() => void> = [];
export function onUsageChange(fn: () => void): void {
  changes.push(fn);
}

function save(): void {
  store = trimStore(stored());
  try {
    localStorage.setItem(STORE, JSON.stringify(store));
  } catch {
    // A full or closed storage keeps the hints in memory only.
  }
}

interface Target {
  key: string; // the app's session id
  claudeId: string;
  cwd: string;
  host: string | null;
}

// The Claude Code terminal session shown (not the Orchestrator's, not one
// driven through its stream or another protocol).
function target(): Target | null {
  const id = sessionTools.current();
  const r = id ? sessionLifecycle.record(id) : null;
  if (!id || !r || r.kind !== "agent" || r.queen === true || r.stream === true || r.acp === true) return null;
  if (typeof r.claudeSessionId !== "string" || !r.claudeSessionId) return null;
  const host = typeof r.host === "string" && r.host ? r.host : null;
  const cwd = host && typeof r.rcwd === "string" ? r.rcwd : String(r.cwd);
  return { key: id, claudeId: r.claudeSessionId, cwd, host };
}

async function ask(t: Target): Promise<void> {
  askedAt.set(t.key, Date.now());
  let u: SessionUsage;
  try {
    u = await commands.ondrelUsage(t.cwd, t.claudeId, t.key, stored().ids[t.claudeId] ?? [], t.host);
  } catch (e) {
    console.warn("ondrel_usage", e);
    return;
  }
  answers.set(t.key, u);
  answerIds.set(t.claudeId, u.qv_ids);
  const known = stored().ids[t.claudeId] ?? [];
  if (u.qv_ids.length && JSON.stringify(u.qv_ids) !== JSON.stringify(known)) {
    delete stored().ids[t.claudeId]; // stored again as the latest
    stored().ids[t.claudeId] = u.qv_ids;
    save();
  }
  const text = JSON.stringify(u);
  if (drawnAnswer.get(t.key) === text) return;
  drawnAnswer.set(t.key, text);
  // Not under an open menu or a session's name being typed.
  const editing = !!document.querySelector(".ui-menu") || sessionRenaming();
  if (target()?.key === t.key && !editing) {
    draw();
    for (const fn of changes) fn();
  }
}

// The figures' block of the Ondrel card for the conversation shown; none
// for a session that is not such a conversation.
export function usageBlock(): string {
  const t = target();
  if (!t) return "";
  const f = usageFigures(answers.get(t.key));
  const body =
    "line" in f
      ? `<p class="muted ou-line">${esc(f.line)}</p>`
      : `<dl class="ou-figures">${f.figures
          .map((x) => `<div${attrs({ class: "ou-fig", title: x.tip })}><dt>${esc(x.label)}</dt><dd>${esc(x.value)}</dd></div>`)
          .join("")}</dl>`;
  return `<div id="insp-ondrel" class="ou-card">${body}</div>`;
}

function hintMarkup(t: Target, w: WasteItem): string {
  const sentence =
    w.kind === "reread"
      ? `Read <button type="button" class="ou-file" data-ou-file="${esc(w.target)}">${esc(fileName(w.target))}</button> ${w.count} times since its last change.`
      : `<code>${esc(commandPreview(w.target))}</code> failed ${w.count} times in a row.`;
  const suggest = w.kind === "reread" ? "Suggest ctx_read" : "Ask to check the error";
  const actions =
    `<div class="ou-hint-actions">${button({ label: "Dismiss", size: "sm", data: { "ou-act": "dismiss" } })}` +
    `${button({ label: suggest, size: "sm", data: { "ou-act": "note" } })}</div>`;
  return (
    `<div class="ou-hint-box" data-ou-key="${esc(hintKey(t.claudeId, w))}">` +
    callout({ tone: "info", title: "Ondrel", html: `<p>${sentence}</p>`, action: actions }) +
    `</div>`
  );
}

// The hint's place: the conversation pane's end, below the transcript,
// which the pane keeps through its redraws.
function hintSlot(): HTMLElement | null {
  const pane = document.getElementById("conv-pane");
  if (!pane) return null;
  let el = document.getElementById("ou-hint");
  if (!el) {
    el = document.createElement("section");
    el.id = "ou-hint";
    el.className = "ou-hint";
    el.dataset.paneEnd = "";
    el.setAttribute("aria-label", "Ondrel hint");
    el.addEventListener("click", (ev) => void onHintClick(ev));
  }
  if (el.parentElement !== pane) pane.append(el);
  return el;
}

function currentHint(t: Target): WasteItem | null {
  return pickHint(answers.get(t.key), t.claudeId, stored().dismissed, Date.now());
}

function draw(): void {
  const t = target();
  const slot = hintSlot();
  if (!slot) return;
  // Inside the pane the hint hides with it, and while a sub-agent's
  // transcript shows (view.css), however the pane was redrawn.
  const w = t ? currentHint(t) : null;
  const html = t && w ? hintMarkup(t, w) : "";
  slot.hidden = !html;
  if (slot.dataset.drawn !== html) {
    slot.innerHTML = html;
    slot.dataset.drawn = html;
  }
}

function dismiss(key: string): void {
  const s = stored();
  if (!s.dismissed.includes(key)) s.dismissed.push(key);
  save();
  draw();
}

async function onHintClick(ev: MouseEvent): Promise<void> {
  const t = target();
  const el = ev.target as Element;
  if (!t) return;
  const w = currentHint(t);
  const file = el.closest<HTMLElement>("[data-ou-file]");
  if (file) {
    const path = file.dataset.ouFile!;
    await openFileRequest({ folder: t.cwd, host: t.host, path, from: "ondrel" }).catch((e: unknown) =>
      toast(errorSentence(`Could not open ${path}`, e), { error: true }),
    );
    return;
  }
  const act = el.closest<HTMLElement>("[data-ou-act]")?.dataset.ouAct;
  if (!act || !w) return;
  const key = hintKey(t.claudeId, w);
  if (act === "dismiss") return dismiss(key);
  const refused = noteRefusal(sessionLifecycle.live().find((s) => s.id === t.key));
  if (refused) return void toast(refused);
  dismiss(key);
  try {
    await sessionLifecycle.submit(t.key, hintNote(w));
  } catch (e) {
    toast(errorSentence("The message was not sent", e), { error: true });
  }
}

function tick(): void {
  const t = target();
  if (t && !document.hidden && askDue(askedAt.get(t.key), Date.now())) void ask(t);
}

export function mountUsage(): void {
  onRender(() => {
    draw();
    tick();
  });
  setInterval(tick, 1000);
}
