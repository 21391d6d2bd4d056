// The markup of the Remote computers card's own part: one block per host
// with its probe (readiness, sign-in, what is open, the status line), its
// default and proxy choices; where new sessions and the Orchestrator run;
// and this computer's pool. Every value from the core or a host goes
// through the components' escaping; actions are named by data attributes.
import { esc } from "../../core/escape";
import { badge, button, input, select, settingRow, switchControl } from "../../ui/components";
import { openCount, poolOf, probeSummary, readiness, signInBadge, type HostRegistry, type HostStatus, type Readiness } from "./logic";

export interface HostsView {
  registry: HostRegistry;
  probe: (alias: string) => HostStatus | undefined;
  probing: (alias: string) => boolean;
  // The folder being typed for the pool.
  folderDraft: string;
}

const TONE: Record<Readiness, string> = {
  Ready: "done",
  "Not ready": "warn",
  Unreachable: "stop",
  "Checking…": "neutral",
  "Not checked": "neutral",
};

const SLOTS = Array.from({ length: 12 }, (_, i) => String(i + 1));

function hostBlock(v: HostsView, h: HostRegistry["hosts"][number]): string {
  const name = h.label || h.alias;
  const p = v.probe(h.alias);
  const probing = v.probing(h.alias);
  const ready = readiness(p, probing);
  const signIn = signInBadge(p);
  const open = openCount(p);
  const isDefault = v.registry.default === h.alias;
  const badges =
    (isDefault ? badge({ label: "Default", tone: "accent" }) : "") +
    `<span data-readiness="${ready}">${badge({ label: ready, tone: TONE[ready] })}</span>` +
    (signIn && signIn !== "Sign in" ? badge({ label: signIn, tone: signIn === "Sign-in unknown" ? "neutral" : "done" }) : "");
  const actions =
    button({ label: "Check", size: "sm", data: { "host-check": h.alias } }) +
    (signIn === "Sign in" ? button({ label: "Sign in", size: "sm", variant: "primary", data: { "host-signin": h.alias } }) : "") +
    button({ label: "Make default", size: "sm", data: { "host-default": h.alias } }) +
    button({ label: open ? `Fix · ${open} open` : "Checklist", size: "sm", data: { "host-setup": h.alias } }) +
    button({ label: "Remove", size: "sm", variant: "quiet", data: { "host-remove": h.alias } });
  const proxy = settingRow({
    title: "Without a verified Ondrel proxy",
    sub: `Claude sessions on ${name} go through the Ondrel proxy there. When it can't be verified, a session starts marked "Not via proxy", or is refused.`,
    child: true,
    control: select({
      id: `rs-no-proxy-${h.alias}`,
      label: `Without a verified Ondrel proxy on ${name}`,
      value: h.no_proxy === "refuse" ? "refuse" : "mark",
      size: "sm",
      options: [
        { value: "mark", label: "Start, marked" },
        { value: "refuse", label: "Refuse" },
      ],
    }),
  });
  // The last answer stays in sight while the host is checked again.
  const status = p ? probeSummary(p) : "";
  return (
    `<div class="rs-host" data-host="${esc(h.alias)}">` +
    `<div class="rs-row-head"><span class="rs-row-title">${esc(name)}</span>` +
    (h.label && h.label !== h.alias ? `<span class="rs-dim">${esc(h.alias)}</span>` : "") +
    badges +
    `</div>` +
    (status ? `<div class="rs-row-text rs-host-status">${esc(status)}</div>` : "") +
    `<div class="rs-host-actions">${actions}</div>` +
    `<div class="ui-setrows">${proxy}</div>` +
    `</div>`
  );
}

function placeRows(v: HostsView): string {
  const r = v.registry;
  const local = r.default === "local" || !r.hosts.some((h) => h.alias === r.default);
  const runsOn = settingRow({
    title: "New sessions run on",
    control: select({
      id: "rs-default-place",
      label: "New sessions run on",
      value: local ? "local" : r.default,
      size: "sm",
      options: [{ value: "local", label: "This computer" }, ...r.hosts.map((h) => ({ value: h.alias, label: h.label || h.alias }))],
    }),
  });
  const queen = settingRow({
    id: "rs-queen-remote-row",
    title: "The Orchestrator runs there too",
    sub: "New Orchestrator conversations start on the default computer when it is ready. It reaches this app over the same SSH connection.",
    dim: local,
    control: switchControl({
      id: "rs-queen-remote-switch",
      checked: r.queen_remote !== false,
      label: "The Orchestrator runs on the default computer",
      disabled: local,
    }),
  });
  return runsOn + queen;
}

function poolRows(v: HostsView): string {
  const pool = poolOf(v.registry);
  const title = "Also use this computer";
  const label = `${title} for agents while a remote computer is the default`;
  const rows = [settingRow({ title, control: switchControl({ id: "rs-pool-on", checked: pool.on, label }) })];
  if (pool.on) {
    rows.push(
      settingRow({
        title: "Slots on this computer",
        sub: "Agent sessions that run here at once; a start beyond them is refused.",
        child: true,
        control: select({
          id: "rs-pool-slots",
          label: "Slots on this computer",
          value: String(Math.min(12, Math.max(1, pool.slots))),
          size: "sm",
          options: SLOTS.map((n) => ({ value: n, label: n })),
        }),
      }),
    );
    const folders = pool.folders.length
      ? pool.folders
          .map(
            (f) =>
              `<div class="rs-pool-folder"><span class="rs-mono">${esc(f)}</span>` +
              button({ label: "Remove", size: "xs", variant: "quiet", data: { "pool-remove": f } }) +
              `</div>`,
          )
          .join("")
      : `<p class="rs-dim">No folders on this computer</p>`;
    rows.push(
      `<div class="rs-pool-folders" id="rs-pool-folders">${folders}` +
        `<div class="rs-pool-add">` +
        input({
          id: "rs-pool-folder",
          label: "Add a folder on this computer",
          placeholder: "~/build/mac-lanes",
          mono: true,
          size: "sm",
          value: v.folderDraft,
        }) +
        button({ id: "rs-pool-add", label: "Add a folder on this computer", size: "sm" }) +
        `</div></div>`,
    );
  }
  return rows.join("");
}

export function hostsMarkup(v: HostsView): string {
  const hosts = v.registry.hosts.map((h) => hostBlock(v, h)).join("");
  return `<div id="rs-hosts">${hosts}</div>` + `<div class="ui-setrows">${placeRows(v)}${poolRows(v)}</div>`;
}
