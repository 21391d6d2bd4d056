// The editor's language-server client: the tracker that opens files with
// the core's servers, the problems (underlines, gutter markers, counts),
// the hover tooltip, and going to a definition with F12 or Ctrl-click.
// Part of the lazily loaded editor.
import { forEachDiagnostic, lintGutter, setDiagnostics, type Diagnostic } from "@codemirror/lint";
import { Prec, type EditorState, type Extension, type TransactionSpec } from "@codemirror/state";
import { EditorView, hoverTooltip, keymap } from "@codemirror/view";
import { listenEach, onEvent } from "../../core/events";
import * as commands from "./commands";
import type { LspDefinition, Place } from "./commands";
import { hoverParts, LspTracker, toProblems } from "./lsp_logic";

export interface DiagnosticsEvent {
  cwd: string;
  host: string;
  path: string;
  diagnostics: unknown;
}

// Place keys: host ("" for this computer), NUL, the folder → the editor's
// project folder; filled as files open, kept for the page's lifetime.
const placeKeys = new Map<string, string>();
let places: (folder: string) => Place = (folder) => ({ cwd: folder, host: null });
let listening = false;

export const tracker = new LspTracker(
  {
    open: commands.lspOpen,
    change: commands.lspChange,
    close: commands.lspClose,
    stop: commands.lspStop,
  },
  (folder) => places(folder),
);

export function setPlaces(f: (folder: string) => Place): void {
  places = f;
}

export function rememberPlace(folder: string): void {
  const p = places(folder);
  placeKeys.set((p.host ?? "") + "\0" + p.cwd, folder);
}

// Starts listening to the core's diagnostics on first use; `route` gets the
// editor's folder for each event whose place is known.
export function listenDiagnostics(route: (folder: string, ev: DiagnosticsEvent) => void): void {
  if (listening) return;
  listening = true;
  onEvent("lsp-diagnostics", (ev) => {
    const folder = placeKeys.get((ev.host ?? "") + "\0" + ev.cwd);
    if (folder != null && tracker.isWanted(folder, ev.path)) route(folder, ev);
  });
  listenEach(["lsp-diagnostics"]);
}

// The transaction that replaces a buffer's problems with the server's list.
export function problemsUpdate(state: EditorState, records: unknown): TransactionSpec {
  const list: Diagnostic[] = toProblems(state.doc, records).map((p) => ({
    from: p.from,
    to: p.to,
    severity: p.severity,
    message: p.message,
    renderMessage: () => problemDom(p.severity, p.message),
    ...(p.source ? { source: p.source } : {}),
  }));
  return setDiagnostics(state, list);
}

// A problem's message as the hover over its underline shows it: its
// severity first ("Error: …").
function problemDom(severity: Diagnostic["severity"], message: string): HTMLElement {
  const dom = document.createElement("span");
  const kind = dom.appendChild(document.createElement("b"));
  kind.textContent = `${SEVERITY_WORDS[severity]}:`;
  dom.append(` ${message}`);
  return dom;
}

const SEVERITY_WORDS: Record<Diagnostic["severity"], string> = { error: "Error", warning: "Warning", info: "Info", hint: "Hint" };

export function problemCounts(state: EditorState): { errors: number; warnings: number } {
  let errors = 0,
    warnings = 0;
  forEachDiagnostic(state, (d) => {
    if (d.severity === "error") errors++;
    else if (d.severity === "warning") warnings++;
  });
  return { errors, warnings };
}

export interface LspBufferContext {
  folder: string;
  path: string;
  wanted(): boolean;
  definition(answer: LspDefinition): void;
}

function position(state: EditorState, pos: number): { line: number; character: number } {
  const line = state.doc.lineAt(pos);
  return { line: line.number - 1, character: pos - line.from };
}

function hoverDom(text: string): HTMLElement {
  const dom = document.createElement("div");
  dom.className = "code-hover";
  for (const part of hoverParts(text)) {
    const el = document.createElement(part.code ? "pre" : "p");
    el.textContent = part.text;
    dom.appendChild(el);
  }
  return dom;
}

// The extensions a buffer that is not a revision gets; inert while its path
// is not wanted (a refused file is never opened with a server).
const errorsAndWarnings = (list: readonly Diagnostic[]): Diagnostic[] =>
  list.filter((d) => d.severity === "error" || d.severity === "warning");

export function lspExtensions(ctx: LspBufferContext): Extension[] {
  const askDefinition = (view: EditorView, pos: number): void => {
    const at = position(view.state, pos);
    commands.lspDefinition(places(ctx.folder), ctx.path, at.line, at.character).then(
      (answer) => ctx.definition(answer),
      () => undefined,
    );
  };
  return [
    // Only lines with an error or a warning get a marker, and its tooltip
    // lists only those.
    lintGutter({ markerFilter: errorsAndWarnings, tooltipFilter: errorsAndWarnings }),
    hoverTooltip(
      async (view, pos) => {
        if (!ctx.wanted()) return null;
        const at = position(view.state, pos);
        let text: string | null;
        try {
          text = await commands.lspHover(places(ctx.folder), ctx.path, at.line, at.character);
        } catch {
          return null;
        }
        if (!text) return null;
        const dom = hoverDom(text);
        if (!dom.childElementCount) return null;
        const word = view.state.wordAt(pos);
        return { pos: word?.from ?? pos, end: word?.to ?? pos, above: true, create: () => ({ dom }) };
      },
      { hoverTime: 400 },
    ),
    Prec.highest(
      keymap.of([
        {
          key: "F12",
          preventDefault: true,
          run: (view) => {
            if (!ctx.wanted()) return false;
            askDefinition(view, view.state.selection.main.head);
            return true;
          },
        },
      ]),
    ),
    Prec.highest(
      EditorView.domEventHandlers({
        mousedown(e, view) {
          if (e.button !== 0 || !(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || !ctx.wanted()) return false;
          const pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
          if (pos == null) return false;
          e.preventDefault();
          view.dispatch({ selection: { anchor: pos } });
          askDefinition(view, pos);
          return true;
        },
      }),
    ),
    EditorView.theme({
      ".cm-lintRange-info, .cm-lintRange-hint": { backgroundImage: "none", textDecoration: "underline dotted" },
      ".code-hover": { maxWidth: "min(72ch, 70vw)", padding: "4px 8px", overflow: "auto", maxHeight: "40vh" },
      ".code-hover pre": { margin: "4px 0", whiteSpace: "pre-wrap", fontFamily: "var(--font-mono, monospace)" },
      ".code-hover p": { margin: "4px 0", whiteSpace: "pre-wrap" },
    }),
  ];
}
