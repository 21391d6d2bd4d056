// Done and snoozed sessions: marking a session done (by hand, or by the
// periodic pass when it is idle or its branch is merged) with its toast and
// Undo, the clean-up of its worktree under the project's rule, snoozes
// with their presets and custom time, the session menu, the clean-up rule
// dialog and the "Done and snoozed" sheet.
import "./view.css";

import { onBoot, onRender, registerPaletteEntries, type RunnableEntry } from "../../app/registry";
import { shortcuts } from "../../app/state";
import { requestRender } from "../../app/frame";
import { errorSentence, rawErrorText } from "../../core/errors";
import { attrs, esc, label } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { badge, button, input, select } from "../../ui/components";
import { icon } from "../../ui/icons";
import { actionMenuOpenAt, closeMenu, openActionMenu, type ActionItem } from "../../ui/menu";
import { ask, showToast, toast } from "../../ui/toast";
import { sessionLifecycle as sessions, sessionTools } from "../sessions/view";
import * as commands from "./commands";
import {
  cleanupSummary,
  customUntil,
  docText,
  doneRefusal,
  doneToast,
  emptyDoc,
  liveOf,
  markDone,
  newPassState,
  noteDone,
  parseDoc,
  PASS_MS,
  periodicPass,
  putBack,
  ruleOf,
  ruleSummary,
  snooze as snoozeIn,
  snoozePresets,
  snoozeRefusal,
  undone,
  UNDO_MS,
  whenText,
  type DoneEntry,
  type Live,
  type Rec,
  type Rule,
} from "./logic";

let doc = emptyDoc();
const pass = newPassState();
const taken = new Set<string>(); // ids being marked done or cleaned
const pendingCleanup = new Map<string, ReturnType<typeof setTimeout>>();
let saving: Promise<void> = Promise.resolve();
let saveFailShown = false;
let loaded = false;

// ------------------------------------------------------------------ the document

function save(): void {
  const text = docText(doc);
  saving = saving.then(() =>
    commands.lifecycleSave(text).then(
      () => {
        saveFailShown = false;
      },
      (e) => {
        if (saveFailShown) return;
        saveFailShown = true;
        toast(
          `${errorSentence("Done and snoozed sessions could not be saved", e)} They stay as they are while the app runs; free space in the app's data folder, or check its rights, to keep them.`,
          { error: true },
        );
      },
    ),
  );
  redrawSheet();
}

function liveSessions(): Live[] {
  return sessions.live().map((s) => ({
    id: s.id,
    name: s.name,
    state: s.activity,
    branch: s.branch,
    busy: s.busy,
    ...(sessions.record(s.id)?.ward === true ? { ward: true } : {}),
  }));
}

function place(rec: Rec): commands.Place {
  return { path: rec.host ? (rec.rcwd ?? "") : rec.cwd, host: rec.host ?? null, id: rec.id };
}

// The project a record's rule is kept under: its folder's project, else the
// folder itself; and its label.
function ruleRoot(rec: Rec): string {
  return sessions.project(rec.cwd)?.root ?? rec.cwd;
}

function projectLabel(rec: Rec): string {
  return sessions.project(rec.cwd)?.label ?? (rec.cwd.split("/").filter(Boolean).pop() || rec.cwd);
}

// ------------------------------------------------------------------ clean-up

async function cleanup(entry: DoneEntry, o: { quiet?: boolean; forced?: boolean } = {}): Promise<string | null> {
  if (entry.cleaned) return null;
  const rec = entry.rec;
  if (!rec.branch) {
    noteDone(entry, "");
    save();
    return null;
  }
  const rule = ruleOf(doc, ruleRoot(rec));
  try {
    if (entry.why === "idle" && !o.forced) {
      const merged = await commands.sessionMerged(place(rec));
      if (merged !== "merged" && merged !== "unmoved") {
        const first = !entry.waits;
        entry.waits = true;
        entry.note = `Waits for a merge: ${rec.branch} has commits not merged`;
        save();
        // Said also in the quiet start-up run: only summaries stay quiet there.
        if (first) toast(`${rec.name}: its worktree stays until ${rec.branch} is merged, or you clean it up in Done and snoozed.`);
        return null;
      }
    }
    const out = await commands.sessionCleanup(place(rec), {
      worktree: rule.worktree === "remove",
      keepBranch: rule.branch === "keep",
      ports: rule.ports === "free",
      own: entry.own ?? [],
    });
    const summary = cleanupSummary(out, rule);
    noteDone(entry, summary, out.removed ? out : undefined);
    save();
    if (!o.quiet && summary) toast(`${rec.name}: ${summary}`);
    return summary;
  } catch (e) {
    noteDone(entry, `Cleanup failed: ${rawErrorText(e)}`);
    save();
    toast(errorSentence(`${rec.name}: cleanup failed`, e), { error: true });
    return null;
  } finally {
    taken.delete(entry.id);
  }
}

// The clean-up starts 8 seconds after the mark and once its Undo toast is
// gone (a pointer or focus on it keeps it open), after the closed session's
// program has ended.
function scheduleCleanup(entry: DoneEntry, undo?: HTMLElement): void {
  if (entry.cleaned) return;
  clearTimeout(pendingCleanup.get(entry.id));
  const wait = entry.at + UNDO_MS - Date.now();
  pendingCleanup.set(
    entry.id,
    setTimeout(
      () => {
        pendingCleanup.delete(entry.id);
        if (!doc.done.includes(entry)) return;
        if (undo?.isConnected) return scheduleCleanup(entry, undo);
        void sessions.ended(entry.id).then(() => cleanup(entry));
      },
      wait > 0 ? wait : undo?.isConnected ? 500 : 0,
    ),
  );
}

// ------------------------------------------------------------------ done

function recordFor(id: string): Rec | null {
  const stored = sessions.record(id);
  if (!stored || typeof stored.id !== "string" || typeof stored.name !== "string" || typeof stored.cwd !== "string") return null;
  return { ...stored } as Rec;
}

async function markSessionsDone(list: Array<{ id: string; why: DoneEntry["why"] }>, byHand: boolean): Promise<void> {
  const made: DoneEntry[] = [];
  for (const { id, why } of list) {
    const s = liveOf(liveSessions(), id, sessions.record(id));
    const refusal = s ? doneRefusal(s) : null;
    if (refusal) {
      if (byHand) toast(refusal, { error: true });
      continue;
    }
    taken.add(id);
    const rec = recordFor(id);
    if (!rec) {
      taken.delete(id);
      continue;
    }
    const own = rec.host ? [] : await commands.lifecycleOwn(id).catch(() => [] as number[]);
    made.push(markDone(doc, rec, why, own, Date.now()));
    sessions.setAside(id);
  }
  if (!made.length) return;
  save();
  requestRender();
  const text = doneToast(made.map((e) => ({ name: e.rec.name, why: e.why })));
  showToast(text, { label: "Undo", run: () => made.forEach((e) => void restore(e)) }, { ms: UNDO_MS, hold: true });
  const undo = document.querySelector<HTMLElement>("body > .ui-toast") ?? undefined;
  made.forEach((e) => scheduleCleanup(e, undo));
}

// ------------------------------------------------------------------ restore

async function restore(entry: DoneEntry): Promise<void> {
  clearTimeout(pendingCleanup.get(entry.id));
  pendingCleanup.delete(entry.id);
  taken.delete(entry.id);
  undone(doc, entry.id, Date.now());
  const fail = (why?: string) => {
    putBack(doc, entry);
    save();
    toast(why ? `${entry.rec.name} could not be restored: ${why}` : `${entry.rec.name} could not be restored.`, { error: true });
  };
  const refusal = sessions.refusal(entry.rec);
  if (refusal) return fail(refusal);
  let reworked = false;
  if (entry.main && entry.rec.branch) {
    try {
      await commands.sessionRework(place(entry.rec), {
        main: entry.main,
        branch: entry.rec.branch,
        tip: entry.tip ?? "",
        made: entry.made ?? "",
      });
      reworked = true;
    } catch (e) {
      return fail(rawErrorText(e));
    }
  }
  const cannot = await sessions.restore(entry.rec);
  if (cannot !== null) return fail(cannot);
  save();
  showToast(
    `${entry.rec.name} restored`,
    {
      label: "Undo",
      run: () =>
        void (async () => {
          const own = entry.rec.host ? [] : await commands.lifecycleOwn(entry.id).catch(() => [] as number[]);
          // Closed as done: its worktree is left to the clean-up's rule.
          sessions.setAside(entry.id);
          if (reworked) delete entry.cleaned;
          entry.own = own;
          putBack(doc, entry);
          save();
          scheduleCleanup(entry);
        })(),
    },
    { ms: UNDO_MS },
  );
}

// ------------------------------------------------------------------ snooze

function snoozeSession(id: string, until: number): void {
  const refusal = snoozeRefusalOf(id);
  if (refusal) return toast(refusal, { error: true });
  const rec = sessions.record(id) as Rec | null;
  if (!rec) return;
  snoozeIn(doc, rec, until, Date.now());
  sessions.setAside(id);
  save();
  showToast(
    `${rec.name} snoozed until ${whenText(until, Date.now())}`,
    { label: "Undo", run: () => void wake(id, false) },
    { ms: UNDO_MS },
  );
}

function wake(id: string, byItself: boolean): Promise<void> {
  const e = doc.snoozed[id];
  if (!e) return Promise.resolve();
  delete doc.snoozed[id];
  return bringBack(e.rec, byItself);
}

// A session that cannot come back is snoozed for another hour, without a
// "back" mark; only one that the refusal check let through, and that then
// did not start, says so.
async function bringBack(rec: Rec, byItself: boolean): Promise<void> {
  const again = () => {
    delete doc.back[rec.id];
    snoozeIn(doc, rec, Date.now() + 3600_000, Date.now());
    save();
  };
  if (sessions.refusal(rec)) return again();
  doc.active[rec.id] = Date.now();
  if (byItself) doc.back[rec.id] = Date.now();
  save();
  const failed = await sessions.restore(rec);
  if (failed !== null) {
    again();
    toast(`${rec.name} could not start again; it is snoozed for another hour.`, { error: true });
    return;
  }
  if (byItself) showToast(`${rec.name} is back`, { label: "Open", run: () => sessions.open(rec.id) }, { ms: UNDO_MS });
}

async function customSnooze(id: string): Promise<void> {
  const now = Date.now();
  const days = Array.from({ length: 14 }, (_, i) => {
    const d = new Date(now);
    d.setDate(d.getDate() + i);
    return { value: String(i), label: i === 0 ? "Today" : i === 1 ? "Tomorrow" : d.toDateString().slice(0, 10) };
  });
  let until = 0;
  const chosen = await ask({
    title: "Snooze until",
    body:
      select({ id: "life-snooze-day", label: "Day", value: "1", options: days }) +
      input({ id: "life-snooze-time", label: "Time", placeholder: "14:30" }) +
      `<p id="life-snooze-err" class="life-err" role="alert" hidden></p>`,
    actions: [{ id: "snooze", label: "Snooze", primary: true }],
    check: (action, dlg) => {
      if (action !== "snooze") return true;
      const day = dlg.querySelector<HTMLElement>("#life-snooze-day")?.dataset.value;
      const time = dlg.querySelector<HTMLInputElement>("#life-snooze-time")?.value ?? "";
      const got = customUntil(day === undefined ? null : Number(day), time, Date.now());
      const err = dlg.querySelector<HTMLElement>("#life-snooze-err")!;
      if (typeof got === "string") {
        err.hidden = false;
        err.textContent = got;
        return false;
      }
      until = got;
      return true;
    },
  });
  if (chosen === "snooze" && until) snoozeSession(id, until);
}

// ------------------------------------------------------------------ the periodic pass

async function runPass(): Promise<void> {
  const out = periodicPass(doc, liveSessions(), Date.now(), pass, taken);
  if (out.changed || out.due.length) save();
  for (const e of out.due) void bringBack(e.rec, true);
  if (out.idle.length)
    void markSessionsDone(
      out.idle.map((s) => ({ id: s.id, why: "idle" as const })),
      false,
    );
  const check = out.mergeCheck;
  if (check) {
    const rec = sessions.record(check.id) as Rec | null;
    if (!rec) return;
    pass.mergeChecking = true;
    try {
      if ((await commands.sessionMerged(place({ ...rec, branch: check.branch }))) === "merged")
        await markSessionsDone([{ id: check.id, why: "merged" }], false);
    } catch (e) {
      console.warn("merge check failed", rawErrorText(e));
    } finally {
      pass.mergeChecking = false;
    }
  }
}

async function boot(): Promise<void> {
  if (!hasBridge()) return;
  try {
    const file = await commands.lifecycleLoad();
    doc = parseDoc(file.json);
    if (file.damaged)
      toast(`The list of done and snoozed sessions was damaged and starts empty. The old file was kept as ${file.damaged}.`, {
        error: true,
      });
  } catch (e) {
    toast(errorSentence("Done and snoozed sessions could not be read", e), { error: true });
  }
  loaded = true;
  requestRender();
  const items: string[] = [];
  for (const entry of doc.done.filter((e) => !e.cleaned)) {
    const summary = await cleanup(entry, { quiet: true });
    if (summary) items.push(`${entry.rec.name}: ${summary}`);
  }
  if (items.length)
    showToast(`Cleanup at the start. ${items.join(". ")}.`, { label: "Open Done", run: () => void openSheet() }, { ms: 12_000 });
  void runPass();
  setInterval(() => void runPass(), PASS_MS);
}

// ------------------------------------------------------------------ the session menu

// The session menu: marking done, the snooze presets (a submenu; a menu
// of its own from "Snooze…" when the window is narrow), the sheet and the
// project's cleanup rule.
function menuItems(id: string, narrow: boolean, at: HTMLElement): ActionItem[] {
  const s = liveOf(liveSessions(), id, sessions.record(id));
  const doneNo = s ? doneRefusal(s) : null;
  const snoozeNo = s ? snoozeRefusal(s) : null;
  const rec = sessions.record(id) as Rec | null;
  const root = rec ? ruleRoot(rec) : "";
  const snooze: ActionItem = narrow
    ? { label: "Snooze…", note: snoozeNo ?? undefined, disabled: !!snoozeNo, run: () => openSnoozeMenu(id, at) }
    : { label: "Snooze", note: snoozeNo ?? undefined, disabled: !!snoozeNo, items: snoozeItems(id) };
  return [
    { label: "Mark done", note: doneNo ?? undefined, disabled: !!doneNo, run: () => void markSessionsDone([{ id, why: "hand" }], true) },
    snooze,
    { label: "Done and snoozed…", run: () => void openSheet() },
    {
      label: `Cleanup rule for ${rec ? projectLabel(rec) : ""}…`,
      note: ruleSummary(ruleOf(doc, root)),
      run: () => void (rec && ruleDialog(rec)),
    },
  ];
}

function snoozeItems(id: string): ActionItem[] {
  return [
    ...snoozePresets(Date.now()).map((p) => ({ label: p.label, run: () => snoozeSession(id, p.until) })),
    { label: "Custom…", run: () => void customSnooze(id) },
  ];
}

// Why the session may not be snoozed, or null.
function snoozeRefusalOf(id: string): string | null {
  const s = liveOf(liveSessions(), id, sessions.record(id));
  return s ? snoozeRefusal(s) : null;
}

// The snooze presets as a menu of their own, under the session menu's
// button; for a session that may not be snoozed they say why.
function openSnoozeMenu(id: string, at: HTMLElement): void {
  const no = snoozeRefusalOf(id);
  const items = snoozeItems(id);
  openActionMenu("Snooze", no ? items.map((i) => ({ ...i, note: no, disabled: true })) : items, at);
}

// The menu's entries (the presets count from now) are made as it opens, and
// the button's markup stays the same from one drawing to the next.
function lifeControl(id: string): string {
  const kbd = shortcuts.kbd("session.done");
  return `<button${attrs({
    type: "button",
    id: "sess-life",
    class: "ui-select is-sm",
    "aria-haspopup": "menu",
    "aria-expanded": "false",
    "aria-label": "Done, snooze, cleanup",
    title: kbd ? `Done, snooze, cleanup (${kbd})` : "Done, snooze, cleanup",
    "data-session": id,
  })}>${icon("check", 14)}<span class="ui-select-v">Done, snooze, cleanup</span></button>`;
}

// The top bar's "tb-life" slot, put before "tb-mode" when first needed: the
// session button of the selected session, none for the Orchestrator.
let lifeDrawn = "";
function drawLifeSlot(): void {
  const id = sessions.current();
  // None until the document is read: what the menu does goes into it.
  const markup = loaded && id && sessions.record(id)?.queen !== true ? lifeControl(id) : "";
  let slot = document.getElementById("tb-life");
  if (!slot) {
    if (!markup) return;
    const mode = document.getElementById("tb-mode");
    if (!mode) return;
    slot = document.createElement("div");
    slot.id = "tb-life";
    slot.className = "ui-slot";
    mode.before(slot);
    lifeDrawn = "";
  }
  if (markup === lifeDrawn) return;
  lifeDrawn = markup;
  slot.innerHTML = markup;
}

// Opens the session menu under its button; a second press closes it.
function openSessionMenu(btn: HTMLElement): void {
  const id = btn.dataset.session;
  if (!id) return;
  if (actionMenuOpenAt(btn)) return closeMenu(true);
  openActionMenu("Session", menuItems(id, window.innerWidth < 600, btn), btn);
}

// ------------------------------------------------------------------ the rule dialog

const HINTS = {
  worktree:
    "Its own worktree, once the session is done. It stays while it has changes not committed, local files such as .env or a database, another session or terminal in it, or, for a session done by a rule, commits not merged.",
  branch:
    "Kept, it can be restored with the session. Merged means a merge commit or a fast-forward; a squash or rebase merge is not seen, so such a branch is kept.",
  ports:
    "Servers this session started in its worktree are stopped once the worktree is removed. Servers you started yourself keep running.",
};

async function ruleDialog(rec: Rec): Promise<void> {
  const root = ruleRoot(rec);
  const project = projectLabel(rec);
  const cur = ruleOf(doc, root);
  const field = (id: keyof Rule, name: string, options: Array<[string, string]>) =>
    `<div class="life-rule"><span class="life-rule-l">${esc(name)}</span>` +
    select({
      id: `life-rule-${id}`,
      label: name,
      value: cur[id],
      options: options.map(([value, l]) => ({ value, label: l })),
      size: "sm",
    }) +
    `<p class="muted">${esc(HINTS[id])}</p></div>`;
  let next: Rule = cur;
  const got = await ask({
    title: `Cleanup rule · ${project}`,
    lead: "What happens when a session of this project is done.",
    body:
      field("worktree", "Worktree", [
        ["remove", "Remove"],
        ["keep", "Keep"],
      ]) +
      field("branch", "Branch", [
        ["merged", "Delete once merged"],
        ["keep", "Keep"],
      ]) +
      field("ports", "Ports", [
        ["keep", "Keep"],
        ["free", "Free"],
      ]),
    actions: [{ id: "save", label: "Save", primary: true }],
    check: (action, dlg) => {
      const v = (k: string) => dlg.querySelector<HTMLElement>(`#life-rule-${k}`)?.dataset.value;
      if (action === "save")
        next = {
          worktree: v("worktree") === "keep" ? "keep" : "remove",
          branch: v("branch") === "keep" ? "keep" : "merged",
          ports: v("ports") === "free" ? "free" : "keep",
        };
      return true;
    },
  });
  // Saved unchanged, nothing is stored or said.
  if (got !== "save" || ruleSummary(next) === ruleSummary(cur)) return;
  const previous = doc.rules[root];
  doc.rules[root] = next;
  save();
  showToast(
    `Cleanup rule for ${project}: ${ruleSummary(next)}`,
    {
      label: "Undo",
      run: () => {
        if (previous) doc.rules[root] = previous;
        else delete doc.rules[root];
        save();
      },
    },
    { ms: UNDO_MS },
  );
}

// ------------------------------------------------------------------ the sheet

const WHY_LABEL = { merged: "Branch merged", idle: "Idle for 7 days", hand: "Marked done" };

function sheetMarkup(): string {
  const now = Date.now();
  const snoozed = Object.values(doc.snoozed).sort((a, b) => a.until - b.until);
  const snoozedRows = snoozed.length
    ? snoozed
        .map(
          (e) =>
            `<li class="life-row"><div><span class="life-name">${label(e.rec.name)}</span><span class="muted">Until ${esc(whenText(e.until, now))} · ${esc(projectLabel(e.rec))}</span></div>` +
            button({ label: "Wake now", size: "sm", data: { "life-wake": e.id } }) +
            `</li>`,
        )
        .join("")
    : `<li class="muted">No snoozed sessions.</li>`;
  const doneRows = doc.done.length
    ? doc.done
        .map(
          (e) =>
            `<li class="life-row"><div><span class="life-name">${label(e.rec.name)}</span><span class="muted">${esc(e.note || WHY_LABEL[e.why])} · ${esc(whenText(e.at, now))} · ${esc(projectLabel(e.rec))}</span></div>` +
            // One that waits for a merge has a menu: a forced clean-up or the restore.
            (e.waits
              ? button({ label: "…", size: "sm", title: "Clean up or restore", data: { "life-menu": e.id } })
              : button({ label: "Restore", size: "sm", data: { "life-restore": e.id } })) +
            `</li>`,
        )
        .join("")
    : `<li class="muted">No done sessions.</li>`;
  return `<p class="muted">Sessions out of the active tree</p><h3>Snoozed</h3><ul class="life-list">${snoozedRows}</ul><h3>Done</h3><ul class="life-list">${doneRows}</ul>`;
}

function redrawSheet(): void {
  const el = document.getElementById("life-sheet");
  if (el) el.innerHTML = sheetMarkup();
}

async function openSheet(): Promise<void> {
  if (document.getElementById("life-sheet")) return;
  await ask({ title: "Done and snoozed", body: `<div id="life-sheet">${sheetMarkup()}</div>`, sheet: true, close: true, cancel: "Close" });
}

function onSheetClick(ev: Event): void {
  const b = (ev.target as Element).closest<HTMLElement>("#life-sheet button");
  if (!b) return;
  const { lifeWake, lifeRestore, lifeMenu } = b.dataset;
  if (lifeWake) void wake(lifeWake, false);
  const entry = doc.done.find((e) => e.id === (lifeRestore ?? lifeMenu));
  if (entry && lifeRestore) void restore(entry);
  if (entry && lifeMenu)
    openActionMenu(
      entry.rec.name,
      [
        {
          label: "Clean up",
          note: "The project's cleanup rule now, without waiting for a merge",
          run: () => void cleanup(entry, { forced: true }),
        },
        { label: "Restore", run: () => void restore(entry) },
      ],
      b,
    );
}

// ------------------------------------------------------------------ install

// "Mark done" and "Snooze…" for the selected session, when they apply.
function paletteEntries(): RunnableEntry[] {
  const out: RunnableEntry[] = [];
  const id = sessions.current();
  const s = loaded && id ? liveOf(liveSessions(), id, sessions.record(id)) : undefined;
  if (!id || !s) return out;
  const entry = (text: string, run: () => void, kbd: string): RunnableEntry => ({
    id: `cmd:${text}`,
    section: "Commands",
    slot: "lifecycle",
    label: text,
    kbd: kbd || undefined,
    run,
  });
  if (!doneRefusal(s))
    out.push(entry("Mark done", () => void markSessionsDone([{ id, why: "hand" }], true), shortcuts.kbd("session.done")));
  if (!snoozeRefusal(s)) out.push(entry("Snooze…", () => void customSnooze(id), shortcuts.kbd("session.snooze")));
  return out;
}

// Shortcuts do nothing while typing, in a terminal or an editor, or with a
// dialog or menu open.
function shortcutAllowed(): boolean {
  const a = document.activeElement as HTMLElement | null;
  if (a?.closest?.("input, textarea, [contenteditable=''], [contenteditable='true'], .xterm, .cm-editor")) return false;
  return !document.querySelector(".ui-veil, .ui-menu:not(.is-inline)");
}

// The done and snooze keys of the selected session, where no field,
// terminal, dialog or menu has them.
function onLifecycleKey(ev: KeyboardEvent): void {
  if (ev.defaultPrevented) return;
  const done = shortcuts.matches("session.done", ev);
  if (!done && !shortcuts.matches("session.snooze", ev)) return;
  const id = sessions.current();
  if (!loaded || !id || !shortcutAllowed()) return;
  ev.preventDefault();
  ev.stopPropagation();
  if (done) void markSessionsDone([{ id, why: "hand" }], true);
  else {
    const btn = document.getElementById("sess-life");
    if (btn) return openSnoozeMenu(id, btn);
    // No button (the Orchestrator): the refusal is said.
    const no = snoozeRefusalOf(id);
    if (no) toast(no, { error: true });
  }
}

export function mountLifecycle(): void {
  // A session that came back from a snooze by itself is marked until it is seen.
  sessionTools.addRowBadge((id) =>
    loaded && doc.back[id] !== undefined ? badge({ label: "Back", tone: "accent", title: "Back from a snooze" }) : "",
  );
  onBoot("sessions", boot);
  document.addEventListener("click", onSheetClick);
  // Ahead of the select menus: this button opens a menu of actions.
  document.addEventListener(
    "click",
    (ev) => {
      const btn = (ev.target as Element).closest<HTMLElement>("#sess-life");
      if (!btn) return;
      ev.stopPropagation();
      openSessionMenu(btn);
    },
    true,
  );
  registerPaletteEntries(paletteEntries);
  document.addEventListener("keydown", onLifecycleKey);
  onRender(() => {
    drawLifeSlot();
    // A session shown as the current one is seen: its Back mark goes and
    // its activity is stamped (at most hourly).
    const id = sessions.current();
    if (!loaded || !id) return;
    const now = Date.now();
    if (doc.back[id] !== undefined || now - (doc.active[id] ?? 0) >= 3600_000) {
      const wasBack = doc.back[id] !== undefined;
      delete doc.back[id];
      doc.active[id] = now;
      save();
      // Its row loses the Back badge.
      if (wasBack) requestRender();
    }
  });
}
