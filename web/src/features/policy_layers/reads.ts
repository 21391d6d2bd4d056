// What the rules editor knows of each project, and the reads that fill it.
// A project is its folder on its computer: a project on a host and one on
// this computer at the same path are two, each with its own state.
import * as cmd from "./commands";
import { readAnswer, type Outcome } from "./logic";

type Obj = Record<string, unknown>;

const READ_AGAIN_MS = 60_000;
const CAPS_AGAIN_MS = 60_000;

export interface State {
  layers: Obj | null;
  history: Obj | null;
  canChange: boolean;
  editable: boolean | null; // the tool offers the layers (null: not known yet)
  listed: boolean; // the tool lists the project's policies
  list: Obj | null; // the read-only list, where the layers cannot be edited
  outcome: Outcome | null;
  busy: boolean;
  acting: boolean;
  at: number;
}

interface Entry {
  state: State;
  running: Promise<void> | null;
  owed: boolean; // a forced read was asked while one ran
}

const entries = new Map<string, Entry>();

function entryOf(root: string, host: string): Entry {
  const key = JSON.stringify([host, root]);
  let e = entries.get(key);
  if (!e) {
    e = {
      state: {
        layers: null,
        history: null,
        canChange: false,
        editable: null,
        listed: false,
        list: null,
        outcome: null,
        busy: false,
        acting: false,
        at: 0,
      },
      running: null,
      owed: false,
    };
    entries.set(key, e);
  }
  return e;
}

export function stateOf(root: string, host: string): State {
  return entryOf(root, host).state;
}

const HOST_LIST = "The rules of a project on another computer are not read here.";

// Reads the project again when no read runs and the last one is more than a
// minute old, or at once when forced. A forced read asked while another runs
// follows it (the running one may have begun before the change it is asked
// for), and the callers wait for both. `drawn` is called whenever the state
// changed.
export function readRules(root: string, host: string, force: boolean, drawn: () => void): Promise<void> {
  const e = entryOf(root, host);
  const s = e.state;
  if (e.running) {
    if (force) e.owed = true;
    return e.running;
  }
  if (!force && Date.now() - s.at < READ_AGAIN_MS) return Promise.resolve();
  e.running = (async () => {
    try {
      do {
        e.owed = false;
        s.busy = true;
        drawn();
        await readOnce(s, root, host, drawn);
        s.busy = false;
        s.at = Date.now();
        drawn();
      } while (e.owed);
    } finally {
      s.busy = false;
      e.running = null;
    }
  })();
  return e.running;
}

// What Ondrel offers, kept for a minute and asked by one request at a time.
// The Intelligence view hands over the answer it keeps, so the rules it draws
// need no ask of their own.
let caps: { value: Obj; at: number } = { value: {}, at: -Infinity };
let capsAsking: Promise<Obj> | null = null;

export function takeCaps(value: Obj): void {
  caps = { value, at: Date.now() };
}

function keptCaps(): Promise<Obj> {
  if (Date.now() - caps.at < CAPS_AGAIN_MS) return Promise.resolve(caps.value);
  capsAsking ??= cmd
    .intelCaps()
    .then(
      (c) => (c ?? {}) as Obj,
      () => ({}) as Obj,
    )
    .then((value) => {
      caps = { value, at: Date.now() };
      capsAsking = null;
      return value;
    });
  return capsAsking;
}

async function readOnce(s: State, root: string, host: string, drawn: () => void): Promise<void> {
  const caps = await keptCaps();
  s.editable = !host && caps.policy_layers === true;
  s.listed = caps.policies === true;
  if (s.editable) {
    // Both are asked at once; each is shown as soon as it answers, so the
    // changes can be listed while the layers are still being read.
    await Promise.all([
      readAnswer(cmd.policyLayers(root)).then((layers) => {
        s.layers = layers;
        s.canChange = (layers.caps as Obj | undefined)?.change === true;
        drawn();
      }),
      readAnswer(cmd.policyHistory(root)).then((history) => {
        s.history = history;
        drawn();
      }),
    ]);
  } else if (!s.listed) {
    // The list shows the update hint; there is nothing to read.
  } else if (host) {
    s.list = { available: false, why: HOST_LIST };
  } else {
    s.list = await readAnswer(cmd.intelPolicies(root));
  }
}
