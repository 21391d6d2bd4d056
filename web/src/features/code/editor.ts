// The editor of a project's "Files" tab: the workbench (file list and
// filter on the side; open files, the bar, the editing area and the status
// line), its buffers, opening, saving through the core, outside changes and
// the unsaved-edits dialog. Loaded the first time it is needed, as it
// carries the code editor component.
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { bracketMatching, indentOnInput } from "@codemirror/language";
import { highlightSelectionMatches, openSearchPanel, search, searchKeymap } from "@codemirror/search";
import { ChangeSet, Compartment, EditorSelection, EditorState, type Extension } from "@codemirror/state";
import {
  crosshairCursor,
  drawSelection,
  dropCursor,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
  rectangularSelection,
} from "@codemirror/view";
import { isMediaFile, openFileRequest } from "../../app/openers";
import { scheduler } from "../../app/state";
import type { JobHandle } from "../../core/refresh";
import { errorCode, errorText, rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { listStep } from "../../ui/roving";
import { ask } from "../../ui/toast";
import { companionMissing, installButton } from "../companion/view";
import * as commands from "./commands";
import type { LspAnswer, LspDefinition, Place } from "./commands";
import { languageKnown, languageOf } from "./languages";
import * as lsp from "./lsp";
import { lspStatus } from "./lsp_logic";
import { appEditorStyle } from "./theme";
import {
  baseName,
  bufferKey,
  buildListing,
  detectEol,
  evictionVictim,
  filterHits,
  listingRows,
  openTarget,
  outsideBar,
  rawText,
  sameList,
  saveRefusedText,
  sortRows,
  unopenable,
  unsavedBody,
  type Edit,
  type Eol,
  type Listing,
  type OpenRequest,
  type Outside,
  type ReadAnswer,
  type Row,
} from "./logic";
import { saveRefusal } from "./refusal";

const MAX_BUFFERS = 12;
const TREE_STALE_MS = 15_000;

interface Buffer {
  key: string;
  path: string;
  rev: string | null;
  state: EditorState;
  saved: string;
  raw: string;
  changes: ChangeSet;
  // The edits typed since the running save read the text, or null.
  duringSave: ChangeSet | null;
  eol: Eol | "";
  hash: string;
  mtime: number;
  size: number;
  readonly: boolean;
  refused: string | null;
  via: string;
  note: string;
  used: number;
  lang: string;
  saving: boolean;
  closing: boolean;
  discarding: boolean;
  outside: Outside | null;
  unconfirmed: string | null;
  reloaded: number;
  lsp: LspAnswer | null;
}

interface ProjectEditor {
  place: Place;
  bufs: Buffer[];
  active: string | null;
  filter: string;
  open: Set<string>;
  dirs: Map<string, { busy?: boolean; entries?: Row[]; off?: boolean }>;
  files: string[] | null;
  listing: Listing | null;
  truncated: boolean;
  treeErr: string;
  treeBusy: boolean;
  treeAt: number;
}

interface Workbench {
  folder: string;
  el: HTMLElement;
  view: EditorView | null;
  shown: string | null;
  // Some buffer, refused or closed since, was on screen before.
  seen: boolean;
  timer: JobHandle | null;
  frame: number;
}

const projects = new Map<string, ProjectEditor>();
let bench: Workbench | null = null;
const pending = new Map<string, { line: number; col: number | null }>();
let flash: { text: string; until: number } | null = null;
let checking = false;
let lastCount = -1;
let countTimer: ReturnType<typeof setTimeout> | null = null;
let asking: Promise<boolean> | null = null;
let showTab: (folder: string) => void = () => undefined;

let placeFor: (folder: string) => Place = (cwd) => ({ cwd, host: null });

// How the module brings a project's Files tab up.
export function setShowTab(f: (folder: string) => void): void {
  showTab = f;
}

// Where the commands for a folder go: this computer or the host its
// sessions or its project run on.
export function setPlaceOf(f: (folder: string) => Place): void {
  placeFor = f;
}

function projectFor(place: Place): ProjectEditor {
  let p = projects.get(place.cwd);
  if (!p) {
    p = {
      place,
      bufs: [],
      active: null,
      filter: "",
      open: new Set(),
      dirs: new Map(),
      files: null,
      listing: null,
      truncated: false,
      treeErr: "",
      treeBusy: false,
      treeAt: 0,
    };
    projects.set(place.cwd, p);
  }
  return p;
}

const onScreen = (p: ProjectEditor) => bench?.folder === p.place.cwd;
// Two projects may open the same relative path: the view shows this buffer
// only when the workbench is its project's too.
const showsBuffer = (p: ProjectEditor, key: string) => onScreen(p) && bench?.shown === key;
const docText = (b: Buffer) => b.state.doc.toString();
const isDirty = (b: Buffer) => !b.readonly && !b.refused && docText(b) !== b.saved;
const activeBuf = (p: ProjectEditor) => p.bufs.find((b) => b.key === p.active) ?? null;

// ------------------------------------------------------------------ the component

const language = new Compartment();
const editable = new Compartment();

/* eslint-disable no-control-regex */
const SPECIALS =
  /[\u0000-\u0008\u000a-\u001f\u007f-\u009f\u00ad\u061c\u200b\u200e\u200f\u2028\u2029\u202d\u202e\u2066\u2067\u2069\ufff9-\ufffc]/gu;
/* eslint-enable no-control-regex */

function extensionsFor(p: ProjectEditor, b: Buffer): Extension[] {
  return [
    lineNumbers(),
    highlightActiveLine(),
    highlightActiveLineGutter(),
    highlightSpecialChars({ specialChars: SPECIALS, addSpecialChars: null }),
    history(),
    drawSelection(),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    appEditorStyle,
    bracketMatching(),
    rectangularSelection(),
    crosshairCursor(),
    highlightSelectionMatches(),
    search({ top: true }),
    keymap.of([
      { key: "Mod-s", preventDefault: true, run: () => (void save(p, b, "save"), true) },
      ...searchKeymap,
      ...defaultKeymap,
      ...historyKeymap,
      indentWithTab,
    ]),
    language.of([]),
    ...(b.rev
      ? []
      : lsp.lspExtensions({
          folder: p.place.cwd,
          path: b.path,
          wanted: () => lsp.tracker.isWanted(p.place.cwd, b.path),
          definition: (a) => void goToDefinition(p, a),
        })),
    editable.of([EditorState.readOnly.of(b.readonly), EditorView.editable.of(!b.readonly)]),
    EditorView.updateListener.of((u) => {
      if (!bench || bench.view !== u.view || !showsBuffer(p, b.key)) return;
      if (u.docChanged || u.selectionSet) b.state = u.state;
      if (u.docChanged) {
        b.changes = b.changes.compose(u.changes);
        if (b.duringSave) b.duringSave = b.duringSave.compose(u.changes);
        b.closing = false;
        drawTabs(p);
        drawBar(p);
        scheduleCount();
        if (!b.rev) lsp.tracker.change(p.place.cwd, b.path, () => docText(b));
      }
      drawStatus(p);
    }),
  ];
}

function loadLanguage(p: ProjectEditor, b: Buffer): void {
  const known = languageKnown(b.path);
  if (known) b.lang = known.name;
  void languageOf(b.path)
    .then(async (lang) => {
      if (!lang) return;
      if (b.lang !== lang.name) {
        b.lang = lang.name;
        drawStatus(p);
      }
      const effect = language.reconfigure(await lang.load());
      if (bench?.view && showsBuffer(p, b.key)) bench.view.dispatch({ effects: effect });
      else b.state = b.state.update({ effects: effect }).state;
      drawStatus(p);
    })
    .catch(() => undefined);
}

// ------------------------------------------------------------------ buffers

function newBuffer(p: ProjectEditor, r: ReadAnswer, rev: string | null): Buffer {
  const refused = r.refused ? r.note || "Ondrel refused this file." : null;
  const text = refused ? "" : (r.text ?? "");
  const path = r.path ?? "";
  const b: Buffer = {
    key: bufferKey(path, rev),
    path,
    rev,
    state: EditorState.create({ doc: "" }),
    saved: "",
    raw: text,
    changes: ChangeSet.empty(0),
    duringSave: null,
    eol: r.eol_unknown ? "" : detectEol(text),
    hash: r.hash ?? "",
    mtime: r.mtime_ms ?? 0,
    size: r.size ?? 0,
    readonly: !!rev || !!r.readonly || !!refused,
    refused,
    via: r.via ?? "",
    note: refused ? "" : (r.note ?? ""),
    used: Date.now(),
    lang: "",
    saving: false,
    closing: false,
    discarding: false,
    outside: null,
    unconfirmed: null,
    reloaded: 0,
    lsp: null,
  };
  b.state = EditorState.create({ doc: text, extensions: extensionsFor(p, b) });
  b.saved = b.state.doc.toString();
  b.changes = ChangeSet.empty(b.saved.length);
  b.duringSave = null;
  if (!refused) loadLanguage(p, b);
  if (!refused && !rev) openWithServer(p, b);
  return b;
}

// ------------------------------------------------------------------ language servers

function openWithServer(p: ProjectEditor, b: Buffer): void {
  const folder = p.place.cwd;
  lsp.setPlaces((f) => projects.get(f)?.place ?? { cwd: f, host: null });
  lsp.rememberPlace(folder);
  lsp.listenDiagnostics(showProblems);
  void lsp.tracker
    .open(folder, b.path, () => docText(b))
    .then((answer) => {
      b.lsp = answer;
      const q = projects.get(folder);
      if (q && onScreen(q)) drawStatus(q);
    });
}

function showProblems(folder: string, ev: lsp.DiagnosticsEvent): void {
  const p = projects.get(folder);
  const b = p?.bufs.find((x) => x.key === ev.path && !x.rev);
  if (!p || !b) return;
  if (bench?.view && showsBuffer(p, b.key)) {
    bench.view.dispatch(lsp.problemsUpdate(bench.view.state, ev.diagnostics));
    b.state = bench.view.state;
  } else {
    b.state = b.state.update(lsp.problemsUpdate(b.state, ev.diagnostics)).state;
  }
  if (onScreen(p)) drawStatus(p);
}

// A buffer has ended: its path is closed with the server when no other
// buffer of the project shows it, and the project's servers stop with its
// last editable buffer.
function bufferGone(p: ProjectEditor, b: Buffer): void {
  if (b.rev) return;
  const folder = p.place.cwd;
  if (!p.bufs.some((x) => !x.rev && x.path === b.path)) lsp.tracker.close(folder, b.path);
  if (!p.bufs.some((x) => !x.rev && !x.refused)) lsp.tracker.stop(folder);
}

async function goToDefinition(p: ProjectEditor, a: LspDefinition): Promise<void> {
  if (!a) return;
  if ("outside" in a) {
    setFlash("Defined outside the project, so the editor does not open it.");
    if (onScreen(p)) drawStatus(p);
    return;
  }
  const msg = await openStep(p, a.path, null, (a.line ?? 0) + 1, (a.character ?? 0) + 1);
  if (msg) {
    setFlash(msg);
    if (onScreen(p)) drawStatus(p);
  }
}

function editsOf(b: Buffer): Edit[] {
  const out: Edit[] = [];
  b.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => out.push({ from: fromA, to: toA, insert: inserted.toString() }));
  return out;
}

export function rawTextOf(b: Buffer): string {
  return rawText(b.raw, b.saved, editsOf(b), b.eol);
}

// Replaces the document with the file's text as read, keeping the cursor.
function reload(p: ProjectEditor, b: Buffer, r: ReadAnswer): void {
  const text = r.text ?? "";
  const head = b.state.selection.main.head;
  const fresh = EditorState.create({
    doc: text,
    extensions: extensionsFor(p, b),
    selection: EditorSelection.cursor(Math.min(head, text.length)),
  });
  b.state = fresh;
  b.saved = fresh.doc.toString();
  b.raw = text;
  b.changes = ChangeSet.empty(b.saved.length);
  b.duringSave = null;
  b.eol = detectEol(text);
  b.hash = r.hash ?? b.hash;
  b.mtime = r.mtime_ms ?? b.mtime;
  b.size = r.size ?? b.size;
  b.outside = null;
  b.unconfirmed = null;
  b.closing = false;
  loadLanguage(p, b);
  if (bench?.view && showsBuffer(p, b.key)) bench.view.setState(b.state);
  scheduleCount();
  if (!b.rev && !b.refused) lsp.tracker.change(p.place.cwd, b.path, () => docText(b));
}

function evict(p: ProjectEditor, justOpened: string): void {
  for (;;) {
    const key = evictionVictim(
      p.bufs.map((b) => ({ key: b.key, used: b.used, dirty: isDirty(b) })),
      justOpened,
      p.active,
      MAX_BUFFERS,
    );
    if (!key) return;
    const gone = p.bufs.find((b) => b.key === key);
    p.bufs = p.bufs.filter((b) => b.key !== key);
    if (gone) bufferGone(p, gone);
  }
}

// The open step: a message when the file does not open.
async function openStep(
  p: ProjectEditor,
  path: string,
  rev: string | null,
  line: number | null,
  col: number | null,
): Promise<string | null> {
  const prefix = p.place.cwd + "/";
  if (path.startsWith(prefix)) path = path.slice(prefix.length);
  let b = p.bufs.find((x) => x.key === bufferKey(path, rev));
  if (!b) {
    let r: ReadAnswer;
    try {
      r = await commands.codeRead(p.place, path, rev);
    } catch (e) {
      return rawErrorText(e);
    }
    const why = unopenable(r);
    if (why) return why;
    b = p.bufs.find((x) => x.key === bufferKey(r.path ?? path, rev));
    if (!b) {
      b = newBuffer(p, r, rev);
      const at = p.bufs.findIndex((x) => x.key === p.active);
      p.bufs.splice(at < 0 ? p.bufs.length : at + 1, 0, b);
      evict(p, b.key);
    }
  }
  b.used = Date.now();
  p.active = b.key;
  const parts = b.path.split("/");
  for (let i = 1; i < parts.length; i++) p.open.add(parts.slice(0, i).join("/"));
  if (line != null) pending.set(b.key, { line, col });
  if (onScreen(p)) {
    for (const d of p.open) void loadDir(p, d, false);
    redraw(p);
  }
  return null;
}

export async function openInEditor(r: OpenRequest): Promise<boolean> {
  const t = openTarget(r);
  if (!t) return false;
  const place = placeFor(t.folder);
  const p = projectFor(place);
  p.place = place;
  // A file the editor cannot open goes back to the next opener.
  if (await openStep(p, t.path, t.rev, t.line, t.col)) return false;
  showTab(t.folder);
  if (onScreen(p)) redraw(p);
  return true;
}

function closeBuffer(p: ProjectEditor, key: string, forced: boolean): void {
  const b = p.bufs.find((x) => x.key === key);
  if (!b) return;
  if (!forced && isDirty(b)) {
    b.closing = true;
    if (p.active !== key) {
      p.active = key;
      redraw(p);
    } else drawBar(p);
    return;
  }
  const at = p.bufs.indexOf(b);
  p.bufs.splice(at, 1);
  bufferGone(p, b);
  if (p.active === key) p.active = (p.bufs[at] ?? p.bufs[at - 1])?.key ?? null;
  if (bench && showsBuffer(p, key)) bench.shown = null;
  redraw(p);
  scheduleCount();
}

// ------------------------------------------------------------------ saving

async function save(p: ProjectEditor, b: Buffer, mode: "save" | "keep" | "restore"): Promise<boolean> {
  if (b.readonly || b.refused || b.saving || (mode === "save" && !isDirty(b))) return false;
  if (!p.place.host) {
    const refused = saveRefusal(p.place.cwd.replace(/\/+$/, ""));
    if (refused) {
      setFlash(refused);
      if (onScreen(p)) drawStatus(p);
      return false;
    }
  }
  const base = mode === "restore" ? "absent" : mode === "keep" ? (b.outside?.kind === "changed" ? b.outside.hash : "") : b.hash;
  if (!base) return false;
  const doc = docText(b);
  const text = rawTextOf(b);
  b.saving = true;
  b.duringSave = ChangeSet.empty(doc.length);
  let ok = false;
  try {
    const a = await commands.codeWrite(p.place, b.path, text, base);
    if ("unconfirmed" in a) {
      b.unconfirmed = a.note || "Not confirmed by Ondrel.";
      if (a.hash && a.hash !== b.hash) b.outside = a.hash === "absent" ? { kind: "gone" } : { kind: "changed", hash: a.hash };
      setFlash(b.unconfirmed);
    } else if ("conflict" in a) {
      b.outside = { kind: "changed", hash: a.hash };
      if (a.note) setFlash(a.note);
    } else if (a.ok) {
      ok = true;
      const same = docText(b) === doc;
      b.saved = doc;
      b.raw = text;
      b.hash = a.hash;
      b.mtime = a.mtime_ms;
      b.size = a.size;
      // Edits typed while the save ran stay unsaved, each as it was made.
      b.changes = same ? ChangeSet.empty(doc.length) : (b.duringSave ?? ChangeSet.empty(doc.length));
      b.outside = null;
      b.reloaded = 0;
      b.unconfirmed = null;
      if (b.closing && same) {
        b.saving = false;
        closeBuffer(p, b.key, true);
      }
    }
  } catch (e) {
    setFlash(saveRefusedText(errorCode(e), rawErrorText(e)));
  }
  b.saving = false;
  b.duringSave = null;
  scheduleCount();
  if (onScreen(p)) {
    drawTabs(p);
    drawBar(p);
    drawStatus(p);
  }
  return ok;
}

// ------------------------------------------------------------------ outside changes

export async function checkOutside(folder?: string): Promise<void> {
  const p = folder ? projects.get(folder) : bench ? projects.get(bench.folder) : undefined;
  if (!p || checking) return;
  const bufs = p.bufs.filter((b) => !b.rev && !b.saving && !b.refused);
  if (!bufs.length) return;
  checking = true;
  let changed = false;
  try {
    const st = await commands.codeStat(
      p.place,
      bufs.map((b) => b.path),
    );
    for (const e of st) {
      const b = p.bufs.find((x) => !x.rev && x.path === e.path);
      if (!b || b.saving) continue;
      if (!e.exists) {
        if (b.outside?.kind !== "gone") {
          b.outside = { kind: "gone" };
          changed = true;
        }
        continue;
      }
      if (e.mtime_ms === b.mtime && e.size === b.size && b.outside?.kind !== "gone") continue;
      let r: ReadAnswer;
      try {
        r = await commands.codeRead(p.place, b.path, null);
      } catch {
        continue;
      }
      if (typeof r.text !== "string" || b.saving || !p.bufs.includes(b)) continue;
      b.mtime = r.mtime_ms ?? b.mtime;
      b.size = r.size ?? b.size;
      if (r.hash === b.hash) {
        if (b.outside) changed = true;
        b.outside = null;
      } else if (isDirty(b)) {
        if (!(b.outside?.kind === "changed" && b.outside.hash === r.hash)) {
          b.outside = { kind: "changed", hash: r.hash ?? "" };
          changed = true;
        }
      } else {
        reload(p, b, r);
        b.reloaded = Date.now();
        changed = true;
      }
    }
  } catch {
    // The next run tries again.
  } finally {
    checking = false;
  }
  if (changed && onScreen(p)) {
    drawTabs(p);
    drawBar(p);
  }
  if (onScreen(p)) drawStatus(p);
}

// ------------------------------------------------------------------ unsaved edits

function dirtyBuffers(): Array<[ProjectEditor, Buffer]> {
  const out: Array<[ProjectEditor, Buffer]> = [];
  for (const p of projects.values()) for (const b of p.bufs) if (isDirty(b)) out.push([p, b]);
  return out;
}

export function hasUnsaved(): boolean {
  return dirtyBuffers().length > 0;
}

function scheduleCount(): void {
  if (countTimer) return;
  countTimer = setTimeout(() => {
    countTimer = null;
    const n = dirtyBuffers().length;
    if (n === lastCount) return;
    lastCount = n;
    commands.codeUnsaved(n).catch(() => {
      lastCount = -1;
    });
  }, 250);
}

export function askUnsaved(what: "quit" | "restart"): Promise<boolean> {
  if (asking) return asking;
  const run = async (): Promise<boolean> => {
    for (;;) {
      const dirty = dirtyBuffers();
      if (!dirty.length) return true;
      const verb = what === "quit" ? "Quit" : "Restart";
      const choice = await ask({
        title: "Unsaved changes",
        lines: [unsavedBody(dirty.map(([, b]) => baseName(b.path)))],
        cancel: "",
        actions: [
          { id: "show", label: "Show" },
          { id: "anyway", label: `${verb} anyway` },
          // Enter saves: the focus starts on the primary choice.
          { id: "save", label: `Save and ${what}`, primary: true, focus: true },
        ],
      });
      if (choice === "anyway") return true;
      if (choice === "show") {
        const [p, b] = dirty[0]!;
        p.active = b.key;
        showTab(p.place.cwd);
        if (onScreen(p)) redraw(p);
        return false;
      }
      if (choice !== "save") return false;
      await Promise.all(dirty.map(([p, b]) => save(p, b, "save")));
      if (!dirtyBuffers().length) return true;
    }
  };
  asking = run().finally(() => {
    asking = null;
  });
  return asking;
}

// ------------------------------------------------------------------ file list

async function loadTree(p: ProjectEditor): Promise<void> {
  if (p.treeBusy) return;
  p.treeBusy = true;
  try {
    const a = await commands.codeTree(p.place);
    if (!sameList(p.files, a.files)) {
      p.files = a.files;
      p.listing = buildListing(a.files);
    }
    p.truncated = a.truncated;
    p.treeErr = "";
  } catch (e) {
    p.treeErr = rawErrorText(e);
  }
  p.treeBusy = false;
  p.treeAt = Date.now();
  if (onScreen(p)) drawTree(p);
}

async function loadDir(p: ProjectEditor, dir: string, force: boolean): Promise<void> {
  const had = p.dirs.get(dir);
  if (had?.busy || (had && !force)) return;
  p.dirs.set(dir, { ...had, busy: true });
  try {
    const a = await commands.codeDir(p.place, dir);
    p.dirs.set(dir, a.available ? { entries: sortRows([...(a.entries ?? [])]) } : { off: true });
  } catch {
    p.dirs.set(dir, { off: true });
  }
  if (onScreen(p)) drawTree(p);
}

function refreshList(p: ProjectEditor): void {
  void loadTree(p);
  void loadDir(p, "", true);
  for (const d of p.open) if (p.dirs.has(d)) void loadDir(p, d, true);
}

export function onToolCalls(): void {
  if (!bench) return;
  const p = projects.get(bench.folder);
  if (!p) return;
  void checkOutside(p.place.cwd);
  if (Date.now() - p.treeAt > 5000) refreshList(p);
}

function rowsOf(p: ProjectEditor, folder: string): Row[] {
  const d = p.dirs.get(folder);
  if (d?.entries) return d.entries;
  if ((d?.off || p.files) && p.listing) return listingRows(p.listing, folder);
  return [];
}

function isFile(p: ProjectEditor, path: string): boolean {
  const i = path.lastIndexOf("/");
  const folder = i < 0 ? "" : path.slice(0, i);
  return rowsOf(p, folder).some((r) => !r.dir && r.name === path.slice(i + 1));
}

// ------------------------------------------------------------------ drawing

function setFlash(text: string): void {
  flash = { text, until: Date.now() + 5000 };
  setTimeout(() => {
    const p = bench && projects.get(bench.folder);
    if (p) drawStatus(p);
  }, 5100);
}

function part(cls: string): HTMLElement | null {
  return bench?.el.querySelector<HTMLElement>(`.${cls}`) ?? null;
}

function treeMessage(p: ProjectEditor, rootRows: number): string {
  if (p.filter.trim()) {
    if (p.files) return p.listing && !filterHits(p.listing, p.filter).length ? "No file matches." : "";
    return p.treeErr || "Listing files…";
  }
  if (rootRows) return p.truncated && !p.dirs.get("")?.entries ? "More files than shown. Filter to find the rest." : "";
  if (p.treeErr) return p.treeErr;
  return p.dirs.get("")?.busy || !p.files ? "Listing files…" : "";
}

function treeRows(p: ProjectEditor, folder: string, depth: number): string {
  let out = "";
  for (const r of rowsOf(p, folder)) {
    const path = folder ? `${folder}/${r.name}` : r.name;
    const active = activeBuf(p);
    const on = !!active && !active.rev && active.path === path;
    if (r.dir) {
      const open = p.open.has(path);
      out += `<li role="treeitem" tabindex="-1" aria-expanded="${open}" class="code-row is-dir" data-dir="${esc(path)}" style="--depth:${depth}"><span class="code-row-n">${open ? "▾" : "▸"} ${esc(r.name)}</span></li>`;
      // A folder never listed shows its rows once its listing has answered.
      if (open) {
        if (!p.dirs.has(path)) void loadDir(p, path, false);
        else out += treeRows(p, path, depth + 1);
      }
    } else {
      out += `<li role="treeitem" tabindex="-1" aria-selected="${on}" class="code-row${on ? " is-on" : ""}" data-file="${esc(path)}" style="--depth:${depth}"><span class="code-row-n">${esc(r.name)}</span></li>`;
    }
  }
  return out;
}

function drawTree(p: ProjectEditor): void {
  const tree = part("code-tree");
  const msg = part("code-tree-msg");
  if (!tree || !msg) return;
  const rootUnlisted = !p.dirs.has("");
  if (rootUnlisted) void loadDir(p, "", false);
  let html = "";
  let rootRows = 0;
  if (p.filter.trim()) {
    const hits = p.listing ? filterHits(p.listing, p.filter) : [];
    const active = activeBuf(p);
    const selected = active && !active.rev ? active.path : null;
    html = hits
      .map((h) => {
        const on = h === selected;
        return `<li role="treeitem" tabindex="-1" aria-selected="${on}" class="code-row${on ? " is-on" : ""}" data-file="${esc(h)}" style="--depth:0"><span class="code-row-n">${esc(h)}</span></li>`;
      })
      .join("");
  } else if (!rootUnlisted) {
    rootRows = rowsOf(p, "").length;
    html = treeRows(p, "", 0);
  }
  const focused = tree.contains(document.activeElement) ? rowPath(document.activeElement as HTMLElement) : null;
  tree.innerHTML = html;
  // One row is in the tab order: the one that had the focus, else the
  // open file's, else the first.
  const rows = treeItems(tree);
  const keep = (focused && rows.find((r) => rowPath(r) === focused)) || rows.find((r) => r.classList.contains("is-on")) || rows[0];
  if (keep) {
    keep.tabIndex = 0;
    if (focused) keep.focus();
  }
  const m = treeMessage(p, rootRows);
  msg.textContent = m;
  msg.hidden = !m;
}

function treeItems(tree: HTMLElement): HTMLElement[] {
  return [...tree.querySelectorAll<HTMLElement>(".code-row")];
}

function rowPath(row: HTMLElement): string | null {
  return row.dataset.dir ?? row.dataset.file ?? null;
}

// The tree's keys: Up and Down, Home and End move the focus; Right opens a
// folder or enters it, Left closes it or goes to its folder; Enter and
// Space open a file or fold a folder.
function treeKey(p: ProjectEditor, tree: HTMLElement, ev: KeyboardEvent): void {
  if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const rows = treeItems(tree);
  const row = (document.activeElement as HTMLElement | null)?.closest<HTMLElement>(".code-row");
  const at = row ? rows.indexOf(row) : -1;
  if (at < 0) return;
  const focus = (r: HTMLElement | undefined) => {
    if (!r) return;
    for (const x of rows) x.tabIndex = x === r ? 0 : -1;
    r.focus();
  };
  const dir = row!.dataset.dir;
  const filtered = !!p.filter.trim();
  const step = listStep(ev.key, at, rows.length, "vertical");
  if (step >= 0) focus(rows[step]);
  else if (ev.key === "ArrowRight" && dir !== undefined && !filtered) {
    if (!p.open.has(dir)) {
      p.open.add(dir);
      drawTree(p);
    } else if (rows[at + 1]?.dataset.dir?.startsWith(dir + "/") || rows[at + 1]?.dataset.file?.startsWith(dir + "/")) focus(rows[at + 1]);
  } else if (ev.key === "ArrowLeft" && !filtered) {
    if (dir !== undefined && p.open.has(dir)) {
      p.open.delete(dir);
      drawTree(p);
    } else {
      const path = rowPath(row!) ?? "";
      const parent = path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : null;
      if (parent !== null) focus(rows.find((r) => r.dataset.dir === parent));
    }
  } else if (ev.key === "Enter" || ev.key === " ") {
    row!.click();
  } else return;
  ev.preventDefault();
}

function drawTabs(p: ProjectEditor): void {
  const strip = part("code-tabs");
  if (!strip) return;
  strip.hidden = !p.bufs.length;
  const html = p.bufs
    .map((b) => {
      const on = b.key === p.active;
      const dirty = isDirty(b);
      const label = baseName(b.path) + (b.rev ? ` @ ${b.rev.slice(0, 8)}` : "");
      const title = b.path + (b.rev ? ` @ ${b.rev}` : "") + (dirty ? " · Unsaved changes" : "");
      return `<span class="code-tab${on ? " is-on" : ""}${dirty ? " is-dirty" : ""}"><button type="button" role="tab" aria-selected="${on}" data-tab="${esc(b.key)}" title="${esc(title)}">${esc(label)}${dirty ? " ●" : ""}</button><button type="button" class="code-tab-x" data-close="${esc(b.key)}" aria-label="Close ${esc(label)}">×</button></span>`;
    })
    .join("");
  // Rebuilt only when the tabs or the active one changed, so a keystroke
  // does not take the focus off a tab.
  if (strip.dataset.drawn === html) return;
  const hadFocus = strip.contains(document.activeElement);
  strip.innerHTML = html;
  strip.dataset.drawn = html;
  const on = strip.querySelector<HTMLElement>(".code-tab.is-on");
  on?.scrollIntoView({ block: "nearest", inline: "nearest" });
  if (hadFocus) on?.querySelector<HTMLElement>('[role="tab"]')?.focus();
}

function drawBar(p: ProjectEditor): void {
  const bar = part("code-bar");
  if (!bar) return;
  const b = activeBuf(p);
  let html = "";
  bar.classList.toggle("is-marked", !!b?.outside);
  if (b?.outside) {
    const c = outsideBar(b.outside, isDirty(b), b.discarding, b.raw.length > 0, esc(baseName(b.path)));
    html =
      `<span>${c.text}</span>` +
      c.buttons
        .map((x) => `<button type="button" class="ui-btn${x.primary ? " is-primary" : ""}" data-bar="${x.id}">${esc(x.label)}</button>`)
        .join("");
  } else if (b?.closing && isDirty(b)) {
    html = `<span>Unsaved changes in ${esc(baseName(b.path))}.</span><button type="button" class="ui-btn is-primary" data-bar="close-save">Save</button><button type="button" class="ui-btn" data-bar="discard-now">Discard</button><button type="button" class="ui-btn" data-bar="cancel">Cancel</button>`;
  } else if (b?.note) {
    html = `<span class="is-dim">${esc(b.note)}</span>`;
  }
  bar.innerHTML = html;
  bar.hidden = !html;
}

function drawStatus(p: ProjectEditor): void {
  const line = part("code-status");
  if (!line) return;
  const b = activeBuf(p);
  if (!b) {
    line.innerHTML = flash && flash.until > Date.now() ? `<span class="code-flash">${esc(flash.text)}</span>` : "";
    return;
  }
  const items: string[] = [`<span>${esc(b.path)}</span>`];
  if (b.refused) {
    items.push(toolMissing(p) ? "<span>Not shown: Ondrel is not installed</span>" : "<span>Refused by Ondrel</span>");
  } else {
    if (flash && flash.until > Date.now()) items.push(`<span class="code-flash">${esc(flash.text)}</span>`);
    let state: string;
    let title = "";
    if (b.rev) state = `As of ${b.rev.slice(0, 10)} · read-only`;
    else if (b.readonly) state = "Read-only";
    else if (b.saving) state = "Saving…";
    else if (b.unconfirmed) {
      state = "Not confirmed";
      title = b.unconfirmed;
    } else if (isDirty(b)) state = "Edited";
    else if (b.reloaded && Date.now() - b.reloaded < 8000) state = "Updated from disk";
    else state = "Saved";
    items.push(`<span class="code-state"${title ? ` title="${esc(title)}"` : ""}>${state}</span>`);
    if (!b.rev) {
      const n = lsp.problemCounts(b.state);
      const s = lspStatus(b.lsp, n.errors, n.warnings);
      if (s.text) items.push(`<span class="code-lsp${s.counted ? " is-problems" : ""}">${esc(s.text)}</span>`);
    }
    const sel = b.state.selection;
    const head = sel.main.head;
    const ln = b.state.doc.lineAt(head);
    items.push(
      `<span class="code-pos">Ln ${ln.number}, Col ${head - ln.from + 1}${sel.ranges.length > 1 ? ` · ${sel.ranges.length} cursors` : ""}</span>`,
    );
    if (b.eol) items.push(`<span>${b.eol === "\r\n" ? "CRLF" : b.eol === "\r" ? "CR" : "LF"}</span>`);
    if (b.lang) items.push(`<span>${esc(b.lang)}</span>`);
    const src = b.via === "direct" ? "Direct" : "Ondrel";
    const srcTitle = b.rev
      ? "Read through Ondrel from git"
      : b.via === "direct"
        ? "Read directly: Ondrel did not answer"
        : "Read through Ondrel";
    items.push(`<span title="${srcTitle}">${src}</span>`);
  }
  line.innerHTML = items.join("");
}

function drawEditor(p: ProjectEditor): void {
  if (!bench) return;
  const area = part("code-area");
  if (!area) return;
  const prev = bench.shown;
  if (bench.view && prev) {
    const old = p.bufs.find((x) => x.key === prev);
    if (old) old.state = bench.view.state;
  }
  const b = activeBuf(p);
  const seen = bench.seen;
  if (b) bench.seen = true;
  if (!b || b.refused) {
    bench.view?.destroy();
    bench.view = null;
    bench.shown = null;
    area.innerHTML = !b
      ? `<div class="code-empty"><h3>No file open</h3><p>Pick one on the left, or filter with <kbd>Ctrl+P</kbd>. Files that agents, chats or reviews point at open here too.</p></div>`
      : toolMissing(p)
        ? `<div class="code-empty"><h3>Ondrel is not installed</h3><p>Files open here the way Ondrel shows them to agents, so this one opens once Ondrel is installed on this computer.</p>${installButton("editor")}</div>`
        : `<div class="code-empty"><h3>Ondrel refused this file</h3><p>${esc(b.refused)}</p></div>`;
    return;
  }
  b.used = Date.now();
  if (!bench.view) {
    area.innerHTML = "";
    bench.view = new EditorView({ state: b.state, parent: area });
  } else if (bench.shown !== b.key) {
    bench.view.setState(b.state);
  }
  bench.shown = b.key;
  const want = pending.get(b.key);
  const view = bench.view;
  if (want) {
    pending.delete(b.key);
    const doc = view.state.doc;
    const line = doc.line(Math.min(Math.max(1, want.line), doc.lines));
    const col = Math.min(Math.max(1, want.col ?? 1), line.length + 1);
    const pos = line.from + col - 1;
    view.dispatch({ selection: EditorSelection.cursor(pos), effects: EditorView.scrollIntoView(pos, { y: "center" }) });
    view.focus();
  } else if (seen && prev !== b.key) {
    view.dispatch({ effects: EditorView.scrollIntoView(view.state.selection.main.head, { y: "center" }) });
    const f = document.activeElement;
    if (!f || f === document.body || bench.el.contains(f)) view.focus();
  }
}

function redraw(p: ProjectEditor): void {
  if (!onScreen(p)) return;
  drawEditor(p);
  drawTabs(p);
  drawBar(p);
  drawStatus(p);
  drawTree(p);
}

// ------------------------------------------------------------------ the workbench

export function leave(): void {
  if (!bench) return;
  bench.timer?.stop();
  cancelAnimationFrame(bench.frame);
  const p = projects.get(bench.folder);
  const b = p && bench.shown ? p.bufs.find((x) => x.key === bench!.shown) : undefined;
  if (b && bench.view) b.state = bench.view.state;
  bench.view?.destroy();
  bench = null;
}

export function render(el: HTMLElement, place: Place): void {
  leave();
  const p = projectFor(place);
  p.place = place;
  el.innerHTML = `<div class="code-wb">
    <aside class="code-side">
      <div class="code-tools"><input class="code-filter" type="search" placeholder="Filter files" aria-label="Filter files" value="${esc(p.filter)}"><button type="button" class="ui-iconbtn code-refresh" aria-label="Refresh the list" title="Refresh the list">↻</button></div>
      <div class="code-tree-msg" hidden></div>
      <ul class="code-tree" role="tree" aria-label="Files"></ul>
    </aside>
    <section class="code-main">
      <div class="code-tabs" role="tablist" aria-label="Open files" hidden></div>
      <div class="code-bar" hidden></div>
      <div class="code-area"></div>
      <div class="code-status"></div>
    </section></div>`;
  bench = { folder: place.cwd, el, view: null, shown: null, seen: false, timer: null, frame: 0 };
  wire(p, el);
  redraw(p);
  if (!p.files || Date.now() - p.treeAt > TREE_STALE_MS) void loadTree(p);
  void loadDir(p, "", Date.now() - p.treeAt > TREE_STALE_MS);
  for (const d of p.open) void loadDir(p, d, false);
  void checkOutside(place.cwd);
  // Paused while the window is hidden; a run never overlaps the one before.
  bench.timer = scheduler.every(
    "files-outside",
    1500,
    () => {
      if (!bench || !el.isConnected) return leave();
      return checkOutside(place.cwd);
    },
    { hidden: "pause" },
  );
}

function wire(p: ProjectEditor, el: HTMLElement): void {
  const filter = el.querySelector<HTMLInputElement>(".code-filter")!;
  filter.addEventListener("input", () => {
    p.filter = filter.value;
    if (!bench) return;
    cancelAnimationFrame(bench.frame);
    bench.frame = requestAnimationFrame(() => drawTree(p));
  });
  filter.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && p.filter.trim() && p.listing) {
      const first = filterHits(p.listing, p.filter)[0];
      if (first) void openPicked(p, first);
    } else if (ev.key === "Escape") {
      bench?.view?.focus();
    } else if (ev.key === "ArrowDown") {
      el.querySelector<HTMLElement>('.code-row[tabindex="0"]')?.focus();
    } else return;
    ev.preventDefault();
  });
  el.querySelector(".code-refresh")!.addEventListener("click", () => refreshList(p));
  const tree = el.querySelector<HTMLElement>(".code-tree")!;
  tree.addEventListener("keydown", (ev) => treeKey(p, tree, ev));
  el.addEventListener("keydown", (ev) => {
    if (ev.defaultPrevented || !(ev.ctrlKey || ev.metaKey) || ev.shiftKey || ev.altKey) return;
    const k = ev.key.toLowerCase();
    if (k === "s") {
      const b = activeBuf(p);
      if (b) void save(p, b, "save");
    } else if (k === "p") {
      filter.focus();
      filter.select();
    } else if (k === "f" && bench?.view && !bench.view.hasFocus) {
      openSearchPanel(bench.view);
    } else return;
    ev.preventDefault();
  });
  el.addEventListener("click", (ev) => {
    const t = ev.target as HTMLElement;
    const close = t.closest<HTMLElement>("[data-close]");
    if (close) return closeBuffer(p, close.dataset.close!, false);
    const tab = t.closest<HTMLElement>("[data-tab]");
    if (tab) {
      p.active = tab.dataset.tab!;
      return redraw(p);
    }
    const bar = t.closest<HTMLElement>("[data-bar]");
    if (bar) return void barAction(p, bar.dataset.bar!);
    const dir = t.closest<HTMLElement>("[data-dir]");
    if (dir && !p.filter.trim()) {
      const d = dir.dataset.dir!;
      if (p.open.has(d)) p.open.delete(d);
      else p.open.add(d);
      return drawTree(p);
    }
    const file = t.closest<HTMLElement>("[data-file]");
    if (file && (p.filter.trim() || isFile(p, file.dataset.file!))) void openPicked(p, file.dataset.file!);
  });
  el.addEventListener("auxclick", (ev) => {
    const tab = (ev.target as HTMLElement).closest<HTMLElement>("[data-tab]");
    if (tab && ev.button === 1) closeBuffer(p, tab.dataset.tab!, false);
  });
}

async function openPicked(p: ProjectEditor, path: string): Promise<void> {
  // A picture or a PDF opens in the media viewer, not as text.
  if (isMediaFile(path)) {
    const folder = p.place.cwd;
    const full = path.startsWith("/") ? path : `${folder.replace(/\/+$/, "")}/${path}`;
    return openFileRequest({ folder, host: p.place.host ?? null, path: full, from: "tree" }).catch((e: unknown) => {
      setFlash(errorText(e));
      drawStatus(p);
    });
  }
  const msg = await openStep(p, path, null, null, null);
  if (msg) {
    setFlash(msg);
    drawStatus(p);
    return;
  }
  // The picked file's text takes the keys, unless the person went on
  // elsewhere while it loaded.
  const f = document.activeElement;
  if (bench?.view && onScreen(p) && (!f || f === document.body || bench.el.contains(f))) bench.view.focus();
}

async function barAction(p: ProjectEditor, id: string): Promise<void> {
  const b = activeBuf(p);
  if (!b) return;
  switch (id) {
    case "restore":
      await save(p, b, "restore");
      break;
    case "keep":
      await save(p, b, "keep");
      break;
    case "close-save":
      b.closing = true;
      await save(p, b, "save");
      break;
    case "theirs": {
      // A read that fails leaves the buffer and its bar as they are.
      const r = await commands.codeRead(p.place, b.path, null).catch(() => null);
      if (r && typeof r.text === "string") {
        reload(p, b, r);
        b.reloaded = Date.now();
      }
      break;
    }
    case "discard":
      b.discarding = true;
      break;
    case "discard-now":
      return closeBuffer(p, b.key, true);
    case "close":
      return closeBuffer(p, b.key, true);
    case "cancel":
      b.discarding = false;
      b.closing = false;
      break;
  }
  if (onScreen(p)) redraw(p);
}

// Whether this computer's tool is missing for a project on this computer
// (a host's files are its own tool's to show).
const toolMissing = (p: ProjectEditor) => !p.place.host && companionMissing();

// The tool's status changed: refused files say again why, and those refused
// while it was missing are read again once it is there. Only a change of
// "missing" touches the editor, and only projects with refused files.
let missingShown = false;
export async function rereadRefused(): Promise<void> {
  const missing = companionMissing();
  if (missing === missingShown) return;
  missingShown = missing;
  for (const p of projects.values()) {
    const refused = p.place.host ? [] : p.bufs.filter((x) => x.refused && !x.rev);
    if (!refused.length) continue;
    for (const b of missing ? [] : refused) {
      const r = await commands.codeRead(p.place, b.path, null).catch(() => null);
      const at = p.bufs.indexOf(b);
      if (!r || r.refused || unopenable(r) || at < 0) continue;
      p.bufs[at] = newBuffer(p, r, null);
    }
    if (onScreen(p)) redraw(p);
  }
}

// Forgets a project folder's clean buffers (the folder left the list).
export function releaseProject(folder: string): void {
  for (const [cwd, p] of projects) {
    if (cwd !== folder && !cwd.startsWith(folder + "/")) continue;
    const gone = p.bufs.filter((b) => !isDirty(b));
    p.bufs = p.bufs.filter(isDirty);
    for (const b of gone) bufferGone(p, b);
    // The kept buffers let go of the language server, which stops.
    for (const b of p.bufs) {
      if (b.rev) continue;
      lsp.tracker.close(p.place.cwd, b.path);
      b.lsp = null;
      b.state = b.state.update(lsp.problemsUpdate(b.state, [])).state;
    }
    lsp.tracker.stop(p.place.cwd);
    if (!p.bufs.some((b) => b.key === p.active)) p.active = p.bufs[0]?.key ?? null;
    if (onScreen(p)) redraw(p);
  }
  scheduleCount();
}
