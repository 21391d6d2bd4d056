// The hosts sessions may run on: the registry's list, each host's last
// probe, and the file-service link of the hosts that open sessions use and
// of the host new sessions run on.
import { requestRender } from "../../app/frame";
import { ws } from "../../app/state";
import { rawErrorText } from "../../core/errors";
import { hasBridge } from "../../core/ipc";
import * as commands from "./commands";
import {
  hostEntries,
  hostName,
  hostRefusal,
  polledHosts,
  type HostEntry,
  type HostLink,
  type HostProject,
  type ProbeAnswer,
} from "./logic";
import { records } from "./records";

// The registry's hosts, read when the composer is entered, and the host
// new sessions run on ("" for this computer).
export let hosts: HostEntry[] = [];
export let defaultHost = "";

export function loadHosts(): Promise<void> {
  if (!hasBridge()) return Promise.resolve();
  return commands.remoteHosts().then(
    (a) => {
      hosts = hostEntries(a?.registry);
      const def = a?.registry?.default ?? "";
      defaultHost = hosts.some((h) => h.alias === def) ? def : "";
    },
    () => undefined,
  );
}

export const hostLabelOf = (alias: string) => hostName(hosts, alias);

export function hostProjects(): HostProject[] {
  return ws.state.projects
    .filter((p) => typeof p.root === "string")
    .map((p) => ({
      root: p.root as string,
      runsOn: typeof p.runsOn === "string" ? p.runsOn : undefined,
      remoteRoot: typeof p.remoteRoot === "string" ? p.remoteRoot : undefined,
    }));
}

// The last probe of each host, and the probes running (one per host).
export const probes = new Map<string, ProbeAnswer>();
// A forced probe asked while an unforced one runs is made all the same; the
// unforced one then answers only its own caller.
type Probing = { asked: Promise<ProbeAnswer>; force: boolean; superseded: boolean };
const probing = new Map<string, Probing>();
// Told when a probe starts and when it answers (the composer shows that
// host's agents, the Remote computers card its badges).
const probedListeners = new Set<(alias: string) => void>();
export function onHostProbed(fn: (alias: string) => void): void {
  probedListeners.add(fn);
}
const probed = (alias: string) => {
  for (const fn of probedListeners) fn(alias);
};

export const hostProbing = (alias: string): boolean => probing.has(alias);

export function probeHost(alias: string, force: boolean): Promise<ProbeAnswer> {
  const running = probing.get(alias);
  if (running && (running.force || !force)) return running.asked;
  if (running) running.superseded = true;
  const entry = { force, superseded: false } as Probing;
  entry.asked = commands
    .remoteProbe(alias, force)
    .catch((e: unknown): ProbeAnswer => ({ alias, reachable: false, error: rawErrorText(e), signed_in: "unknown", ms: 0, ready: false }))
    .then((a) => {
      if (entry.superseded) return a;
      probes.set(alias, a);
      probing.delete(alias);
      probed(alias);
      return a;
    });
  probing.set(alias, entry);
  probed(alias);
  return entry.asked;
}

// Before a start on a host: the kept answer, probed again unless it was ready.
export async function hostStartRefusal(alias: string, agent: "claude" | "shell" | `tui:${string}`): Promise<string | null> {
  let probe = probes.get(alias);
  if (!probe || !probe.ready) probe = await probeHost(alias, true);
  return hostRefusal(hostLabelOf(alias), probe, agent);
}

// The file-service link of each host that open sessions run on and of the
// host new sessions run on, asked every 4 s (every 20 s while the window is
// hidden).
export const links = new Map<string, HostLink>();

// A host the person removed: its probe and link are forgotten, and so is
// what other views hold of it.
const forgetListeners = new Set<(alias: string) => void>();
export function onHostForgotten(fn: (alias: string) => void): void {
  forgetListeners.add(fn);
}
export function forgetHost(alias: string): void {
  probes.delete(alias);
  probing.delete(alias);
  links.delete(alias);
  hosts = hosts.filter((h) => h.alias !== alias);
  if (defaultHost === alias) defaultHost = "";
  for (const fn of forgetListeners) fn(alias);
}

// The host's last probe reached it and found no Ondrel there: its set-up
// says so already.
export const ondrelMissingOn = (alias: string): boolean => {
  const p = probes.get(alias);
  return !!p && p.reachable && !p.ondrel;
};
let linksAsked = 0;

// Whether the host's last probe found it ready.
export const sessionHostReady = (alias: string): boolean => probes.get(alias)?.ready === true;

// The hosts whose link is up, as last asked.
export function linkedHosts(): string[] {
  return [...links].filter(([, l]) => l.up).map(([alias]) => alias);
}

export function pollLinks(force = false): void {
  const now = Date.now();
  if (!force && now - linksAsked < (document.hidden ? 20_000 : 4_000) - 100) return;
  linksAsked = now;
  const wanted = polledHosts(
    records().map((r) => r.host),
    defaultHost,
  );
  for (const alias of links.keys()) if (!wanted.has(alias)) links.delete(alias);
  for (const alias of wanted)
    void commands.remoteLink(alias).then(
      (l) => {
        if (JSON.stringify(links.get(alias)) === JSON.stringify(l)) return;
        links.set(alias, l);
        requestRender();
      },
      () => undefined,
    );
}
