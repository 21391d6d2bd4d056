// A watcher on a fake clock with a scripted poll, and request records.
import type { Mr, PollAnswer, PollDone } from "../../../src/features/pipelines/commands";
import { createWatcher, type WatchedSession } from "../../../src/features/pipelines/watcher";

export function mr(n: number, status: string | null, id = "100"): Mr {
  return {
    number: n,
    ref: `!${n}`,
    title: "T",
    url: "",
    branch: "b",
    labels: [],
    draft: false,
    conflicts: false,
    sha: "a".repeat(40),
    pipeline: status ? { id, status, sha: "a".repeat(40) } : null,
    squash: false,
    target: "main",
  };
}

export function world(answers: PollAnswer[], sessions: WatchedSession[] = []) {
  let now = 0;
  const polls: string[] = [];
  const sent: Array<[string, string]> = [];
  const told: string[] = [];
  const logs: Array<[string, string]> = [];
  const saved: unknown[] = [];
  const timers: Array<{ at: number; every?: number; fn: () => void }> = [];
  let release: (() => void) | null = null;
  let hold = false;
  const w = createWatcher({
    projects: () => [{ root: "/p", name: "p", cwd: "/p", host: null, auto: true }],
    poll: async (cwd) => {
      polls.push(cwd);
      if (hold) await new Promise<void>((r) => (release = r));
      return answers.shift() ?? { ok: false, reason: "gone" };
    },
    sessions: () => sessions,
    send: async (key, text) => void sent.push([key, text]),
    log: (kind, f) => void logs.push([kind, f.summary]),
    tell: (text) => void told.push(text),
    saveDelivery: (st) => void saved.push(st),
    now: () => now,
    every: (ms, fn) => void timers.push({ at: now + ms, every: ms, fn }),
    after: (ms, fn) => void timers.push({ at: now + ms, fn }),
  });
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      const next = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!next) break;
      now = next.at;
      if (next.every) next.at += next.every;
      else timers.splice(timers.indexOf(next), 1);
      next.fn();
      await new Promise((r) => setTimeout(r, 0));
    }
    now = end;
  };
  return {
    w,
    polls,
    sent,
    told,
    logs,
    saved,
    advance,
    at: (t: number) => (now = t),
    setHold: (h: boolean) => (hold = h),
    release: () => release?.(),
  };
}

export const ok = (mrs: Mr[], extra: Partial<PollDone> = {}): PollDone => ({
  ok: true,
  forge: "gitlab",
  sign: "!",
  repo: "g/p",
  mrs,
  listed: mrs.length,
  complete: true,
  merged: [],
  refused: [],
  size_refused: [],
  updated: [],
  update_conflicts: [],
  update_failed: [],
  ...extra,
});
