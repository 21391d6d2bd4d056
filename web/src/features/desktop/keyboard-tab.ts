// The Keyboard tab of Settings: every shortcut with the person's own keys,
// recorded by pressing them, and the buttons for keys.json.
import "./keyboard-tab.css";

import { KEYS, SECTIONS, changeable, normalizeChord, type KeyEntry } from "../../app/shortcuts";
import { registerSettingsTab } from "../../app/registry";
import { shortcuts } from "../../app/state";
import { label } from "../../core/escape";
import { button, card } from "../../ui/components";
import { fitArea } from "../../ui/fit";
import { notice } from "../../ui/notices";
import { changeKeys, keyStore, keysErrorToast, onKeysChanged, openKeysFile, resetAllKeys, resetKey } from "./keys-store";

let recording: { id: string; index: number | null } | null = null;

function keyRow(e: KeyEntry): string {
  const can = changeable(e);
  const own = !shortcuts.isDefault(e.id);
  const chords = shortcuts.chords(e.id);
  let keysMarkup: string;
  if (recording?.id === e.id)
    keysMarkup = `<span class="set-rec" role="status">Press the new keys… <span class="muted">Esc cancels</span></span>`;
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
    `<span class="set-key-w">${label(shortcuts.describe(e.id))}</span>` +
    `<span class="set-key-k">${keysMarkup}</span><span class="set-key-a">${acts}</span></div>`
  );
}

function keyboardBlock(): string {
  const problems: string[] = [];
  if (keyStore.readError) problems.push(`keys.json could not be read. ${keyStore.readError}`);
  if (keyStore.content.broken)
    problems.push(`keys.json has an error: ${keyStore.content.broken} None of your own keys apply until it is fixed.`);
  problems.push(...keyStore.content.messages, ...keyStore.content.conflicts);
  const head =
    `<div class="set-keys-head"><p class="muted">Every shortcut of the app. Click a key to give it your own; your keys are kept in keys.json.</p>` +
    `<div class="set-keys-acts">${button({ id: "set-keys-open", label: "Open keys.json", size: "sm", icon: "folderOpen" })}${button({ id: "set-keys-reset", label: "Reset all keys", size: "sm", variant: "quiet", icon: "reset" })}</div></div>` +
    (problems.length
      ? notice({
          tone: "warn",
          title:
            problems.length === 1 && keyStore.content.messages.length === 1
              ? "One entry of keys.json was skipped."
              : "keys.json needs a look.",
          body: problems.join(" "),
        })
      : "");
  const sections = SECTIONS.map((sec) =>
    card({
      title: sec,
      body: KEYS.filter((k) => k.sec === sec)
        .map(keyRow)
        .join(""),
    }),
  ).join("");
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

// The tab's panel is one live element across redraws of the page, so its
// listeners and a key being recorded are not lost.
export function installKeyboardTab(): void {
  registerSettingsTab({
    id: "keyboard",
    mount: (panel) => {
      wireKeyboard(panel);
      redrawKeyboard();
    },
  });
  onKeysChanged(() => redrawKeyboard());
}
