// The team stop controller: one per page. It merges the cloud's stop (the
// status record and the live reads), and this computer's freeze.json into
// one view, holds running agent sessions while a stop lasts, gates agent
// starts, and runs the person's stop and release flows.
import type { Clock } from "../../core/schedule";
import type { CloudAnswer, LiveAnswer, LocalAnswer } from "./commands";
import {
  CLOUD_RETRY_MS,
  FRESH_BEFORE_START_MS,
  REFRESH_STOPPED_MS,
  REMINDER_MS,
  START_WAIT_MS,
  bannerTitle,
  cloudView,
  failedHosts,
  heldText,
  knownOf,
  livePeriod,
  mayRelease,
  mayStop,
  membership,
  mergeView,
  readKnown,
  reminderText,
  sameAccount,
  sessionsSuffix,
  startRefusal,
  stopPage,
  validTime,
  viewKey,
  type CloudView,
  type Known,
  type Live,
  type Membership,
  type Stop,
  type TeamStopView,
} from "./logic";

export const KNOWN_KEY = "ondrel.teamStop.known";
export const REMINDED_KEY = "ondrel.teamStop.remindedAt";

export interface TeamStopCalls {
  local(): Promise<LocalAnswer>;
  freeze(reason: string, hosts: string[]): Promise<LocalAnswer>;
  thaw(hosts: string[]): Promise<LocalAnswer>;
  live(): Promise<LiveAnswer>;
  cloud(reason: string, web: string | null): Promise<CloudAnswer>;
  release(slug: string, web: string | null, note: string | null): Promise<CloudAnswer>;
}

export interface Storage {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export interface TeamStopDeps {
  calls: TeamStopCalls;
  cloud: () => unknown;
  refreshCloud: () => Promise<unknown>;
  // The first read of the status, shared with a read under way.
  readCloud?: () => Promise<unknown>;
  stopSessions: () => Promise<number>;
  // The hosts a stop or release reaches, asked afresh for each.
  hosts: () => string[] | Promise<string[]>;
  cloudWeb: () => string | null;
  open: (url: string) => void;
  say: (text: string, error?: boolean) => void;
  changed: () => void;
  storage: Storage;
  clock: Clock;
}

export type Dialog = "none" | "stop" | "release";

export class TeamStopController {
  local: { since?: string; reason?: string } | null = null;
  lastCloudStop: Stop | null = null;
  lastCloudAt = 0;
  live: Live | null = null;
  liveAt = 0;
  liveFailures = 0;
  stoppedGeneration: number | null = null;
  clearedGeneration = -1;
  pendingReason: string | null = null;
  stepUp = false;
  held = false;
  busy = false;
  dialog: Dialog = "none";
  private known: Known | null;
  private lastHeard: number | null = null;
  // Counts the ended retry loops: a call of an ended one is not followed up.
  private retryRun = 0;
  private liveRead: Promise<void> | null = null;
  private liveTimer: unknown = null;
  private retryTimer: unknown = null;
  private retrying = false;
  private refreshTimer: unknown = null;
  private lastKey = "";

  constructor(private readonly d: TeamStopDeps) {
    this.known = readKnown(safe(() => d.storage.get(KNOWN_KEY)) ?? null);
  }

  async start(): Promise<void> {
    await this.readLocal();
    this.recompute();
  }

  async readLocal(): Promise<void> {
    try {
      this.takeLocal(await this.d.calls.local());
    } catch {
      this.local = null;
    }
  }

  // ---- reading

  cloudNow(): CloudView {
    const status = this.d.cloud();
    const view = cloudView(status);
    // Without the companion tool a computer counts as its own, unless it is
    // remembered as a team's: then the team stop's state is not known.
    if (this.known?.connected && (status as { code?: unknown } | null)?.code === "not_installed") {
      view.read = false;
      view.connected = false;
      view.released = undefined;
    }
    if (view.read && view.connected && this.known?.connected && !sameAccount(view, this.known)) this.forgetAccount();
    if (view.read && view.connected && view.role === undefined && this.known?.connected && sameAccount(view, this.known)) {
      view.role = this.known.role;
      view.slug ??= this.known.slug;
      view.team ??= this.known.team;
      view.mayStop ??= this.known.mayStop;
      view.mayRelease ??= this.known.mayRelease;
      view.companyAdmin ||= this.known.companyAdmin;
    }
    if (view.read) {
      const k = knownOf(view);
      const raw = JSON.stringify(k);
      if (safe(() => this.d.storage.get(KNOWN_KEY)) !== raw) safe(() => this.d.storage.set(KNOWN_KEY, raw));
      this.known = k;
      return view;
    }
    if (this.known) {
      return {
        ...view,
        ...this.known,
        read: false,
        released: undefined,
        stop: null,
        stopKnown: true,
        stopWaiting: false,
        offered: view.offered,
      };
    }
    return view;
  }

  private forgetAccount(): void {
    this.known = null;
    this.live = null;
    this.liveAt = 0;
    this.lastCloudStop = null;
    this.stoppedGeneration = null;
    this.clearedGeneration = -1;
    this.endRetry();
    this.stepUp = false;
  }

  member(view = this.cloudNow()): Membership {
    return membership(view, this.known);
  }

  view(): TeamStopView {
    const view = this.cloudNow();
    return mergeView({
      view,
      member: this.member(view),
      local: this.local,
      lastCloudStop: this.lastCloudStop,
      live: this.live,
      liveAt: this.liveAt,
      clearedGeneration: this.clearedGeneration,
      pendingReason: this.pendingReason,
      lastHeard: this.lastHeard,
      now: this.d.clock.now(),
    });
  }

  blocked(): boolean {
    const v = this.view();
    return v.state === "stopped" || (v.state === "unknown" && this.member() !== "personal");
  }

  mayStop(): boolean {
    const view = this.cloudNow();
    return mayStop(this.member(view), view, this.known);
  }

  mayRelease(): boolean {
    const view = this.cloudNow();
    return mayRelease(this.view(), this.member(view), view, this.known);
  }

  slug(): string | undefined {
    return this.cloudNow().slug;
  }

  team(): string | undefined {
    return this.cloudNow().team;
  }

  page(): string | null {
    return stopPage(this.d.cloudWeb(), this.slug());
  }

  title(): string {
    return bannerTitle(this.view(), this.member());
  }

  // ---- live polling

  private pollingWanted(): boolean {
    const view = this.cloudNow();
    return this.member(view) === "team" && view.offered;
  }

  private highestGeneration(): number {
    const view = cloudView(this.d.cloud());
    const gens = [
      view.read && view.stopKnown ? view.stop?.generation : undefined,
      this.lastCloudStop?.generation,
      this.live && !this.live.running ? this.live.stop.generation : undefined,
      this.stoppedGeneration ?? undefined,
    ].filter((g): g is number => g !== undefined);
    return gens.length ? Math.max(...gens) : -1;
  }

  readLive(): Promise<void> {
    if (this.liveRead) return this.liveRead;
    const noted = this.highestGeneration();
    this.liveRead = (async () => {
      let answer: LiveAnswer | null = null;
      try {
        answer = await this.d.calls.live();
      } catch {
        answer = null;
      }
      this.liveRead = null;
      if (!this.pollingWanted()) {
        this.stopPolling();
        this.live = null;
        this.recompute();
        return;
      }
      const now = this.d.clock.now();
      if (answer && typeof answer.stopped === "boolean") {
        this.liveAt = now;
        this.liveFailures = 0;
        this.lastHeard = now;
        this.lastCloudAt = now;
        if (!answer.stopped) {
          this.live = { running: true };
          this.clearedGeneration = Math.max(this.clearedGeneration, noted);
          if (this.lastCloudStop && (this.lastCloudStop.generation ?? -1) <= this.clearedGeneration) this.lastCloudStop = null;
        } else {
          const stop: Stop = {
            since: answer.since ?? undefined,
            by: answer.by ?? undefined,
            reason: answer.reason ?? undefined,
            generation: typeof answer.generation === "number" ? answer.generation : undefined,
          };
          this.live = { running: false, stop };
          this.lastCloudStop = stop;
          if (stop.generation !== undefined) this.stoppedGeneration = stop.generation;
        }
      } else {
        this.liveFailures++;
        if (this.view().checking) this.live = null;
      }
      this.recompute();
      this.scheduleLive();
    })();
    return this.liveRead;
  }

  private scheduleLive(): void {
    if (this.liveTimer !== null) this.d.clock.clearTimer(this.liveTimer);
    this.liveTimer = this.d.clock.setTimer(() => {
      this.liveTimer = null;
      void this.readLive();
    }, livePeriod(this.liveFailures));
  }

  private startPolling(): void {
    if (this.pollingWanted() && this.liveTimer === null && !this.liveRead) void this.readLive();
  }

  private stopPolling(): void {
    if (this.liveTimer !== null) this.d.clock.clearTimer(this.liveTimer);
    this.liveTimer = null;
  }

  // ---- the cloud status changed

  cloudChanged(): void {
    this.startPolling();
    const view = this.cloudNow();
    if (view.read && view.stopKnown) {
      if (view.stop?.generation !== undefined) this.stoppedGeneration = view.stop.generation;
      if (!view.stop && view.released !== undefined) {
        const liveGen = this.live && !this.live.running ? this.live.stop.generation : undefined;
        if (liveGen !== undefined && view.released > liveGen) this.live = null;
        if (this.stoppedGeneration !== null && view.released > this.stoppedGeneration) {
          this.stoppedGeneration = null;
          if (this.pendingReason === null && this.local)
            void this.thaw()
              .catch((e: unknown) => this.d.say(`Could not release the stop. ${errorText(e)}`, true))
              .then(() => this.readLocal())
              .then(() => this.recompute());
        }
      }
      this.lastCloudStop = view.stop;
      this.lastCloudAt = this.d.clock.now();
      this.lastHeard = this.lastCloudAt;
      if (view.stop) {
        this.stepUp = false;
        this.endRetry();
      }
    }
    this.recompute();
  }

  // ---- recompute

  recompute(): void {
    const v = this.view();
    const member = this.member();
    this.remind(v, member);
    if (v.state !== "stopped") {
      this.held = false;
    } else if (!this.busy && !this.held) {
      this.held = true;
      const title = bannerTitle(v, member);
      void this.d.stopSessions().then(
        (n) => {
          if (n > 0) this.d.say(heldText(title, n));
        },
        () => undefined,
      );
    }
    if (v.state === "stopped") {
      if (this.refreshTimer === null) this.scheduleRefresh();
    } else if (this.refreshTimer !== null) {
      this.d.clock.clearTimer(this.refreshTimer);
      this.refreshTimer = null;
    }
    const key = viewKey(v) + `|${this.stepUp}|${this.busy}|${this.dialog}|${member}`;
    if (key !== this.lastKey) {
      this.lastKey = key;
      this.d.changed();
    }
  }

  private scheduleRefresh(): void {
    this.refreshTimer = this.d.clock.setTimer(() => {
      this.refreshTimer = null;
      void this.d
        .refreshCloud()
        .catch(() => undefined)
        .then(() => this.recompute());
    }, REFRESH_STOPPED_MS);
  }

  private remind(v: TeamStopView, member: Membership): void {
    if (v.state === "running") {
      safe(() => this.d.storage.remove(REMINDED_KEY));
      return;
    }
    if (v.state !== "stopped") return;
    const now = this.d.clock.now();
    const stored = Number(safe(() => this.d.storage.get(REMINDED_KEY)) ?? "NaN");
    const at = Number.isFinite(stored) ? stored : (validTime(v.since)?.getTime() ?? NaN);
    if (!Number.isFinite(at)) {
      safe(() => this.d.storage.set(REMINDED_KEY, String(now)));
      return;
    }
    if (now - at >= REMINDER_MS) {
      safe(() => this.d.storage.set(REMINDED_KEY, String(now)));
      this.d.say(reminderText(v, member));
    }
  }

  // ---- flows

  private async uniqueHosts(): Promise<string[]> {
    try {
      return [...new Set(await this.d.hosts())];
    } catch {
      return [];
    }
  }

  private takeLocal(a: LocalAnswer | null | undefined): void {
    const f = a?.frozen;
    this.local = f && typeof f === "object" ? { since: f.since || undefined, reason: f.reason || undefined } : null;
  }

  async stopNow(reason: string): Promise<void> {
    const member = this.member();
    if (member === "unknown" || this.busy) return;
    if (!this.mayStop()) {
      this.dialog = "none";
      this.d.say("Not stopped: the cloud no longer lets you stop the team from here.", true);
      this.recompute();
      return;
    }
    this.busy = true;
    this.d.changed();
    let n = 0;
    try {
      n = await this.d.stopSessions();
    } catch {
      n = 0;
    }
    try {
      const a = await this.d.calls.freeze(reason, await this.uniqueHosts());
      this.takeLocal(a);
      const failed = failedHosts(a?.hosts);
      if (failed.length) this.d.say(`Host not stopped (not reached): ${failed.join(", ")}.`, true);
    } catch (e) {
      this.d.say(`Could not write the stop on this computer. ${errorText(e)}`, true);
    }
    const suffix = sessionsSuffix(n);
    if (member === "team") {
      let a: CloudAnswer;
      try {
        a = await this.d.calls.cloud(reason, this.d.cloudWeb());
      } catch (e) {
        a = { cloud: "unreachable", why: errorText(e) };
      }
      if (a.cloud === "confirmed") {
        if (typeof a.generation === "number") this.stoppedGeneration = a.generation;
        this.d.say(`Stopped. Cloud: confirmed.${suffix}`);
      } else if (a.cloud === "step-up" && typeof a.url === "string") {
        this.d.open(a.url);
        this.stepUp = true;
        this.d.say(`Stopped on this computer. Cloud: needs confirmation in the browser.${suffix}`);
      } else if (a.cloud === "refused") {
        const page = this.page();
        if (a.browser === true && page) this.d.open(page);
        this.d.say(`Stopped on this computer. Cloud refused: ${a.why || "the cloud did not take the stop."}${suffix}`, true);
      } else {
        const page = this.page();
        if (page && this.pendingReason === null) this.d.open(page);
        this.pendingReason = reason;
        if (!this.retrying) this.scheduleRetry();
        this.d.say(`Stopped. Cloud: not reachable (local stop only).${suffix}`, true);
      }
      await this.d.refreshCloud().catch(() => undefined);
    } else {
      this.d.say(`Stopped on this computer.${suffix}`);
    }
    this.busy = false;
    if (this.view().state === "stopped") this.held = true;
    this.dialog = "none";
    this.recompute();
  }

  private scheduleRetry(): void {
    this.retrying = true;
    if (this.retryTimer !== null) this.d.clock.clearTimer(this.retryTimer);
    this.retryTimer = this.d.clock.setTimer(() => void this.retryOnce(), CLOUD_RETRY_MS);
  }

  private async retryOnce(): Promise<void> {
    this.retryTimer = null;
    const run = this.retryRun;
    const reason = this.pendingReason;
    if (reason === null) {
      this.retrying = false;
      return;
    }
    let a: CloudAnswer;
    try {
      a = await this.d.calls.cloud(reason, this.d.cloudWeb());
    } catch (e) {
      a = { cloud: "unreachable", why: errorText(e) };
    }
    // Also an answer that comes back after its loop ended counts: a step-up
    // still opens its page, and one for the reason pending now ends the
    // retry that waits for it.
    if (a.cloud === "step-up" && typeof a.url === "string") this.d.open(a.url);
    if (a.cloud !== "unreachable" && this.pendingReason === reason) {
      if (a.cloud === "step-up") this.stepUp = true;
      if (a.cloud === "refused") this.d.say(`Cloud refused the stop: ${a.why || "the cloud did not take the stop."}`, true);
      this.endRetry();
      await this.d.refreshCloud().catch(() => undefined);
      this.recompute();
      return;
    }
    // A loop started since keeps its own timer.
    if (run !== this.retryRun) return;
    if (this.pendingReason !== null) this.scheduleRetry();
    else this.retrying = false;
  }

  endRetry(): void {
    this.retryRun++;
    this.pendingReason = null;
    this.retrying = false;
    if (this.retryTimer !== null) this.d.clock.clearTimer(this.retryTimer);
    this.retryTimer = null;
  }

  cancelRetry(): void {
    this.endRetry();
    this.recompute();
  }

  private async thaw(): Promise<void> {
    const a = await this.d.calls.thaw(await this.uniqueHosts());
    this.takeLocal(a);
    const failed = failedHosts(a?.hosts);
    if (failed.length) this.d.say(`Host still stopped (not reached): ${failed.join(", ")}.`, true);
  }

  async releaseNow(slug: string, note: string): Promise<void> {
    if (this.busy || !this.mayRelease()) return;
    const member = this.member();
    this.busy = true;
    this.d.changed();
    try {
      if (member === "team") {
        const a = await this.d.calls.release(slug, this.d.cloudWeb(), note || null);
        const v = this.view();
        const status = cloudView(this.d.cloud());
        if (a.cloud === "step-up") {
          this.d.open(a.url);
          this.d.say("Finish the release in the browser.");
        } else if (a.cloud === "confirmed") {
          this.endRetry();
          await this.thaw();
          this.stepUp = false;
          this.clearedGeneration = Math.max(this.clearedGeneration, this.highestGeneration());
          this.lastCloudStop = null;
          this.stoppedGeneration = null;
          this.live = { running: true };
          this.liveAt = this.d.clock.now();
          this.d.say("Released. Agents run again.");
        } else if (
          a.cloud === "refused" &&
          v.source === "local" &&
          this.pendingReason === null &&
          status.read &&
          !status.stop &&
          status.released !== undefined &&
          (this.stoppedGeneration === null || status.released > this.stoppedGeneration)
        ) {
          await this.thaw();
          this.stepUp = false;
          this.d.say("The cloud has no stop for the team: released on this computer.");
        } else {
          this.d.say(`Could not release: ${a.why || "the cloud did not answer."}`, true);
          const page = this.page();
          if ((a.cloud === "unreachable" || a.browser === true) && page) this.d.open(page);
        }
        await this.d.refreshCloud().catch(() => undefined);
      } else {
        this.endRetry();
        await this.thaw();
        this.stepUp = false;
        this.d.say("Released on this computer.");
      }
    } catch (e) {
      this.d.say(`Could not release the stop. ${errorText(e)}`, true);
    }
    this.busy = false;
    this.dialog = "none";
    this.recompute();
  }

  // ---- the start gate

  async beforeStart(): Promise<string | null> {
    // One wait in all, however many reads it covers.
    const end = this.d.clock.now() + START_WAIT_MS;
    const until = (p: Promise<unknown>) =>
      Promise.race([p.catch(() => undefined), new Promise<void>((r) => this.d.clock.setTimer(r, Math.max(0, end - this.d.clock.now())))]);
    // A start made while the window still reads the status the first time
    // (the Orchestrator's at start-up) waits for that read before judging.
    if (this.d.cloud() == null && this.d.readCloud) {
      await until(this.d.readCloud());
      this.cloudChanged();
    }
    if (this.pollingWanted()) {
      this.startPolling();
      if (this.d.clock.now() - this.liveAt > FRESH_BEFORE_START_MS && this.d.clock.now() < end)
        await until(this.liveRead ?? this.readLive());
    }
    return this.blocked() ? startRefusal(this.view()) : null;
  }
}

function safe<T>(fn: () => T): T | undefined {
  try {
    return fn();
  } catch {
    return undefined;
  }
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
