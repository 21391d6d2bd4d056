// The Settings page: header, the tab strip and the eight tab panels. The
// shell owns the page and its Appearance and Keyboard tabs; tabs whose
// features come later show their frame and say so.
import { label } from "./lib/escape";
import { SETTINGS_TABS } from "./lib/nav";
import { ondrelRow } from "./lib/ondrel-install";
import { connectionRow } from "./lib/ondrel-tool";
import { KEYS, SECTIONS, changeable, normalizeChord, type KeyEntry } from "./lib/shortcuts";
import { THEME_CHOICES, normalizeChoice } from "./lib/theme";
import { DEFAULT_FAMILY, termFamilyOf, termFontOf, textSizeOf } from "./lib/workspace";
import { changeKeys, keyStore, keysErrorToast, onKeysChanged, openKeysFile, resetAllKeys, resetKey } from "./keys";
import { noticeState } from "./notices-state";
import { channel, companion, installButton, refreshChannel } from "./ondrel-ui";
import { applyTheme, readTheme } from "./theme-pref";
import { computerName, live, persist, platform, shortcuts, ws } from "./ui-state";
import { button, card, pageHeader, segmented, select, settingRow, settingsCard, settingValue, switchControl, tabs } from "./ui/components";
import { fitArea } from "./ui/fit";
import { emptyState, notice } from "./ui/notices";
import { wireRoving } from "./ui/roving";

export interface SettingsFacts {
  data?: string;
  version?: string;
}

export const settingsPage = { tab: "account", facts: {} as SettingsFacts, terminalOpen: false };

// ------------------------------------------------------------------ terminal look

export const FAMILIES = [
  "SF Mono", "Menlo", "Monaco", "Cascadia Mono", "Consolas", "DejaVu Sans Mono", "Liberation Mono", "JetBrains Mono", "Fira Code",
  "Source Code Pro", "IBM Plex Mono", "Cascadia Code", "Hack", "MesloLGS NF", "Roboto Mono", "Ubuntu Mono", "Courier New",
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
      measure!.font = `48px "${family}", ${fb}`;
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

// The family as every terminal writes it: the chosen one, then the system's fallbacks.
export function familyStack(family: string): string {
  const quote = (f: string) => (f.includes(",") || /^[a-z-]+$/.test(f) ? f : `"${f}"`);
  const fallbacks =
    platform.os === "macos" ? ['"SF Mono"', "ui-monospace", "Menlo", "monospace"] : platform.os === "windows" ? ['"Cascadia Mono"', "Consolas", "monospace"] : ['"DejaVu Sans Mono"', '"Liberation Mono"', "monospace"];
  const first = platform.os === "macos" && family === "SF Mono" ? "ui-monospace" : quote(family);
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
  return { fontSize: s.termFont, fontFamily: familyStack(s.termFamily), copyOnSelect: s.copyOnSelect, colors: s.termColors, scrollback: 20000 };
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

// ------------------------------------------------------------------ tabs

function previewLine(): string {
  const s = ws.state;
  return (
    `<div id="set-term-preview" class="set-term-preview" style="font-family:${label(familyStack(s.termFamily))};font-size:${s.termFont}px" aria-label="Preview">` +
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
        control: segmented({ id: "set-theme", label: "Theme", active: theme, items: THEME_CHOICES.map((c) => ({ id: c.id, label: c.label })) }),
      }),
      settingRow({
        title: "Text size",
        sub: "Chat, Messages, docs and the right column.",
        control: select({ id: "set-text-size", label: "Text size", value: String(s.textSize), options: sizes.map((n) => ({ value: String(n), label: `${n}%` })) }),
      }),
    ],
  });
  const rows = [
    settingRow({
      title: "Terminal font",
      sub: "Every terminal, right away.",
      control: select({ id: "set-term-family", label: "Terminal font", value: s.termFamily, options: offeredFamilies(s.termFamily).map((f) => ({ value: f, label: f })) }),
    }),
    settingRow({
      title: "Terminal font size",
      sub: "The Terminal view only. Chat follows Text size.",
      control: select({ id: "set-term-font", label: "Terminal font size", value: String(s.termFont), options: Array.from({ length: 8 }, (_, i) => ({ value: String(11 + i), label: `${11 + i} pt` })) }),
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
    settingRow({ title: "Copy on select", sub: "Selecting text with the mouse copies it.", control: switchControl({ id: "set-copy-select", checked: s.copyOnSelect, label: "Copy on select" }) }),
    settingRow({ title: "Scrollback", sub: `Lines each terminal keeps. ${shortcuts.kbd("find")} searches all of them.`, control: settingValue({ text: "20,000 lines", num: true }) }),
  );
  const terminal =
    `<details id="set-term-card" class="ui-card set-fold"${settingsPage.terminalOpen ? " open" : ""}>` +
    `<summary class="ui-card-h"><h3>Terminal</h3><span class="set-fold-c" aria-hidden="true"></span></summary>` +
    `<div class="ui-card-b"><div class="ui-setrows">${rows.join("")}</div></div></details>`;
  return window + terminal;
}

// The companion tool on this computer, with its installation button.
function companionRow(): string {
  const r = ondrelRow(companion.version, companion.cache.status);
  const link = r.link
    ? label(r.link.prefix) + (r.link.official ? `<a href="${label(r.link.href)}" target="_blank" rel="noreferrer">${label(r.link.href)}</a>` : label(r.link.href)) + (r.link.prefix.startsWith(" This") ? "." : "")
    : "";
  const value = `<span title="${label(r.tip ?? "")}">${settingValue({ text: r.badge, dim: r.dim, dot: r.dot ?? undefined })}</span>`;
  const name = computerName(requestSettingsDraw) ?? "this computer";
  return settingRow({
    id: "set-ondrel-tool",
    title: `Ondrel on ${name}`,
    sub: label(r.text) + link,
    subMarkup: true,
    control: `<span class="set-ondrel-c">${value}${installButton("settings")}</span>`,
  });
}

function ondrelTab(): string {
  const f = settingsPage.facts;
  if (settingsPage.tab === "ondrel") refreshChannel(requestSettingsDraw);
  const conn = connectionRow(channel.answer, live.state);
  const tool = settingsCard({
    title: "Ondrel",
    rows: [
      companionRow(),
      settingRow({
        id: "set-connection",
        title: "Connection",
        sub: conn.text,
        control: settingValue({ text: conn.badge, dim: conn.tone === "dim", dot: conn.tone === "live" ? "done" : undefined }),
      }),
    ],
  });
  const rows = [settingRow({ title: "Version", sub: f.version ? `Ondrel Code ${f.version}` : "Not known yet." })];
  if (f.data) rows.push(settingRow({ title: "Folders", sub: `<span class="mono">${label(f.data).replace(/\n/g, "<br>")}</span>`, subMarkup: true }));
  return tool + settingsCard({ title: "Ondrel Code", rows });
}

function notifyTab(): string {
  const on = noticeState.on && ((typeof Notification !== "undefined" && Notification.permission === "granted") || noticeState.ask === "accepted");
  return settingsCard({
    title: "Desktop notices",
    rows: [settingRow({ title: "Notices", sub: "A notice when an agent is done or needs you while the window is not in front.", control: switchControl({ id: "set-notify", checked: on, label: "Desktop notices" }) })],
  });
}

function laterTab(tabLabel: string, text: string): string {
  return card({ title: tabLabel, body: emptyState({ title: text }) });
}

const LATER: Record<string, string> = {
  account: "Your account and team are not available in this build yet.",
  agents: "Agent programs and models are not available in this build yet.",
  hosts: "Remote computers are not available in this build yet.",
  help: "Help and privacy settings are not available in this build yet.",
};

function tabBody(id: string): string {
  if (id === "appearance") return appearanceTab();
  if (id === "ondrel") return ondrelTab();
  if (id === "notify") return notifyTab();
  if (id === "keyboard") return "";
  const t = SETTINGS_TABS.find((x) => x.id === id)!;
  return laterTab(t.label, LATER[id] ?? `${t.label} settings are not available in this build yet.`);
}

// ------------------------------------------------------------------ keyboard tab

let recording: { id: string; index: number | null } | null = null;

function keyRow(e: KeyEntry): string {
  const can = changeable(e);
  const own = !shortcuts.isDefault(e.id);
  const chords = shortcuts.chords(e.id);
  let keysMarkup: string;
  if (recording?.id === e.id) keysMarkup = `<span class="set-rec" role="status">Press the new keys… <span class="muted">Esc cancels</span></span>`;
  else if (e.show && !own) keysMarkup = `<kbd class="ui-kbd is-key">${label(shortcuts.label(e.id))}</kbd>`;
  else if (!chords.length) keysMarkup = `<span class="muted">No key</span>`;
  else
    keysMarkup = chords
      .map((_c, i) =>
        can
          ? `<button type="button" class="set-key" data-key="${label(e.id)}" data-index="${i}" title="Change this key"><kbd class="ui-kbd is-key">${label(shortcuts.label(e.id, i))}</kbd></button>`
          : `<kbd class="ui-kbd is-key">${label(shortcuts.label(e.id, i))}</kbd>`,
      )
      .join("");
  const acts = can
    ? button({ label: "Change", size: "xs", variant: "quiet", data: { key: e.id, index: e.id === "session.step" ? "0" : "all" } }) +
      (own ? button({ label: "Reset", size: "xs", variant: "quiet", icon: "reset", data: { reset: e.id } }) : "")
    : "";
  return (
    `<div class="set-keyrow${own ? " is-own" : ""}" data-row="${label(e.id)}">` +
    `<span class="set-key-w">${label(shortcuts.control ? e.what.replace(/⌘/g, "Ctrl+") : e.what)}</span>` +
    `<span class="set-key-k">${keysMarkup}</span><span class="set-key-a">${acts}</span></div>`
  );
}

function keyboardBlock(): string {
  const problems: string[] = [];
  if (keyStore.readError) problems.push(`keys.json could not be read. ${keyStore.readError}`);
  if (keyStore.content.broken) problems.push(`keys.json has an error: ${keyStore.content.broken} None of your own keys apply until it is fixed.`);
  problems.push(...keyStore.content.messages);
  const head =
    `<div class="set-keys-head"><p class="muted">Every shortcut of the app. Click a key to give it your own; your keys are kept in keys.json.</p>` +
    `<div class="set-keys-acts">${button({ id: "set-keys-open", label: "Open keys.json", size: "sm", icon: "folderOpen" })}${button({ id: "set-keys-reset", label: "Reset all keys", size: "sm", variant: "quiet", icon: "reset" })}</div></div>` +
    (problems.length ? notice({ tone: "warn", title: problems.length === 1 ? "One entry of keys.json was skipped." : "keys.json needs a look.", body: problems.join(" ") }) : "");
  const sections = SECTIONS.map((sec) => card({ title: sec, body: KEYS.filter((k) => k.sec === sec).map(keyRow).join("") })).join("");
  return head + sections;
}

function eventChord(ev: KeyboardEvent): string | null {
  if (["Control", "Meta", "Alt", "Shift", "CapsLock"].includes(ev.key)) return null;
  const byCode = /^Key([A-Z])$|^Digit(\d)$/.exec(ev.code);
  const key = byCode ? (byCode[1] ?? byCode[2]!).toLowerCase() : ev.key;
  const mod = shortcuts.control ? ev.ctrlKey : ev.metaKey;
  const ctrl = !shortcuts.control && ev.ctrlKey;
  const parts = [mod && "mod", ctrl && "ctrl", ev.altKey && "alt", ev.shiftKey && "shift"].filter(Boolean) as string[];
  return normalizeChord([...parts, key === "+" ? "" : key].join("+") + (key === "+" ? "+" : ""));
}

function startRecording(id: string, index: number | null): void {
  recording = { id, index };
  shortcuts.enabled = false;
  redrawKeyboard();
  const stop = () => {
    window.removeEventListener("keydown", onKey, true);
    recording = null;
    shortcuts.enabled = true;
  };
  const onKey = async (ev: KeyboardEvent) => {
    ev.preventDefault();
    ev.stopPropagation();
    if (ev.key === "Escape" && !ev.ctrlKey && !ev.metaKey && !ev.altKey && !ev.shiftKey) {
      stop();
      redrawKeyboard();
      return;
    }
    const chord = eventChord(ev);
    if (!chord) return;
    stop();
    let chords = [chord];
    if (index !== null) {
      chords = [...shortcuts.chords(id)];
      chords[index] = chord;
    }
    const refused = await changeKeys(id, chords);
    redrawKeyboard();
    keysErrorToast(refused);
  };
  window.addEventListener("keydown", onKey, true);
}

let keyboardMarkup = "";

function redrawKeyboard(): void {
  const host = document.getElementById("set-keyboard");
  if (!host) return;
  const m = keyboardBlock();
  if (m === keyboardMarkup && host.childElementCount) return;
  keyboardMarkup = m;
  host.innerHTML = m;
  fitArea(host);
}

function wireKeyboard(host: HTMLElement): void {
  host.addEventListener("click", async (ev) => {
    const t = ev.target as Element;
    const change = t.closest<HTMLElement>("[data-key]");
    if (change) {
      const idx = change.dataset.index;
      const id = change.dataset.key!;
      startRecording(id, idx === "all" || idx === undefined || id !== "session.step" ? null : Number(idx));
      return;
    }
    const reset = t.closest<HTMLElement>("[data-reset]");
    if (reset) return keysErrorToast(await resetKey(reset.dataset.reset!));
    if (t.closest("#set-keys-open")) return keysErrorToast(await openKeysFile());
    if (t.closest("#set-keys-reset")) {
      keysErrorToast(await resetAllKeys());
      redrawKeyboard();
    }
  });
}

onKeysChanged(() => redrawKeyboard());

// ------------------------------------------------------------------ the page

let lastMarkup = "";
let drawQueued = false;

function pageMarkup(): string {
  const strip = tabs({ id: "set-index", label: "Settings sections", active: settingsPage.tab, items: SETTINGS_TABS.map((t) => ({ id: t.id, label: t.short ?? t.label, title: t.short ? t.label : undefined })) });
  const panels = SETTINGS_TABS.map(
    (t) => `<div id="set-${t.id}" class="set-panel" role="tabpanel" aria-label="${label(t.label)}"${t.id === settingsPage.tab ? "" : " hidden"}>${tabBody(t.id)}</div>`,
  ).join("");
  return (
    `<div class="view-pad is-settings">` +
    pageHeader({ title: "Settings", crumb: { label: "Ondrel", icon: "settings" }, facts: [{ text: "Stored on this computer." }] }) +
    strip +
    panels +
    `</div>`
  );
}

// Draws the page; unchanged markup is not drawn again, and the Keyboard
// tab's block stays a live element across redraws.
export function drawSettings(): void {
  const sec = document.getElementById("view-settings");
  if (!sec) return;
  const markup = pageMarkup();
  if (markup === lastMarkup && sec.childElementCount) return;
  lastMarkup = markup;
  const keyboard = document.getElementById("set-keyboard");
  if (keyboard) keyboard.remove();
  sec.innerHTML = markup;
  const panel = document.getElementById("set-keyboard")!;
  if (keyboard) {
    keyboard.hidden = settingsPage.tab !== "keyboard";
    panel.replaceWith(keyboard);
  }
  else {
    wireKeyboard(panel);
    redrawKeyboard();
  }
  wireRoving(sec.querySelector<HTMLElement>("#set-index")!, ".ui-tab", (id) => {
    settingsPage.tab = id;
    for (const t of SETTINGS_TABS) document.getElementById(`set-${t.id}`)!.hidden = t.id !== id;
    lastMarkup = pageMarkup();
    sec.scrollTo({ top: 0 });
  });
  wirePage(sec);
  fitArea(sec);
}

// Redraws asked for in the same moment are folded into one, on the next frame.
export function requestSettingsDraw(): void {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(() => {
    drawQueued = false;
    drawSettings();
  });
}

// Prepared once when the page is idle after boot, so that opening is quick.
export function prepareSettings(): void {
  const idle = (window as unknown as { requestIdleCallback?: (f: () => void) => void }).requestIdleCallback;
  const run = () => {
    if (!document.getElementById("set-keyboard")) drawSettings();
  };
  if (idle) idle(run);
  else setTimeout(run, 2000);
}

function wirePage(sec: HTMLElement): void {
  const seg = sec.querySelector<HTMLElement>("#set-theme");
  if (seg)
    wireRoving(seg, ".ui-seg-i", (id) => {
      const choice = normalizeChoice(id);
      applyTheme(choice);
      const sub = sec.querySelector("#set-theme-row .ui-setrow-s");
      if (sub) sub.textContent = THEME_CHOICES.find((c) => c.id === choice)!.description;
      lastMarkup = pageMarkup();
    });
  const fold = sec.querySelector<HTMLDetailsElement>("#set-term-card");
  fold?.addEventListener("toggle", () => {
    settingsPage.terminalOpen = fold.open;
    lastMarkup = pageMarkup();
  });
}

function onSettingsChange(ev: Event): void {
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
  } else return;
  persist();
  lastMarkup = pageMarkup();
}

function onSettingsClick(ev: MouseEvent): void {
  const t = ev.target as Element;
  const s = ws.state;
  const sw = t.closest<HTMLElement>(".ui-switch");
  if (sw?.id === "set-copy-select") {
    s.copyOnSelect = !s.copyOnSelect;
    sw.classList.toggle("is-on", s.copyOnSelect);
    sw.setAttribute("aria-checked", String(s.copyOnSelect));
    applyTerminalLook();
    persist();
  } else if (sw?.id === "set-notify") {
    const on = sw.getAttribute("aria-checked") !== "true";
    noticeState.on = on;
    if (on) {
      noticeState.ask = "accepted";
      if (typeof Notification !== "undefined" && Notification.permission !== "granted") void Notification.requestPermission().catch(() => "default");
    }
    noticeState.save();
    sw.classList.toggle("is-on", on);
    sw.setAttribute("aria-checked", String(on));
  } else if (t.closest("#set-term-colors")) {
    s.termColors = null;
    applyTerminalLook();
    persist();
    drawSettings();
    return;
  } else return;
  lastMarkup = pageMarkup();
}

// Opening the section asks for the Connection row's figures (at most every 10 s).
export function refreshConnection(): void {
  refreshChannel(requestSettingsDraw);
}

export function installSettings(): void {
  const sec = document.getElementById("view-settings")!;
  sec.addEventListener("ui-change", onSettingsChange);
  sec.addEventListener("click", onSettingsClick);
  document.documentElement.style.setProperty("--ts", "1");
}

export function defaultFamily(): string {
  return DEFAULT_FAMILY[platform.os];
}

