// The interface's state that survives a restart (the workspace document),
// the shortcut table as this computer has it, the refresh scheduler and the
// live-change channel, and the platform facts the views share.
import * as commands from "../core/commands";
import { rawErrorText } from "../core/errors";
import { liveChannel, refreshScheduler } from "../core/refresh";
import type { Clock } from "../core/schedule";
import {
  defaultState,
  migrateWorkspace,
  restoreWorkspace,
  snapshotWorkspace,
  workspaceSaver,
  type WorkspaceState,
} from "../core/workspace";
import { Shortcuts, guessControlPlatform } from "./shortcuts";

const wallClock: Clock = {
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// ------------------------------------------------------------------ platform

export type Os = "linux" | "macos" | "windows";

function guessOs(): Os {
  const p = navigator.platform || navigator.userAgent;
  if (/win/i.test(p)) return "windows";
  if (/linux/i.test(p)) return "linux";
  return "macos";
}

export const platform = {
  os: guessOs(),
  fileManager: "Files",
  shells: [] as unknown[],
  computerName: null as string | null,
  // The host names the computer also answers to (fully qualified and so on).
  computerHosts: [] as string[],
};
document.documentElement.dataset.platform = platform.os;

export const shortcuts = new Shortcuts(guessControlPlatform(navigator.platform || navigator.userAgent));

let platformAsked: Promise<void> | null = null;

// Asked once and shared; a failure keeps the guess.
export function platformInfo(): Promise<void> {
  platformAsked ??= commands.platformInfo().then(
    (p) => {
      if (p?.os === "linux" || p?.os === "macos" || p?.os === "windows") platform.os = p.os;
      if (typeof p?.fileManager === "string" && p.fileManager) platform.fileManager = p.fileManager;
      if (Array.isArray(p?.shells)) platform.shells = p.shells;
      document.documentElement.dataset.platform = platform.os;
      shortcuts.control = platform.os !== "macos";
    },
    () => undefined,
  );
  return platformAsked;
}

let nameAsked = false;

// Asked the first time it is shown; `redraw` draws the views that show it.
export function computerName(redraw: () => void): string | null {
  if (!nameAsked) {
    nameAsked = true;
    commands.computerName().then(
      (n) => {
        if (n.name) {
          platform.computerName = n.name;
          platform.computerHosts = n.hosts;
          redraw();
        }
      },
      () => undefined,
    );
  }
  return platform.computerName;
}

// ------------------------------------------------------------------ refreshes

export const scheduler = refreshScheduler(wallClock);
export const live = liveChannel(wallClock);

// ------------------------------------------------------------------ workspace

export const ws: { state: WorkspaceState; home: string; shellDir: string; loaded: boolean; saveAtBoot: boolean } = {
  state: defaultState(guessOs()),
  home: "",
  shellDir: "",
  loaded: false,
  saveAtBoot: false,
};

const saver = workspaceSaver({
  backend: { save: (json) => commands.saveWorkspace(json), load: () => commands.loadWorkspace() },
  clock: wallClock,
  snapshot: () => snapshotWorkspace(ws.state),
  migrate: (doc) => migrateWorkspace(doc, ws.home),
  // The next change saves again.
  onFailure: (e) => console.warn("save", rawErrorText(e)),
});

const listeners: Array<() => void> = [];

// Every change the document holds ends here.
export function persist(): void {
  for (const l of listeners) l();
  saver.persist();
}

// As persist(), written at once: the link to an agent's own conversation,
// which nothing could find again were it lost.
export function persistNow(): void {
  persist();
  saver.saveNow();
}

export function onPersist(l: () => void): void {
  listeners.push(l);
}

// The stored document, restored key by key; a missing or broken document
// gives a first run.
export async function loadWorkspace(installed?: (family: string) => boolean): Promise<WorkspaceState> {
  const r = await saver.load();
  ws.loaded = !!r;
  ws.saveAtBoot = !!r?.migrated;
  ws.state = restoreWorkspace(r?.doc ?? null, { now: Date.now(), os: platform.os, shellDir: ws.shellDir, installed });
  return ws.state;
}
