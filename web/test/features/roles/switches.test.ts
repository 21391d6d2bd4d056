// The Roles tab's switches: every click turns its value over once, also one
// made while another save of the registry is still running.
import { describe, expect, it, vi } from "vitest";

type Registry = { roles: unknown[]; enforce_rights?: boolean; share_builds?: boolean };

vi.mock("../../../src/app/frame", () => ({ nav: {} }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { projects: [], sessions: [] } } }));
vi.mock("../../../src/app/settings", () => ({ keepSettingsMarkup: () => undefined, requestSettingsDraw: () => undefined }));
vi.mock("../../../src/ui/toast", () => ({ ask: () => Promise.resolve(""), toast: () => undefined }));
vi.mock("../../../src/features/access/account-view", () => ({ setRoleNamesReader: () => undefined }));
vi.mock("../../../src/features/access/agents-view", () => ({ loadAgents: () => Promise.resolve(), agentsAnswer: () => null }));
vi.mock("../../../src/features/access/models-view", () => ({ catalogNow: () => ({ catalog: {}, ready: false }), choice: () => "own" }));

// roles.json, and each save held until the test lets it through.
let onDisk: Registry = { roles: [] };
const held: Array<() => void> = [];
const saved: Registry[] = [];
vi.mock("../../../src/features/roles/commands", () => ({
  rolesLoad: () => Promise.resolve(structuredClone(onDisk)),
  rolesSave: (r: Registry) =>
    new Promise<Registry>((done) =>
      held.push(() => {
        onDisk = structuredClone(r);
        saved.push(onDisk);
        done(structuredClone(r));
      }),
    ),
  rightsStatus: () => Promise.resolve({ known: false }),
  sccacheStatus: () => Promise.resolve(null),
  runTargetKinds: () => Promise.resolve([]),
  loadAvatar: () => Promise.resolve(null),
}));

const { install } = await import("../../../src/features/roles/index");
const { settingsTab } = await import("../../../src/app/registry");
const { rolesState } = await import("../../../src/features/roles/view");
install();
const tab = settingsTab("roles")!;

const settle = () => new Promise((r) => setTimeout(r, 0));
function clickSwitch(id: string): boolean {
  const target = { closest: (sel: string) => (sel === ".ui-switch" ? { id } : null) };
  return tab.click!({ target } as unknown as MouseEvent) as boolean;
}
async function release(): Promise<void> {
  for (let i = 0; i < 20; i++) {
    await settle();
    held.shift()?.();
  }
  await settle();
}

describe("the Roles tab's switches", () => {
  it.each([
    {
      name: "two quick clicks on Enforce role rights",
      clicks: ["set-enforce-rights", "set-enforce-rights"],
      end: { enforce_rights: true },
    },
    {
      name: "Enforce during a save of Share Rust builds",
      clicks: ["set-share-builds", "set-enforce-rights"],
      end: { share_builds: false, enforce_rights: false },
    },
    {
      name: "three clicks on Enforce role rights",
      clicks: ["set-enforce-rights", "set-enforce-rights", "set-enforce-rights"],
      end: { enforce_rights: false },
    },
  ])("$name", async ({ clicks, end }) => {
    onDisk = { roles: [] };
    saved.length = 0;
    rolesState.registry = structuredClone(onDisk);
    for (const id of clicks) expect(clickSwitch(id)).toBe(true);
    await release();
    expect(saved).toHaveLength(clicks.length);
    expect(onDisk).toEqual({ roles: [], ...end });
    expect(rolesState.registry).toEqual(onDisk);
    expect(rolesState.busy).toBe(false);
  });
});
