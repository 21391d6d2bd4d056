// The Ondrel card in a session's details (its context, cost, receipts, the
// project's overlays and checkpoints with their actions, and the hand-over
// of its work) and the clash cards in the session view, raised by the
// overlap check before an edit.
import "./view.css";

import { nav, requestRender } from "../../app/frame";
import { ws } from "../../app/state";
import { errorSentence, errorText } from "../../core/errors";
import { attrs, esc } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { button, sectionHeading } from "../../ui/components";
import { openActionMenu, type ActionItem } from "../../ui/menu";
import { ask, toast } from "../../ui/toast";
import { conversationContextTokens, conversationModel } from "../conversation/view";
import { handOver } from "../orchestrator/handover_flow";
import { stateCode } from "../orchestrator/read_page";
import { sessionShortName } from "../lookup/names";
import { companionIdsOf, usageBlock } from "../ondrel_usage/view";
import { conversationPlace, recordOf } from "../sessions/records";
import { sessionState } from "../sessions/starts";
import { clashOpen, sinceText, type Clash, type ClashAction, type ClashTracker } from "./clash";
import * as commands from "./commands";
import {
  PRIORITIES,
  REMOTE_NOTE,
  VIEWS,
  capitalised,
  checkpointTime,
  controlsSummary,
  costLine,
  figureLabel,
  fillPercent,
  folderKey,
  overlayGroups,
  overlaySummary,
  shortTokens,
  throughLine,
  transcriptWindow,
  type LocalRead,
  overlayTooltip,
  receiptTooltip,
  viaOf,
  type Overlay,
  type Via,
} from "./logic";

type Obj = Record<string, unknown>;

// ------------------------------------------------------------------ answer cache

interface Entry {
  at: number;
  // None until the first read answers.
  value: LocalRead | undefined;
  inFlight: boolean;
}
const cache = new Map<string, Entry>();
const actionVias = new Map<string, Set<Via>>(); // by folderKey
const overlaysKey = (folder: string): string => `ov:${folderKey(folder)}`;
const checkpointsKey = (folder: string): string => `cp:${folderKey(folder)}`;
const diffs = new Map<string, string>(); // by folder and ref
const diffReads = new Map<string, object>(); // the diff read each shown "Loading…" waits for
const busy = new Set<string>(); // sessions with a snapshot or restore under way

function read(key: string, ttl: number, call: () => Promise<LocalRead>): LocalRead | undefined {
  const e = cache.get(key);
  const age = e ? Date.now() - e.at : Infinity;
  const life = e?.value?.state === "unsupported" ? 600_000 : ttl;
  if ((!e || age > life) && !e?.inFlight) {
    const entry: Entry = e ?? { at: 0, value: undefined, inFlight: false };
    entry.inFlight = true;
    cache.set(key, entry);
    call()
      // A failed call is kept with the failure's own text.
      .catch((err: unknown): LocalRead => ({ state: "error", via: null, why: errorText(err) }))
      .then((v) => {
        const changed = JSON.stringify(v) !== JSON.stringify(entry.value);
        entry.value = v;
        entry.at = Date.now();
        entry.inFlight = false;
        if (changed) requestRender();
      });
  }
  return e?.at ? e.value : undefined;
}

interface Target {
  id: string;
  cwd: string;
  host: string;
  agentId: string | null;
  // Where its transcript is read, here or on its host.
  conversation: { cwd: string; id: string; host?: string } | null;
}

function target(): Target | null {
  if (nav.view !== "session" || !nav.selected) return null;
  const s = ws.state.sessions.find((v) => v.id === nav.selected) as Obj | undefined;
  if (!s || s.kind !== "agent" || typeof s.cwd !== "string") return null;
  return {
    id: String(s.id),
    cwd: s.cwd,
    host: typeof s.host === "string" ? s.host : "",
    agentId: typeof s.claudeSessionId === "string" ? s.claudeSessionId : null,
    conversation: conversationPlace(recordOf(s)),
  };
}

function rowHtml(label: string, value: string, title = "", extra = ""): string {
  return `<div${attrs({ class: "ctx-row", title: title || undefined })}><span class="ctx-k">${esc(label)}</span><span class="ctx-v">${esc(value)}</span>${extra}</div>`;
}

// The agent's own count of its last turn's tokens, from its transcript.
function transcriptCount(t: Target): { tokens: number; model: string | null } | null {
  const place = t.conversation;
  if (!place) return null;
  const tokens = conversationContextTokens(place);
  return tokens === null ? null : { tokens, model: conversationModel(place) };
}

const NO_NAMED_CONTEXT =
  "Ondrel does not report a named session's context yet (session.context); its session status describes only its own current session, so it is not used here.";

function figureRow(pct: number | null, used: number | null, win: number | null, title: string): string {
  if (pct == null) return rowHtml("Context", used != null ? `${shortTokens(used)} tokens` : "Not known", title);
  const shown = Math.min(100, pct);
  const meter = `<span class="ctx-meter${shown < 80 ? " is-done" : ""}"><span style="width:${shown}%"></span></span>`;
  return rowHtml("Context", figureLabel(shown, used, win), title, meter);
}

function contextFigure(a: LocalRead | undefined, counted: { tokens: number; model: string | null } | null): string {
  if (!a || a.state !== "ok" || !a.doc) {
    // Ondrel did not tell, or has not yet: the transcript's own count stands in.
    if (counted !== null) {
      const win = transcriptWindow(counted.model);
      const title = `${counted.tokens} tokens in context, as the conversation's transcript counts them.${a?.state === "unsupported" ? ` ${NO_NAMED_CONTEXT}` : ""}`;
      return figureRow(win ? Math.round((counted.tokens / win) * 100) : null, counted.tokens, win, title);
    }
    const title = a?.state === "unsupported" ? NO_NAMED_CONTEXT : a?.state === "error" ? a.why : "";
    return rowHtml("Context", "Not known", title);
  }
  const d = a.doc;
  const used = typeof d.used_tokens === "number" ? d.used_tokens : null;
  const win = typeof d.window_tokens === "number" ? d.window_tokens : null;
  const title = `${String(d.source ?? "Ondrel")}: ${used ?? "?"} tokens in context of ${win ?? "?"}${d.model ? ` (${String(d.model)})` : ""}`;
  return figureRow(fillPercent(d), used, win, title);
}

function overlayLine(o: Overlay, folder: string): string {
  const name = o.path.slice(o.path.lastIndexOf("/") + 1) || o.path;
  const summary = overlaySummary(o);
  let title = overlayTooltip(o, (at) => {
    const d = new Date(at);
    return Number.isNaN(d.getTime()) ? at : d.toLocaleDateString();
  });
  if (!o.target)
    title +=
      " Ondrel names it by its file name only and no single file of that name in the project holds it, so change it from the file's menu.";
  const change = o.target
    ? button({
        label: "Change…",
        size: "sm",
        variant: "quiet",
        data: { "ctx-change": o.target, "ctx-state": o.state ?? "none", "ctx-folder": folder },
      })
    : "";
  return `<li${attrs({ title })}><span>${esc(name)}${summary ? ` · ${esc(summary)}` : ""}</span>${change}</li>`;
}

function overlayRows(a: LocalRead | undefined, folder: string, unsupported: string[]): string {
  if (!a) return rowHtml("Pinned", "Checking…");
  if (a.state === "unsupported") return (unsupported.push("Pinned"), "");
  if (a.state !== "ok") return "";
  const g = overlayGroups(a.doc);
  const title = `Pinned files are always read in full by Ondrel in ${folder}; kept-out files reach agents as signatures only; a view, a priority or an outdated mark changes how Ondrel reads a file. Set them here or from a file's menu in Files & artifacts.`;
  let html = rowHtml("Pinned", g.pinned.length ? String(g.pinned.length) : "None", title);
  if (g.pinned.length) html += `<ul class="ctx-list">${g.pinned.map((o) => overlayLine(o, folder)).join("")}</ul>`;
  if (g.excluded.length)
    html +=
      rowHtml("Kept out", String(g.excluded.length), title) +
      `<ul class="ctx-list">${g.excluded.map((o) => overlayLine(o, folder)).join("")}</ul>`;
  if (g.adjusted.length)
    html +=
      rowHtml("Adjusted", String(g.adjusted.length), title) +
      `<ul class="ctx-list">${g.adjusted.map((o) => overlayLine(o, folder)).join("")}</ul>`;
  return html;
}

function checkpointRows(a: LocalRead | undefined, t: Target, unsupported: string[]): string {
  if (!a) return rowHtml("Checkpoints", "Checking…");
  if (a.state === "unsupported") return (unsupported.push("Checkpoints"), "");
  if (a.state !== "ok") return "";
  const list = Array.isArray(a.doc?.checkpoints) ? (a.doc!.checkpoints as Obj[]) : [];
  let title = `Ondrel's own shadow history of ${t.cwd}, separate from your git commits. A snapshot records the tracked files now; restore puts their contents back.`;
  if (a.doc?.files_known === false) title += " Ondrel does not list each checkpoint's files here: Changes shows them.";
  const off = busy.has(t.id);
  let html = rowHtml(
    "Checkpoints",
    list.length ? String(list.length) : "None",
    title,
    button({ label: "Snapshot", size: "sm", variant: "quiet", disabled: off, data: { "ctx-snapshot": "1" } }),
  );
  const items = list.slice(0, 5).map((c) => {
    const ref = String(c.ref ?? c.id ?? "");
    const files = Array.isArray(c.files_changed) ? (c.files_changed as string[]) : [];
    const tip = `${ref}\n${checkpointTime(c.created)}\n${String(c.message ?? "")}\n${files.slice(0, 12).join("\n")}${files.length > 12 ? " …" : ""}`;
    const shown = diffs.get(`${t.cwd}\n${ref}`);
    return (
      `<li${attrs({ title: tip })}><span>${esc(checkpointTime(c.created))} · ${files.length} files</span>` +
      button({ label: shown !== undefined ? "Hide" : "Changes", size: "sm", variant: "quiet", data: { "ctx-diff": ref } }) +
      button({
        label: "Restore",
        size: "sm",
        variant: "quiet",
        disabled: off,
        data: { "ctx-restore": ref, "ctx-when": checkpointTime(c.created) },
      }) +
      `</li>` +
      (shown !== undefined ? `<li><pre class="ctx-diff">${esc(shown)}</pre></li>` : "")
    );
  });
  if (items.length) html += `<ul class="ctx-list">${items.join("")}</ul>`;
  return html;
}

const receiptsShown = new Map<string, Array<{ via: string | null; receipt: Obj }> | "loading">();

// The companion sessions linked to the conversation, as its usage answer
// names them.
function linkedIds(t: Target): string[] {
  return t.agentId ? companionIdsOf(t.agentId) : [];
}

function receiptRows(t: Target, unsupported: string[]): string {
  const ids = linkedIds(t);
  if (!ids.length) return rowHtml("Receipts", "None yet", "No Ondrel session is linked to this conversation yet.");
  const shown = receiptsShown.get(t.id);
  let html = rowHtml(
    "Receipts",
    "",
    "",
    button({ label: shown ? "Hide" : "Show", size: "sm", variant: "quiet", data: { "ctx-receipts": "1" } }),
  );
  if (shown === "loading") html += `<p class="muted">Checking…</p>`;
  else if (shown) {
    if (shown.length && shown.every((r) => r.receipt.unsupported === true)) unsupported.push("Receipts");
    else
      html += `<ul class="ctx-list">${shown
        .filter((r) => !r.receipt.error)
        .map((r) => {
          const live = r.receipt.live as Obj | undefined;
          const name = String(live?.started_at ?? r.receipt.session_id ?? "");
          const text =
            r.receipt.chain_broken === true
              ? "Chain broken"
              : `${String(r.receipt.tokens_saved ?? 0)} of ${String(r.receipt.tokens_baseline ?? 0)} saved · verified`;
          return `<li title="${esc(receiptTooltip(r.receipt))}"><span>${esc(name)}</span><span>${esc(text)}</span></li>`;
        })
        .join("")}</ul>`;
  }
  return html;
}

export function drawContextCard(): void {
  const pad = document.querySelector<HTMLElement>("#insp .insp-pad");
  let el = document.getElementById("ctx-card");
  const t = target();
  // Read only while the details are open: each read may run the companion tool.
  const open = document.getElementById("app")?.classList.contains("is-insp") ?? false;
  if (!pad || !t || !hasBridge() || !open) {
    if (el) el.hidden = true;
    return;
  }
  if (!el) {
    pad.insertAdjacentHTML("beforeend", `<section id="ctx-card" class="ctx-card" aria-label="Ondrel"></section>`);
    el = document.getElementById("ctx-card")!;
    wireCard(el);
  }
  el.hidden = false;
  // A project on a host keeps its overlays and checkpoints there: they are
  // not asked for, and the card says why.
  const remote = !!t.host && t.host !== "local";
  const folder = remote ? "" : t.cwd;
  const unsupported: string[] = [];
  const ctx = read(`ctx:${t.id}`, 15_000, () => commands.contextSession(t.id));
  const cost = read(`cost:${t.id}`, 20_000, () => commands.contextCost(t.id));
  const ov = folder ? read(overlaysKey(folder), 20_000, () => commands.contextOverlays(folder)) : undefined;
  const cp = folder ? read(checkpointsKey(folder), 30_000, () => commands.contextCheckpoints(folder)) : undefined;
  const c = costLine(cost);
  if (cost?.state === "unsupported") unsupported.push("Cost");
  let body =
    contextFigure(ctx, transcriptCount(t)) +
    (c ? rowHtml("Cost", c.text, c.title) : "") +
    receiptRows(t, unsupported) +
    (folder ? overlayRows(ov, folder, unsupported) + checkpointRows(cp, t, unsupported) : "");
  const vias = [ctx, cost, ov, cp].map(viaOf).concat([...(actionVias.get(folderKey(folder)) ?? [])]);
  const through = throughLine(vias);
  if (through)
    body += `<div${attrs({ class: "ctx-row is-quiet", title: through.title })}><span class="ctx-k">Through</span><span class="ctx-v">${esc(through.text)}</span></div>`;
  if (unsupported.length)
    body += `<p class="muted ctx-note">Not offered by the Ondrel on this computer: ${esc(unsupported.join(", "))}. Update it in Settings › Ondrel.</p>`;
  if (remote) body += `<p class="muted">${esc(REMOTE_NOTE)}</p>`;
  const handOff = button({
    label: "Hand over",
    size: "sm",
    variant: "quiet",
    title: "This session stops; a running session you pick, or a new one in its folder, continues its work",
    data: { "ctx-handover": "1" },
  });
  const html = sectionHeading({ label: "Ondrel", action: handOff }) + usageBlock() + body;
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

function noteVia(folder: string, via: Via): void {
  const set = actionVias.get(folderKey(folder)) ?? new Set<Via>();
  set.add(via);
  actionVias.set(folderKey(folder), set);
}

function forget(folder: string): void {
  cache.delete(overlaysKey(folder));
  cache.delete(checkpointsKey(folder));
  requestRender();
}

function folderName(folder: string): string {
  return folder.replace(/\/+$/, "").split("/").pop() || folder;
}

async function checkpointAction(t: Target, action: "snapshot" | "restore", ref = "", when = ""): Promise<void> {
  const folder = t.cwd;
  if (action === "restore") {
    const record = ws.state.sessions.find((s) => s.id === t.id) as Obj | undefined;
    const working = !!record && stateCode(record) === "working";
    const lines = [
      `Restore the tracked files in ${folder} to the checkpoint of ${when}? Their contents now are replaced; files added since stay. The state now is saved as a checkpoint first, so you can go back. Your git commits are safe; the working tree changes.`,
    ];
    if (working) lines.push("The agent is working here; its next edits land on top of the restored files.");
    const choice = await ask({ title: "Restore files?", lines, actions: [{ id: "go", label: "Restore files", primary: true }] });
    if (choice !== "go") return;
  }
  busy.add(t.id);
  requestRender();
  try {
    const a =
      action === "snapshot"
        ? await commands.contextCheckpoint(folder, "snapshot", { message: "Snapshot from Ondrel" })
        : await commands.contextCheckpoint(folder, "restore", { gitRef: ref });
    noteVia(folder, a.via);
    toast(
      action === "snapshot"
        ? `Checkpoint recorded for ${folder}.`
        : `Files restored in ${folder}. The state just before is the newest checkpoint; restore it to go back.`,
    );
  } catch (e) {
    toast(errorSentence("The change was not made", e), { error: true });
  } finally {
    busy.delete(t.id);
    forget(folder);
  }
}

async function toggleDiff(folder: string, ref: string): Promise<void> {
  const key = `${folder}\n${ref}`;
  if (diffs.has(key)) {
    diffs.delete(key);
    diffReads.delete(key);
    return requestRender();
  }
  // Hidden before it came, an answer is not shown; nor is one that a later
  // press asked for again.
  const mine = {};
  diffReads.set(key, mine);
  diffs.set(key, "Loading…");
  requestRender();
  let shown: string;
  try {
    const a = await commands.contextCheckpoint(folder, "diff", { gitRef: ref });
    noteVia(folder, a.via);
    const text = "text" in a ? a.text : "";
    shown = text === "" ? "No changes." : text;
  } catch (e) {
    shown = errorText(e);
  }
  if (diffReads.get(key) !== mine) return;
  diffReads.delete(key);
  diffs.set(key, shown);
  requestRender();
}

// The overlay a file has in a folder's last overlays answer: by its target,
// else by its path; undefined while no answer is stored, null without one.
function overlayOf(folder: string, name: string): Overlay | null | undefined {
  const a = cache.get(overlaysKey(folder))?.value;
  if (!a) return undefined;
  if (a.state !== "ok") return null;
  const all = Array.isArray(a.doc?.overlays) ? (a.doc.overlays as Overlay[]) : [];
  const rel = name.startsWith(`${folder.replace(/\/+$/, "")}/`) ? name.slice(folder.replace(/\/+$/, "").length + 1) : name;
  return all.find((o) => o && (o.target === name || o.path === name || o.path === rel)) ?? null;
}

// The file controls menu: at the overlay line's "Change…" button or at the
// file's place in the file list.
function fileControls(folder: string, targetName: string, o: Overlay | null, at: HTMLElement | { x: number; y: number }): void {
  const name = targetName.slice(targetName.lastIndexOf("/") + 1) || targetName;
  const f = folderName(folder);
  const run = (action: string, value?: string) => () => void control(folder, targetName, action, value);
  const view = o?.view ?? "";
  const prio = typeof o?.priority === "number" ? o.priority : null;
  const items: ActionItem[] = [
    o?.state === "pinned"
      ? { label: "Unpin in Ondrel", note: `Pinned in ${f}`, run: run("unpin") }
      : { label: "Pin in Ondrel", note: `Always read in full in ${f}`, run: run("pin") },
    o?.state === "excluded"
      ? { label: "Let in again", note: `Kept out in ${f}`, run: run("include") }
      : { label: "Keep out of Ondrel", note: `Signatures only in ${f}`, run: run("exclude") },
    {
      label: "View",
      note: view ? capitalised(view) : "Auto",
      items: VIEWS.map(([v, note]) => ({ label: capitalised(v), note, checked: v === view, run: run("set_view", v) })),
    },
    {
      label: "Priority",
      items: PRIORITIES.map(([label, v, note]) => ({
        label,
        note,
        checked: prio !== null && Math.abs(prio - v) <= 0.005,
        run: run("set_priority", String(v)),
      })),
    },
    {
      label: "Mark outdated",
      note: o?.outdated ? "Marked; Ondrel reads it fresh" : "Ondrel reads it fresh next time",
      run: run("mark_outdated"),
    },
    { label: "Controls…", run: () => void showControls(targetName, o) },
    { label: "Reset in Ondrel…", run: () => void control(folder, targetName, "reset", undefined, o?.path ?? targetName) },
  ];
  openActionMenu(`Ondrel's controls of ${name}`, items, at);
}

async function showControls(targetName: string, o: Overlay | null): Promise<void> {
  const name = targetName.slice(targetName.lastIndexOf("/") + 1) || targetName;
  const rows = controlsSummary(o, (at) => new Date(at).toLocaleString());
  await ask({
    title: `Controls of ${name}`,
    lines: [
      `${o?.path ?? targetName} · what Ondrel holds now.`,
      ...(rows.length ? rows.map(([k, v]) => `${k}: ${v}`) : ["No control set on this file."]),
    ],
  });
}

async function control(folder: string, targetName: string, action: string, value?: string, path = targetName): Promise<void> {
  const name = targetName.slice(targetName.lastIndexOf("/") + 1) || targetName;
  const f = folderName(folder);
  if (action === "reset") {
    const sure = await ask({
      title: `Reset ${name}?`,
      lines: [
        `Ondrel forgets every control on ${path} in ${f}: pin, keep out, view, priority and outdated mark. Agents then get it as Ondrel would read it on its own. The file itself does not change.`,
      ],
      actions: [{ id: "go", label: "Reset", primary: true }],
    });
    if (sure !== "go") return;
  }
  const said: Record<string, string> = {
    pin: `pinned in ${folder}.`,
    unpin: `unpinned in ${folder}.`,
    exclude: `kept out in ${folder}.`,
    include: `Ondrel reads it normally again in ${folder}.`,
    set_view: `Ondrel gives agents its ${value ?? ""} view in ${folder}.`,
    set_priority: `priority ${(PRIORITIES.find(([, v]) => String(v) === value)?.[0] ?? "").toLowerCase()} in ${folder}.`,
    mark_outdated: `marked outdated in ${folder}; Ondrel reads it fresh next time.`,
    reset: `Ondrel's controls cleared in ${folder}.`,
  };
  try {
    const a = await commands.contextControl(folder, action, targetName, value);
    noteVia(folder, a.via);
    toast(`${name}: ${said[action] ?? ""}`);
  } catch (e) {
    toast(errorSentence(`${name} did not change`, e), { error: true });
  } finally {
    forget(folder);
    requestRender();
  }
}

// The context menu of a file in a conversation's file list: the file's
// controls when it lies in the session's folder on this computer.
export function fileMenu(place: { cwd: string; host?: string }, path: string, at: { x: number; y: number }): boolean {
  const folder = place.cwd.replace(/\/+$/, "");
  if (place.host || !folder || !path.startsWith(`${folder}/`)) return false;
  read(overlaysKey(folder), 20_000, () => commands.contextOverlays(folder));
  const o = overlayOf(folder, path);
  if (o === undefined) {
    openActionMenu("Ondrel's controls", [{ label: "Pin in Ondrel", note: "Checking…", disabled: true }], at);
    return true;
  }
  if (cache.get(overlaysKey(folder))?.value?.state !== "ok") return false;
  fileControls(folder, o?.target ?? path, o, at);
  return true;
}

function wireCard(el: HTMLElement): void {
  el.addEventListener("click", (ev) => {
    const b = (ev.target as Element).closest<HTMLElement>("button");
    const t = target();
    if (!b || !t) return;
    if (b.dataset.ctxHandover) void handOver(t.id);
    else if (b.dataset.ctxSnapshot) void checkpointAction(t, "snapshot");
    else if (b.dataset.ctxRestore) void checkpointAction(t, "restore", b.dataset.ctxRestore, b.dataset.ctxWhen ?? "");
    else if (b.dataset.ctxDiff) void toggleDiff(t.cwd, b.dataset.ctxDiff);
    else if (b.dataset.ctxChange) {
      // The menu opens at the button: the page's closing of menus on a click
      // elsewhere must not see this click.
      ev.stopPropagation();
      const folder = b.dataset.ctxFolder ?? t.cwd;
      fileControls(folder, b.dataset.ctxChange, overlayOf(folder, b.dataset.ctxChange) ?? null, b);
    } else if (b.dataset.ctxReceipts) {
      if (receiptsShown.has(t.id)) {
        receiptsShown.delete(t.id);
        return requestRender();
      }
      receiptsShown.set(t.id, "loading");
      requestRender();
      commands
        .contextReceipts(linkedIds(t))
        .then(
          // Each receipt is an object: the tool's document or the core's {session_id, error}.
          (items) =>
            receiptsShown.set(
              t.id,
              items.map((i) => ({ via: i.via, receipt: i.receipt as Obj })),
            ),
          () => receiptsShown.delete(t.id),
        )
        .finally(requestRender);
    }
  });
}

// ------------------------------------------------------------------ clash cards

// The session's short name, as the rest of the interface shows it.
function sessionName(id: string): string | null {
  const s = ws.state.sessions.find((v) => v.id === id) as Obj | undefined;
  return s ? sessionShortName(String(s.name ?? id)) : null;
}

// A live session: one whose state is neither "exited" nor "shell" (a parked
// one is as its agent last said, so it stays live).
export function sessionLive(id: string): boolean {
  const found = ws.state.sessions.find((v) => v.id === id);
  if (!found) return false;
  const state = stateCode(found as Obj);
  return state !== "exited" && state !== "shell";
}

// An agent session whose terminal or pane runs now.
function terminalRuns(id: string): boolean {
  const found = ws.state.sessions.find((v) => v.id === id);
  const s = found ? recordOf(found as Obj) : null;
  if (!s || s.kind !== "agent") return false;
  const state = sessionState(s);
  return !!state && state !== "ended";
}

function clashCard(c: Clash, viewing: string, now: number): string {
  const onEditor = viewing === c.key;
  const editor = sessionName(c.key) ?? "another session";
  const other = sessionName(c.other) ?? "another session";
  const file = c.path.slice(c.path.lastIndexOf("/") + 1) || c.path;
  const waits = c.reply != null;
  const since = sinceText(now - c.otherAt);
  const reason = `${onEditor ? "This session" : editor} is about to edit ${file}`;
  const body =
    (onEditor ? `${other} changed it ${since} and is still running.` : `This session changed it ${since}.`) +
    (waits ? " The edit waits for you." : "");
  const hasAgent = !!(ws.state.sessions.find((v) => v.id === c.key) as Obj | undefined)?.claudeSessionId;
  const actions =
    (waits || terminalRuns(c.key)
      ? button({ label: onEditor ? "Pause this one" : `Pause ${editor}`, size: "sm", data: { clash: c.id, "clash-act": "pause" } })
      : "") +
    (hasAgent
      ? button({
          label: "Hand over",
          size: "sm",
          title: `${editor} stops; ${terminalRuns(c.other) ? other : "a session you pick"} continues its work`,
          data: { clash: c.id, "clash-act": "hand" },
        })
      : "") +
    (waits
      ? button({
          label: "Go ahead",
          size: "sm",
          variant: "primary",
          title: `${editor} makes the edit`,
          data: { clash: c.id, "clash-act": "go" },
        })
      : button({ label: "Dismiss", size: "sm", variant: "quiet", data: { clash: c.id, "clash-act": "dismiss" } }));
  return (
    `<div class="ctx-clash" role="alert" data-clash-card="${esc(c.id)}">` +
    `<p class="ctx-clash-t"><span class="muted">${esc(new Date(c.at).toLocaleTimeString())}</span> ${esc(reason)}</p>` +
    `<p class="ctx-clash-b">${esc(body)}</p><div class="ctx-clash-a">${actions}</div></div>`
  );
}

export function drawClashCards(tracker: ClashTracker): void {
  const head = document.getElementById("sess-head");
  let strip = document.getElementById("ctx-clashes");
  if (!head) return;
  if (!strip) {
    head.insertAdjacentHTML("afterend", `<div id="ctx-clashes" class="ctx-clashes"></div>`);
    strip = document.getElementById("ctx-clashes")!;
    strip.addEventListener("click", (ev) => {
      const b = (ev.target as Element).closest<HTMLElement>("button[data-clash]");
      const c = tracker.clashes.find((x) => x.id === b?.dataset.clash);
      if (!b || !c) return;
      // "Hand over" may open its menu at the button.
      if (b.dataset.clashAct === "hand") ev.stopPropagation();
      void act(tracker, c, b.dataset.clashAct as ClashAction | "dismiss", b);
    });
  }
  const now = Date.now();
  tracker.prune(now);
  const id = nav.view === "session" ? nav.selected : null;
  const open = id ? tracker.clashes.filter((c) => (c.key === id || c.other === id) && clashOpen(c, sessionLive, now)) : [];
  const html = open.map((c) => clashCard(c, id!, now)).join("");
  if (strip.dataset.drawn !== html) {
    strip.innerHTML = html;
    strip.dataset.drawn = html;
  }
  strip.hidden = !html;
}

async function act(tracker: ClashTracker, c: Clash, action: ClashAction | "dismiss", at: HTMLElement): Promise<void> {
  const name = sessionName(c.key) ?? "This session";
  const other = sessionName(c.other) ?? "another session";
  if (!["go", "hand", "pause", "dismiss"].includes(action)) return;
  if (action === "dismiss") {
    c.done = true;
    tracker.save();
    return requestRender();
  }
  tracker.answer(c, action, other, Date.now());
  if (action === "pause") {
    if (terminalRuns(c.key)) {
      try {
        await commands.writePty(c.key, "\u001b");
        toast(`Paused ${name}`);
      } catch (e) {
        toast(errorSentence(`Could not pause ${name}`, e), { error: true });
      }
    } else toast(`${name} does not make the edit`);
  } else if (action === "hand") {
    // A menu at the button; without the other's terminal the person picks
    // who goes on.
    await handOver(c.key, c.other, at);
  }
  requestRender();
}
