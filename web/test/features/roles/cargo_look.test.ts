// The Roles tab looks for a cargo project at every opening; whether sccache
// is installed is asked once per page life.
import { describe, expect, it, vi } from "vitest";

const projects: Record<string, unknown>[] = [];
const kinds = new Map<string, string>();
let sccacheAsks = 0;
let tab: { opened(): void } | null = null;

vi.mock("../../../src/app/frame", () => ({ nav: {} }));
vi.mock("../../../src/app/registry", () => ({ registerSettingsTab: (t: { opened(): void }) => void (tab = t) }));
vi.mock("../../../src/app/settings", () => ({ keepSettingsMarkup: () => undefined, requestSettingsDraw: () => undefined }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { projects } } }));
vi.mock("../../../src/ui/toast", () => ({}));
vi.mock("../../../src/features/access/account-view", () => ({ setRoleNamesReader: () => undefined }));
vi.mock("../../../src/features/access/agents-view", () => ({ loadAgents: async () => undefined }));
vi.mock("../../../src/features/roles/avatar", () => ({}));
vi.mock("../../../src/features/roles/view", () => ({ rolesState: { asked: true, cargo: false, sccache: null }, rolesTab: () => "" }));
vi.mock("../../../src/features/roles/commands", () => ({
  rolesLoad: async () => ({ roles: [] }),
  loadAvatar: async () => null,
  runTargetKinds: async (cwd: string) => (kinds.has(cwd) ? [{ kind: kinds.get(cwd) }] : []),
  sccacheStatus: async () => (++sccacheAsks, { found: false, hint: "Install sccache to share builds between worktrees." }),
}));

const { install } = await import("../../../src/features/roles/index");
const { rolesState } = await import("../../../src/features/roles/view");

const settle = () => new Promise((done) => setTimeout(done, 0));

describe("the Roles tab's cargo look", () => {
  it("follows the projects at every opening and asks for sccache once", async () => {
    install();
    const open = async () => {
      tab!.opened();
      await settle();
      return rolesState.cargo;
    };
    projects.push({ root: "/p/web" });
    kinds.set("/p/web", "npm");
    expect(await open()).toBe(false);
    // A cargo project added later shows the row at the next opening.
    projects.push({ root: "/p/crate" });
    kinds.set("/p/crate", "cargo");
    expect(await open()).toBe(true);
    expect(await open()).toBe(true);
    expect(sccacheAsks).toBe(1);
    // Gone again: the row goes too.
    projects.pop();
    expect(await open()).toBe(false);
  });
});
