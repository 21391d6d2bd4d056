// The update controller: when to check, what to tell the person, the
// pending downloaded version, the install on Restart, and the outcome the
// new (or restored) version reports once it has opened. Plain logic over
// injected operations, so it runs anywhere.
import { errorCode } from "../../core/errors";
import type { UpdateFound, UpdateReport } from "./commands";

export const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;
export const FIRST_CHECK_MS = 15_000;

export const MANAGED_UNREADABLE = "Ondrel does not update itself right now: it could not read this device's managed configuration.";
export const RESTART_TIP = "Sessions and terminals keep running; the restart brings everything back";

export interface UpdateDeps {
  check(): Promise<UpdateFound | null>;
  download(): Promise<unknown>;
  install(): Promise<unknown>;
  restart(): Promise<void>;
  keep(to: string): Promise<boolean>;
  confirm(): Promise<UpdateReport | null>;
  skipped(): Promise<string | null>;
  managed(): Promise<{ held?: string | null }>;
  logbook(kind: string, summary: string): Promise<unknown>;
  tell(text: string, error?: boolean): void;
  warn(...what: unknown[]): void;
  now(): number;
  changed(): void;
  // True when nothing unsaved holds the restart.
  released(reason: string): boolean | Promise<boolean>;
  saveState(): void | Promise<void>;
}

function sentenceOf(e: unknown): string {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  return text.trim();
}

// "Label." followed by the error's own sentence.
function failed(labelText: string, e: unknown): string {
  const s = sentenceOf(e);
  return s ? `${labelText}. ${s}` : `${labelText}.`;
}

export function reportToast(r: UpdateReport): { text: string; kind: string; summary: string } {
  if (r.kind === "updated")
    return {
      text: `Updated to Ondrel Code ${r.to}. Your sessions and terminals kept running.`,
      kind: "app.updated",
      summary: `${r.from} to ${r.to}`,
    };
  return {
    text: `Ondrel Code went back to ${r.from} because ${r.to} ${r.why}. Your sessions kept running, and ${r.to} is not offered again.`,
    kind: "app.rolled_back",
    summary: `${r.to} back to ${r.from}: ${r.why}`,
  };
}

export function createUpdateController(deps: UpdateDeps) {
  const state = {
    pending: null as string | null,
    checking: false,
    lastCheck: null as number | null,
    held: null as string | null,
    installing: false,
  };

  async function heldText(): Promise<string | null> {
    try {
      const m = await deps.managed();
      state.held = typeof m?.held === "string" && m.held ? m.held : null;
    } catch {
      state.held = MANAGED_UNREADABLE;
    }
    return state.held;
  }

  async function check(told: boolean): Promise<void> {
    const say = (text: string, error = false) => {
      if (told) deps.tell(text, error);
    };
    if (state.pending) return say(`Ondrel Code ${state.pending} is ready. Click Restart.`);
    if (state.checking) return say("Already checking for updates…");
    state.checking = true;
    try {
      const held = await heldText();
      if (held) {
        deps.changed();
        return say(held);
      }
      state.lastCheck = deps.now();
      say("Checking for updates…");
      const found = await deps.check();
      if (!found) return say("Ondrel Code is up to date.");
      const v = found.version;
      const skip = await deps.skipped().catch(() => null);
      if (skip === v) return say(`Ondrel Code ${v} did not start here before, so it is not offered again. A newer version will be.`);
      say(`Downloading Ondrel Code ${v}…`);
      await deps.download();
      state.pending = v;
      deps.changed();
    } catch (e) {
      if (!told) deps.warn("update check", e);
      else if (errorCode(e) === "unsupported")
        say("No updates are published for this system yet. New versions come from the download page.", true);
      else say(failed("Update check failed", e), true);
    } finally {
      state.checking = false;
    }
  }

  // After focus or coming online: only when six hours have passed since a
  // check began (before the first one, the periodic job's start comes first).
  function checkIfDue(): Promise<void> {
    if (state.lastCheck === null || deps.now() - state.lastCheck < CHECK_EVERY_MS) return Promise.resolve();
    return check(false);
  }

  async function install(): Promise<void> {
    const v = state.pending;
    if (!v) return;
    const held = await heldText();
    if (held) {
      state.installing = false;
      deps.tell(held);
      deps.changed();
      return;
    }
    try {
      await deps.keep(v);
    } catch (e) {
      // Without a kept copy the install still goes on, unguarded.
      deps.warn("update keep", e);
    }
    try {
      await deps.install();
      await deps.restart();
    } catch (e) {
      state.installing = false;
      deps.tell(failed("Update failed", e), true);
      deps.changed();
    }
  }

  async function restartClicked(): Promise<void> {
    if (!state.pending || state.installing) return;
    if (!(await deps.released("restart"))) return;
    state.installing = true;
    deps.changed();
    await deps.saveState();
    await install();
  }

  async function confirm(): Promise<void> {
    const report = await deps.confirm().catch(() => null);
    if (!report) return;
    const t = reportToast(report);
    deps.tell(t.text);
    await Promise.resolve(deps.logbook(t.kind, t.summary)).catch((e: unknown) => deps.warn("logbook", e));
  }

  // The Settings line reads the held state afresh each time it is drawn;
  // a change draws it again.
  let readingHeld = false;
  function readHeld(changed: () => void): void {
    if (readingHeld) return;
    readingHeld = true;
    const before = state.held;
    void heldText().then(() => {
      readingHeld = false;
      if (state.held !== before) changed();
    });
  }

  function settingsLine(): string {
    if (state.held) return state.held;
    if (state.pending) return `Ondrel Code ${state.pending} is downloaded. Restart from the sidebar; sessions and terminals keep running.`;
    return "Updates download in the background and install on restart. If a new version does not start, Ondrel Code goes back to this one by itself.";
  }

  return { state, check, checkIfDue, install, restartClicked, confirm, settingsLine, readHeld };
}

export type UpdateController = ReturnType<typeof createUpdateController>;
