// The editor drawn in the application's own colours. Every colour is one of
// the page's CSS variables, which follow the light and dark themes by
// themselves, so the editor never needs rebuilding when the theme changes.
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import type { Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { tags as t } from "@lezer/highlight";

const editorTheme = EditorView.theme({
  "&": { color: "var(--text-1)", backgroundColor: "var(--surface-code)" },
  ".cm-content": { caretColor: "var(--text-1)" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--text-1)" },
  ".cm-gutters": { backgroundColor: "var(--surface-1)", color: "var(--text-4)", borderRight: "1px solid var(--line-1)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--fill-2)", color: "var(--text-2)" },
  ".cm-activeLine": { backgroundColor: "var(--fill-1)" },
  "&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection": {
    backgroundColor: "color-mix(in srgb, var(--accent) 28%, transparent)",
  },
  ".cm-selectionMatch": { backgroundColor: "color-mix(in srgb, var(--accent) 14%, transparent)" },
  ".cm-searchMatch": { backgroundColor: "color-mix(in srgb, var(--warn) 25%, transparent)", outline: "1px solid var(--warn)" },
  ".cm-searchMatch.cm-searchMatch-selected": { backgroundColor: "color-mix(in srgb, var(--warn) 45%, transparent)" },
  "&.cm-focused .cm-matchingBracket": { backgroundColor: "var(--fill-4)", outline: "1px solid var(--line-3)" },
  "&.cm-focused .cm-nonmatchingBracket": { color: "var(--stop)" },
  ".cm-specialChar": { color: "var(--stop)" },
  ".cm-panels": { backgroundColor: "var(--surface-2)", color: "var(--text-1)" },
  ".cm-panels.cm-panels-top": { borderBottom: "1px solid var(--line-1)" },
  ".cm-panels.cm-panels-bottom": { borderTop: "1px solid var(--line-1)" },
  ".cm-panel.cm-search": { fontFamily: "var(--font-ui)" },
  ".cm-panel.cm-search label": { color: "var(--text-2)" },
  ".cm-textfield": {
    backgroundColor: "var(--field-bg)",
    color: "var(--text-1)",
    border: "1px solid var(--line-2)",
    borderRadius: "var(--r-sm)",
  },
  ".cm-button": {
    backgroundImage: "none",
    backgroundColor: "var(--surface-3)",
    color: "var(--text-1)",
    border: "1px solid var(--line-2)",
    borderRadius: "var(--r-sm)",
  },
  ".cm-panel.cm-search [name=close]": { color: "var(--text-3)" },
  ".cm-tooltip": { backgroundColor: "var(--surface-2)", color: "var(--text-1)", border: "1px solid var(--line-2)" },
  ".cm-foldPlaceholder": { backgroundColor: "var(--fill-3)", color: "var(--text-3)", border: "none" },
});

// The fallback highlighting: a language that brings its own style wins.
const appHighlight = HighlightStyle.define([
  { tag: [t.keyword, t.moduleKeyword, t.controlKeyword, t.operatorKeyword], color: "var(--term-magenta)" },
  { tag: [t.string, t.special(t.string), t.regexp, t.character], color: "var(--term-green)" },
  { tag: [t.number, t.bool, t.null, t.atom], color: "var(--term-yellow)" },
  { tag: [t.comment, t.meta], color: "var(--text-3)", fontStyle: "italic" },
  { tag: [t.function(t.variableName), t.function(t.propertyName), t.macroName], color: "var(--term-blue)" },
  { tag: [t.typeName, t.className, t.namespace, t.tagName], color: "var(--term-cyan)" },
  { tag: [t.propertyName, t.attributeName, t.labelName], color: "var(--term-bright-blue)" },
  { tag: [t.definition(t.variableName), t.self], color: "var(--text-1)", fontWeight: "500" },
  { tag: [t.escape, t.link, t.url], color: "var(--term-bright-cyan)" },
  { tag: t.link, textDecoration: "underline" },
  { tag: t.heading, color: "var(--accent)", fontWeight: "600" },
  { tag: t.strong, fontWeight: "600" },
  { tag: t.emphasis, fontStyle: "italic" },
  { tag: t.strikethrough, textDecoration: "line-through" },
  { tag: [t.inserted], color: "var(--finished)" },
  { tag: [t.deleted, t.invalid], color: "var(--stop)" },
  { tag: [t.operator, t.punctuation, t.bracket], color: "var(--text-2)" },
]);

export const appEditorStyle: Extension = [editorTheme, syntaxHighlighting(appHighlight, { fallback: true })];
