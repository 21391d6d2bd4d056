// The panes' loads belong to the project they were started for: one that
// ends after another project was chosen leaves that project's load alone,
// and a project chosen while drawing gets its own load.
import { describe, expect, it, vi } from "vitest";

type Key = "leases" | "diaries";
interface Call {
  command: string;
  arg: string | null;
  resolve: (v: unknown) => void;
}
let calls: Call[] = [];
const ask = (command: string, arg: string | null) => new Promise((resolve) => calls.push({ command, arg, resolve }));

vi.mock("../../../src/features/bus_coord/commands", () => ({
  busLeases: (root: string) => ask("bus_leases", root),
  busDiaries: (host: string | null) => ask("bus_diaries", host),
  busLeaseClaim: () => new Promise(() => {}),
  busLeaseRelease: () => new Promise(() => {}),
  busAgentBrief: () => new Promise(() => {}),
}));
vi.mock("../../../src/features/project/view", () => ({ addProject: async () => null }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => {} }));

let shownPane: Key | null = null;
vi.stubGlobal("document", { getElementById: (id: string) => (id === `coord-${shownPane}-pane` ? {} : null) });

const leaseAnswer = (path: string) => ({
  ok: true,
  offered: true,
  leases: [{ lease_ref: `l-${path}`, resource_kind: "path", resource_ref: `project-path:p/${path}`, path, owner: "ann", expires_at: null }],
});
const diary = (agent: string, root: string) => ({ agent_id: agent, agent_type: null, project_root: root, updated_at: null, entries: [] });
// Both projects' diaries come in every answer; the pane shows its own.
const diariesAnswer = (agent: string) => ({ ok: true, diaries: [diary(`${agent}-a`, "/w/a"), diary(`${agent}-b`, "/w/b")] });

const settle = () => new Promise((r) => setTimeout(r, 0));

async function setUp(roots: string[], key: Key, places: Record<string, { host: string | null; folder: string }> = {}) {
  vi.resetModules();
  calls = [];
  shownPane = key;
  const view = await import("../../../src/features/bus_coord/view");
  const listeners: Record<string, (ev: { target: unknown }) => void> = {};
  const el = { addEventListener: (type: string, fn: (ev: { target: unknown }) => void) => (listeners[type] = fn) };
  const state = { roots, drawn: "" };
  const draw = () => (state.drawn = view.coordPaneMarkup(key));
  view.installCoordPanes(el as unknown as HTMLElement, {
    roots: () => state.roots,
    placeOf: (root) => places[root] ?? { host: null, folder: root },
    name: (id) => id,
    redraw: draw,
  });
  const pick = (root: string) => listeners.change!({ target: { id: "coord-project", value: root } });
  const refresh = () =>
    listeners.click!({
      target: {
        closest: (sel: string) =>
          sel === "button" ? { id: "coord-refresh", disabled: false, dataset: { pane: key } } : sel === ".coord-pane" ? {} : null,
      },
    });
  const show = async () => {
    draw();
    view.coordShown(key);
    await settle();
  };
  return { state, draw, pick, refresh, show };
}

const answerOf = (key: Key, tag: string) => (key === "leases" ? leaseAnswer(`${tag}.md`) : diariesAnswer(tag));
const loading = (key: Key) => (key === "leases" ? "Loading files in use…" : "Loading agent notes…");
const shows = (key: Key, tag: string) => (key === "leases" ? `${tag}.md` : `${tag}-`);
const command = (key: Key) => (key === "leases" ? "bus_leases" : "bus_diaries");

describe("a load that ends after another project was picked", () => {
  it.each<Key>(["leases", "diaries"])("%s: the new project's load goes on", async (key) => {
    const t = await setUp(["/w/a", "/w/b"], key);
    await t.show();
    t.pick("/w/b");
    await settle();
    expect(calls.map((c) => c.command)).toEqual([command(key), command(key)]);

    // The first project's answer comes while the second's load runs.
    calls[0]!.resolve(answerOf(key, "old"));
    await settle();
    t.draw();
    expect(t.state.drawn).toContain(loading(key));
    expect(t.state.drawn).toContain("is-spinning");
    expect(t.state.drawn).not.toContain(shows(key, "old"));
    // Refresh does not start a second load of the pane while one runs.
    t.refresh();
    await settle();
    expect(calls).toHaveLength(2);

    calls[1]!.resolve(answerOf(key, "new"));
    await settle();
    t.draw();
    expect(t.state.drawn).not.toContain(loading(key));
    expect(t.state.drawn).not.toContain("is-spinning");
    expect(t.state.drawn).toContain(key === "leases" ? "new.md" : "new-b");
    if (key === "diaries") expect(t.state.drawn).not.toContain("new-a");
  });
});

describe("a project chosen while drawing", () => {
  it.each<Key>(["leases", "diaries"])("%s: the first project that comes is loaded", async (key) => {
    const t = await setUp([], key);
    await t.show();
    expect(t.state.drawn).toContain("No project yet");
    expect(calls).toHaveLength(0);
    t.state.roots = ["/w/a"];
    t.draw();
    await settle();
    expect(calls.map((c) => [c.command, c.arg])).toEqual([[command(key), key === "leases" ? "/w/a" : null]]);
    expect(t.state.drawn).toContain(loading(key));
  });

  it.each<Key>(["leases", "diaries"])("%s: one that left the list takes its rows along", async (key) => {
    const t = await setUp(["/w/a", "/w/b"], key);
    await t.show();
    t.pick("/w/b");
    await settle();
    calls[0]!.resolve(answerOf(key, "a"));
    calls[1]!.resolve(answerOf(key, "b"));
    await settle();
    expect(t.state.drawn).toContain(key === "leases" ? "b.md" : "b-b");

    t.state.roots = ["/w/a"];
    t.draw();
    expect(t.state.drawn).not.toContain(key === "leases" ? "b.md" : "b-b");
    await settle();
    expect(calls).toHaveLength(3);
    if (key === "leases") expect(calls[2]!.arg).toBe("/w/a");
  });
});

describe("notes of a project on a host", () => {
  it.each([
    // The host's agents name the folder in full, below that host's home.
    ["/home/u/src/app", "/home/u", true],
    ["/home/u/src/app/", "/home/u/", true],
    ["~/src/app", "/home/u", true],
    // Another folder of that name, or no home named: another project.
    ["/work/other/src/app", "/home/u", false],
    ["/home/u/src/app", "", false],
  ])("a diary of %j on a host whose home is %j is shown: %s", async (root, home, shown) => {
    const t = await setUp(["/w/app"], "diaries", { "/w/app": { host: "box", folder: "~/src/app" } });
    await t.show();
    expect(calls.map((c) => c.arg)).toEqual(["box"]);
    calls[0]!.resolve({ ok: true, diaries: [diary("ann", root)], ...(home ? { home } : {}) });
    await settle();
    expect(t.state.drawn.includes("Notes of ann")).toBe(shown);
  });
});

it("a diary row tells its entries by number", async () => {
  const t = await setUp(["/w/a"], "diaries");
  await t.show();
  const entry = { type: "discovery", content: "The parser is generated.", context: null, at: "x" };
  calls[0]!.resolve({ ok: true, diaries: [{ ...diary("ann", "/w/a"), agent_type: "claude", entries: [entry] }] });
  await settle();
  expect(t.state.drawn).toContain('aria-label="Notes of ann, 1 entries, claude"');
});
