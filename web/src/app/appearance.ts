// The Appearance tab of Settings: theme, text size and the look of every
// terminal, with the font checks and the text scale the boot applies.
import { label } from "../core/escape";
import { termFamilyOf, termFontOf, textSizeOf } from "../core/workspace";
import { button, segmented, select, settingRow, settingsCard, settingValue, switchControl } from "../ui/components";
import { wireRoving } from "../ui/roving";
import { registerSettingsTab } from "./registry";
import { drawSettings, keepSettingsMarkup } from "./settings";
import { persist, platform, shortcuts, ws } from "./state";
import { THEME_CHOICES, normalizeChoice } from "./theme";
import { applyTheme, readTheme } from "./theme-pref";

// ------------------------------------------------------------------ terminal look

export const FAMILIES = [
  "SF Mono",
  "Menlo",
  "Monaco",
  "Cascadia Mono",
  "Consolas",
  "DejaVu Sans Mono",
  "Liberation Mono",
  "JetBrains Mono",
  "Fira Code",
  "Source Code Pro",
  "IBM Plex Mono",
  "Cascadia Code",
  "Hack",
  "MesloLGS NF",
  "Roboto Mono",
  "Ubuntu Mono",
  "Courier New",
];

const installedCache = new Map<string, boolean>();
let measure: CanvasRenderingContext2D | null | undefined;

// A family is installed when text set in it measures differently from the
// fallback alone.
export function fontInstalled(family: string): boolean {
  if (family === "SF Mono" && platform.os === "macos") return true;
  const known = installedCache.get(family);
  if (known !== undefined) return known;
  if (measure === undefined) measure = document.createElement("canvas").getContext("2d");
  let found = true;
  if (measure) {
    const sample = "mmmmmmmmmmlli1|WQ@#0Oo";
    found = ["monospace", "serif"].some((fb) => {
      measure!.font = `48px ${fb}`;
      const base = measure!.measureText(sample).width;
      measure!.font = `48px ${quoted(family)}, ${fb}`;
      return measure!.measureText(sample).width !== base;
    });
  }
  installedCache.set(family, found);
  return found;
}

export function offeredFamilies(current: string): string[] {
  const list = FAMILIES.filter(fontInstalled);
  return list.includes(current) ? list : [current, ...list];
}

// A family name as one CSS string, so that a name with a comma or one that
// reads like a generic family still names the one family.
function quoted(family: string): string {
  return `"${family.replace(/[\\"]/g, "\\$&")}"`;
}

// The family as every terminal writes it: the chosen one, then the system's fallbacks.
export function familyStack(family: string): string {
  const fallbacks =
    platform.os === "macos"
      ? ['"SF Mono"', "ui-monospace", "Menlo", "monospace"]
      : platform.os === "windows"
        ? ['"Cascadia Mono"', "Consolas", "monospace"]
        : ['"DejaVu Sans Mono"', '"Liberation Mono"', "monospace"];
  const first = platform.os === "macos" && family === "SF Mono" ? "ui-monospace" : quoted(family);
  return [...new Set([first, ...fallbacks])].join(", ");
}

export interface TerminalLook {
  fontSize: number;
  fontFamily: string;
  copyOnSelect: boolean;
  colors: Record<string, unknown> | null;
  scrollback: number;
}

export function terminalLook(): TerminalLook {
  const s = ws.state;
  return {
    fontSize: s.termFont,
    fontFamily: familyStack(s.termFamily),
    copyOnSelect: s.copyOnSelect,
    colors: s.termColors,
    scrollback: 20000,
  };
}

const lookListeners: Array<(look: TerminalLook) => void> = [];

// Open terminals follow the Appearance settings.
export function onTerminalLook(fn: (look: TerminalLook) => void): void {
  lookListeners.push(fn);
}

function applyTerminalLook(): void {
  const look = terminalLook();
  for (const fn of lookListeners) fn(look);
  const preview = document.getElementById("set-term-preview");
  if (preview) preview.outerHTML = previewLine();
}

export function applyTextSize(): void {
  document.documentElement.style.setProperty("--ts", String(ws.state.textSize / 100));
  // The columns refit to the new scale.
  window.dispatchEvent(new Event("resize"));
}

// ------------------------------------------------------------------ the tab

// The Terminal card is folded until the person opens it.
let terminalOpen = false;

// An imported colour, when it is one ("#rrggbb" and the like); the rest of
// the text could reach into the style.
function colourOf(v: unknown): string | null {
  return typeof v === "string" && /^#[0-9a-f]{3,8}$/i.test(v) ? v : null;
}

// The preview's colours: the theme's, under an imported profile where it
// gives them (its foreground and background, green and bright black).
function previewColours(c: Record<string, unknown> | null): string {
  if (!c) return "";
  const ansi: unknown[] = Array.isArray(c.ansi) ? c.ansi : [];
  return (
    [
      ["color", c.foreground],
      ["background", c.background],
      ["--term-green", ansi[2]],
      ["--term-bright-black", ansi[8]],
    ] as const
  )
    .map(([prop, v]) => (colourOf(v) ? `;${prop}:${colourOf(v)}` : ""))
    .join("");
}

function previewLine(): string {
  const s = ws.state;
  return (
    `<div id="set-term-preview" class="set-term-preview" style="font-family:${label(familyStack(s.termFamily))};font-size:${s.termFont}px${previewColours(s.termColors)}" aria-label="Preview">` +
    `<span class="t-green">~/project</span> $ claude <span class="t-dim">— ${label(s.termFamily)} ${s.termFont} pt</span></div>`
  );
}

function appearanceTab(): string {
  const theme = readTheme();
  const choice = THEME_CHOICES.find((c) => c.id === theme)!;
  const s = ws.state;
  const sizes = Array.from({ length: 10 }, (_, i) => 85 + i * 5);
  const window = settingsCard({
    title: "Window",
    rows: [
      settingRow({
        id: "set-theme-row",
        title: "Theme",
        sub: choice.description,
        control: segmented({
          id: "set-theme",
          label: "Theme",
          active: theme,
          items: THEME_CHOICES.map((c) => ({ id: c.id, label: c.label })),
        }),
      }),
      settingRow({
        title: "Text size",
        sub: "Chat, Messages, docs and the right column.",
        control: select({
          id: "set-text-size",
          label: "Text size",
          value: String(s.textSize),
          options: sizes.map((n) => ({ value: String(n), label: `${n}%` })),
        }),
      }),
    ],
  });
  const rows = [
    settingRow({
      title: "Terminal font",
      sub: "Every terminal, right away.",
      control: select({
        id: "set-term-family",
        label: "Terminal font",
        value: s.termFamily,
        options: offeredFamilies(s.termFamily).map((f) => ({ value: f, label: f })),
      }),
    }),
    settingRow({
      title: "Terminal font size",
      sub: "The Terminal view only. Chat follows Text size.",
      control: select({
        id: "set-term-font",
        label: "Terminal font size",
        value: String(s.termFont),
        options: Array.from({ length: 8 }, (_, i) => ({ value: String(11 + i), label: `${11 + i} pt` })),
      }),
      body: previewLine(),
    }),
  ];
  if (s.termColors)
    rows.push(
      settingRow({
        title: "Colors",
        sub: `From the iTerm profile “${String(s.termColors.name ?? "")}”.`,
        control: button({ id: "set-term-colors", label: "Use Ondrel colors", size: "sm" }),
      }),
    );
  rows.push(
    settingRow({
      title: "Copy on select",
      sub: "Selecting text with the mouse copies it.",
      control: switchControl({ id: "set-copy-select", checked: s.copyOnSelect, label: "Copy on select" }),
    }),
    settingRow({
      title: "Scrollback",
      sub: `Lines each terminal keeps. ${shortcuts.kbd("find")} searches all of them.`,
      control: settingValue({ text: "20,000 lines", num: true }),
    }),
  );
  const terminal =
    `<details id="set-term-card" class="ui-card set-fold"${terminalOpen ? " open" : ""}>` +
    `<summary class="ui-card-h"><h3>Terminal</h3><span class="set-fold-c" aria-hidden="true"></span></summary>` +
    `<div class="ui-card-b"><div class="ui-setrows">${rows.join("")}</div></div></details>`;
  return window + terminal;
}

function wire(sec: HTMLElement): void {
  const seg = sec.querySelector<HTMLElement>("#set-theme");
  if (seg)
    wireRoving(seg, ".ui-seg-i", (id) => {
      const choice = normalizeChoice(id);
      applyTheme(choice);
      const sub = sec.querySelector("#set-theme-row .ui-setrow-s");
      if (sub) sub.textContent = THEME_CHOICES.find((c) => c.id === choice)!.description;
      keepSettingsMarkup();
    });
  const fold = sec.querySelector<HTMLDetailsElement>("#set-term-card");
  fold?.addEventListener("toggle", () => {
    terminalOpen = fold.open;
    keepSettingsMarkup();
  });
}

function change(ev: Event): boolean {
  const t = ev.target as HTMLElement;
  const v = (ev as CustomEvent<string>).detail;
  const s = ws.state;
  if (t.id === "set-text-size") {
    s.textSize = textSizeOf(Number(v));
    applyTextSize();
  } else if (t.id === "set-term-family") {
    s.termFamily = termFamilyOf(v, platform.os, fontInstalled);
    applyTerminalLook();
  } else if (t.id === "set-term-font") {
    s.termFont = termFontOf(Number(v));
    applyTerminalLook();
  } else return false;
  persist();
  keepSettingsMarkup();
  return true;
}

function click(ev: MouseEvent): boolean {
  const t = ev.target as Element;
  const s = ws.state;
  const sw = t.closest<HTMLElement>(".ui-switch");
  if (sw?.id === "set-copy-select") {
    s.copyOnSelect = !s.copyOnSelect;
    sw.classList.toggle("is-on", s.copyOnSelect);
    sw.setAttribute("aria-checked", String(s.copyOnSelect));
    applyTerminalLook();
    persist();
    keepSettingsMarkup();
    return true;
  }
  if (t.closest("#set-term-colors")) {
    s.termColors = null;
    applyTerminalLook();
    persist();
    drawSettings();
    return true;
  }
  return false;
}

export function installAppearance(): void {
  registerSettingsTab({ id: "appearance", body: appearanceTab, wire, change, click });
}
