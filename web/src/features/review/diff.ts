// The read-only diff view of one file before and after a change: the new
// text with the removed lines inline ("unified"), or both texts side by
// side ("split"). Loaded on demand; the Git tab may mount it too.
import { MergeView, unifiedMergeView } from "@codemirror/merge";
import { defaultHighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { Compartment, EditorState, RangeSetBuilder, StateEffect, StateField, type Extension } from "@codemirror/state";
import { Decoration, EditorView, lineNumbers, type DecorationSet } from "@codemirror/view";
import { languageKnown, languageOf } from "../code/languages";
import { reviewDiff } from "./line_diff";

export type DiffMode = "unified" | "split";

export interface DiffOptions {
  root: string;
  path: string;
  before: string | null;
  after: string | null;
  mode?: DiffMode;
  line?: number | null;
  comments?: number[];
  onComment?: (line: number, text: string) => void;
}

export interface DiffHandle {
  destroy(): void;
  setMode(mode: DiffMode): void;
  setComments(lines: number[]): void;
  reveal(line: number): void;
}

const LIMITS = { scanLimit: 800, timeout: 300 };
const DIFF_CONFIG = { ...LIMITS, override: (a: string, b: string) => reviewDiff(a, b, LIMITS) };
const COLLAPSE = { margin: 3, minSize: 6 };

const setMarks = StateEffect.define<number[]>();
const commentLine = Decoration.line({ class: "rv-commented" });

function commentMarks(doc: EditorState["doc"], lines: readonly number[]): DecorationSet {
  const b = new RangeSetBuilder<Decoration>();
  for (const n of [...new Set(lines)].filter((x) => x >= 1 && x <= doc.lines).sort((x, y) => x - y)) {
    const at = doc.line(n).from;
    b.add(at, at, commentLine);
  }
  return b.finish();
}

// The commented lines of the new text, drawn as a line mark.
const marksField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(deco, tr) {
    for (const e of tr.effects) if (e.is(setMarks)) return commentMarks(tr.state.doc, e.value);
    return deco.map(tr.changes);
  },
  provide: (f) => EditorView.decorations.from(f),
});

// A text that ends in a line break ends with an empty line that is not
// one of the file's lines: it gets no number.
function lineLabel(n: number, state: EditorState): string {
  return n > 1 && n === state.doc.lines && state.doc.line(n).length === 0 ? "" : String(n);
}

// Languages already loaded: a view of a file in one of them starts with its
// colours rather than drawing its lines a second time when they arrive.
const loadedLanguages = new Map<string, Extension>();

export function mountDiff(host: HTMLElement, o: DiffOptions): DiffHandle {
  let mode: DiffMode = o.mode === "split" ? "split" : "unified";
  let comments = o.comments ?? [];
  let destroyed = false;
  const language = new Compartment();
  const known = languageKnown(o.path);
  let loaded: Extension = (known && loadedLanguages.get(known.name)) || [];
  let views: EditorView[] = [];
  let newSide: EditorView | null = null;
  let merge: MergeView | null = null;

  const before = o.before ?? "";
  const after = o.after ?? "";

  const pressed = (): Extension =>
    o.onComment
      ? EditorView.domEventHandlers({
          mousedown(ev, view) {
            const pos = view.posAtCoords({ x: ev.clientX, y: ev.clientY });
            if (pos === null) return false;
            // A press on a removed line shown inline has no place in the new text.
            if ((ev.target as Element).closest?.(".cm-deletedChunk")) return false;
            const line = view.state.doc.lineAt(pos);
            o.onComment!(line.number, line.text);
            ev.preventDefault();
            return true;
          },
        })
      : [];

  const common = (): Extension[] => [
    lineNumbers({ formatNumber: lineLabel }),
    EditorState.readOnly.of(true),
    EditorView.editable.of(false),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    language.of(loaded),
  ];

  const marks = (): Extension => marksField.init((state) => commentMarks(state.doc, comments));

  function build(): void {
    host.replaceChildren();
    if (mode === "split") {
      merge = new MergeView({
        a: { doc: before, extensions: common() },
        b: { doc: after, extensions: [...common(), marks(), pressed()] },
        parent: host,
        gutter: false,
        highlightChanges: true,
        collapseUnchanged: COLLAPSE,
        diffConfig: DIFF_CONFIG,
      });
      views = [merge.a, merge.b];
      newSide = merge.b;
    } else {
      merge = null;
      newSide = new EditorView({
        parent: host,
        state: EditorState.create({
          doc: after,
          extensions: [
            ...common(),
            marks(),
            pressed(),
            unifiedMergeView({
              original: before,
              mergeControls: false,
              collapseUnchanged: COLLAPSE,
              diffConfig: DIFF_CONFIG,
              syntaxHighlightDeletions: true,
            }),
          ],
        }),
      });
      views = [newSide];
    }
  }

  function teardown(): void {
    if (merge) merge.destroy();
    else for (const v of views) v.destroy();
    merge = null;
    views = [];
    newSide = null;
  }

  function reveal(line: number): void {
    const v = newSide;
    if (!v || line < 1 || line > v.state.doc.lines) return;
    v.dispatch({ effects: EditorView.scrollIntoView(v.state.doc.line(line).from, { y: "center" }) });
  }

  build();
  if (o.line) reveal(o.line);

  if (!known || !loadedLanguages.has(known.name))
    void languageOf(o.path)
      .then(async (lang) => {
        if (!lang) return;
        const support = loadedLanguages.get(lang.name) ?? (await lang.load());
        loadedLanguages.set(lang.name, support);
        if (destroyed) return;
        loaded = support;
        for (const v of views) v.dispatch({ effects: language.reconfigure(support) });
      })
      .catch(() => undefined);

  return {
    destroy() {
      if (destroyed) return;
      destroyed = true;
      teardown();
      host.replaceChildren();
    },
    setMode(next) {
      if (destroyed || next === mode) return;
      mode = next;
      teardown();
      build();
    },
    setComments(lines) {
      comments = lines;
      newSide?.dispatch({ effects: setMarks.of(lines) });
    },
    reveal,
  };
}
