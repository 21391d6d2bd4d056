// The watcher reaches the sessions the session list files under a project:
// one in a worker's worktree beside it and one with no agent event yet
// both count; a shell is never written to; one outside every project is
// known and answered as working elsewhere.
import { describe, expect, it, vi } from "vitest";

const boots: Array<() => void> = [];
const ws = { state: { projects: [{ root: "/w/app", name: "app" }], sessions: [], carried: {} as Record<string, unknown> } };
const records = [
  { id: "wt", name: "fix !12", kind: "agent", cwd: "/w/app-wt/fix-12" },
  { id: "sh", name: "!12 shell", kind: "shell", cwd: "/w/app" },
  { id: "out", name: "!12 elsewhere", kind: "agent", cwd: "/w/other" },
];
// The session list files a session under the project, its worktrees included.
const filed = (r: { cwd: string }) =>
  r.cwd === "/w/app" || r.cwd.startsWith("/w/app/") || r.cwd.startsWith("/w/app-wt/") ? "/w/app" : null;

vi.mock("../../../src/app/frame", () => ({
  nav: { project: null },
  projectPartLeftOut: () => false,
  projectTabCounts: {},
  projectTabShown: () => "",
  requestRender: () => undefined,
}));
vi.mock("../../../src/app/registry", () => ({ onBoot: (_: string, fn: () => void) => void boots.push(fn), onRender: () => undefined }));
vi.mock("../../../src/app/state", () => ({ ws, persist: () => undefined, scheduler: { every: () => undefined } }));
vi.mock("../../../src/features/agent_view/view", () => ({ agentView: () => undefined }));
vi.mock("../../../src/features/sessions/view", () => ({ records: () => records, sessionProjectRoot: filed }));
vi.mock("../../../src/features/log", () => ({ appendToLogbook: async () => undefined }));
vi.mock("../../../src/features/tasks/store", () => ({
  projectOfRecord: (p: { root: string; name: string }) => ({ root: p.root, name: p.name, host: null }),
  taskPlace: (p: { root: string }) => ({ cwd: p.root, host: null }),
}));
vi.mock("../../../src/core/ipc", () => ({ command: async () => ({ ok: false, reason: "offline" }) }));

const { install, offerLeadEvent, setOrchestratorTell } = await import("../../../src/features/pipelines/index");

describe("the watcher's sessions", () => {
  it("wakes a worktree session with no agent event yet, never a shell nor a session elsewhere", async () => {
    const sent: Array<[string, string]> = [];
    install();
    setOrchestratorTell(
      () => undefined,
      async (key, _sender, text) => void sent.push([key, text]),
      () => "Ready",
    );
    for (const b of boots) b();
    const ev = (key: string) => offerLeadEvent(key, '[pipeline-event]{"pipeline":"5","status":"success","mr":"!12","project":"app"}');
    expect(await ev("wt")).toEqual({ sent_to: "fix !12" });
    expect(sent).toEqual([["wt", "Pipeline 5 for !12 finished: SUCCESS — continue now."]]);
    expect(await ev("sh")).toEqual({ sent_to: null, not_sent: "no such session" });
    expect(await ev("out")).toEqual({ sent_to: null, not_sent: "!12 elsewhere works in another project than app" });
    expect(sent).toHaveLength(1);
  });
});
