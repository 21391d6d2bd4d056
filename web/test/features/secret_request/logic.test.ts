import { describe, expect, it } from "vitest";
import {
  type SecretRequest,
  type SecretSources,
  type SessionFacts,
  NOT_OURS,
  allowEnabled,
  answerCheck,
  answerFor,
  initialChoice,
  projectRootOf,
  roleRefusal,
  trustedChain,
  ttlMinutes,
  validReference,
  agentProgram,
} from "../../../src/features/secret_request/logic";

const request = (o: Partial<SecretRequest> = {}): SecretRequest => ({
  id: 1,
  session: "w1",
  kind: "worker",
  name: "GITHUB_TOKEN",
  purpose: "Push the tag.",
  scope: "once",
  label: "Worker",
  project: "/src/app",
  host: "",
  ...o,
});
const sources = (o: Partial<SecretSources> = {}): SecretSources => ({
  op: true,
  keychain: true,
  vault: "keyring",
  items: [],
  grant: null,
  setup: ["a", "b", "c"],
  ttl: 300,
  ...o,
});

describe("the card's first choice", () => {
  it("opens on the kept item of the same name, else 1Password, else paste", () => {
    const kept = initialChoice(request(), sources({ items: ["A_KEY", "GITHUB_TOKEN"] }));
    expect(kept).toMatchObject({ source: "keychain", item: "GITHUB_TOKEN" });
    expect(allowEnabled(kept, sources({ items: ["A_KEY", "GITHUB_TOKEN"] }))).toBe(true);
    expect(initialChoice(request(), sources({ items: ["A_KEY"] }))).toMatchObject({ source: "op", item: "A_KEY" });
    const bare = sources({ op: false, keychain: false });
    const paste = initialChoice(request(), bare);
    expect(paste.source).toBe("paste");
    expect(allowEnabled({ ...paste, value: "abc" }, bare)).toBe(false);
    expect(allowEnabled({ ...paste, value: "abcd" }, bare)).toBe(true);
    expect(allowEnabled({ ...paste, value: "ééé" }, bare)).toBe(false);
  });

  it("asks for once when a project scope has no project", () => {
    expect(initialChoice(request({ scope: "project", project: "" }), sources()).scope).toBe("once");
    expect(initialChoice(request({ scope: "project" }), sources()).scope).toBe("project");
  });

  it("marks a pasted value for the project as replacing the kept one", () => {
    const r = request({ scope: "project" });
    const src = sources({ items: ["GITHUB_TOKEN"] });
    const c = { ...initialChoice(r, src), source: "paste" as const, value: "new-value" };
    expect(answerFor(r, c, src, true)).toEqual({
      allow: true,
      scope: "project",
      source: "paste",
      reference: "",
      value: "new-value",
      replace: true,
    });
    expect(answerFor(r, { ...c, scope: "session" }, src, true).replace).toBe(false);
    // Any other close is a denial that carries no value.
    expect(answerFor(r, c, src, false)).toEqual({ allow: false, scope: "project", source: "", reference: "", value: "", replace: false });
  });

  it("takes only whole 1Password references", () => {
    // The field keeps any further "/", a last one too.
    for (const ok of ["op://v/i/f", " op://v/i/section/f ", "op://v/i/f/", "op://v/i//", "op://v/i/a/b/"])
      expect(validReference(ok), ok).toBe(true);
    for (const bad of ["op://v/i", "op://v//f", "op://v/i/", "op://v/i\tx/f", `op://v/i/${"f".repeat(504)}`])
      expect(validReference(bad)).toBe(false);
    expect(ttlMinutes(300)).toBe(5);
    expect(ttlMinutes(20)).toBe(1);
  });
});

describe("the check of a caller", () => {
  const table: Record<string, SessionFacts> = {
    person: { name: "Mine", cwd: "/src/app" },
    helper: { name: "Helper", cwd: "/src/app/web", spawnedBy: "person", byAgent: true },
    deep: { name: "Deep", cwd: "/src/app", spawnedBy: "helper", byAgent: true },
    queen: { name: "Orchestrator", cwd: "/q", queen: true },
    ward: { name: "Ward", cwd: "/src/app", spawnedBy: "queen", byQueen: true, byAgent: true },
    wardKid: { name: "Kid", cwd: "/src/app", spawnedBy: "ward", byAgent: true },
    other: { name: "Other", cwd: "/src/other", spawnedBy: "person", byAgent: true },
    loopA: { name: "A", cwd: "/src/app", spawnedBy: "loopB", byAgent: true },
    loopB: { name: "B", cwd: "/src/app", spawnedBy: "loopA", byAgent: true },
    orphan: { name: "Orphan", cwd: "/src/app", spawnedBy: "nobody", byAgent: true },
    agentRoot: { name: "Root", cwd: "/src/app", byAgent: true },
    remote: { name: "Remote", cwd: "/src/app", host: "box" },
  };
  const deps = {
    session: (id: string) => table[id],
    projectOf: (f: string) => (f.startsWith("/src/app") ? "/src/app" : f.startsWith("/src/other") ? "/src/other" : undefined),
    checkWorker: (id: string) => {
      if (!table[id]) throw new Error(NOT_OURS);
    },
  };

  it("trusts a chain of the same project that the person started", () => {
    const cases: Array<[string, boolean]> = [
      ["person", true],
      ["helper", true],
      ["deep", true],
      ["ward", false],
      ["wardKid", false],
      ["loopA", false],
      ["orphan", false],
      ["agentRoot", false],
      ["queen", false],
    ];
    for (const [id, trusted] of cases) expect([id, trustedChain(id, "/src/app", deps)]).toEqual([id, trusted]);
    expect(trustedChain("other", "/src/other", deps)).toBe(false);
  });

  it("answers the Orchestrator without the worker check and lists gone sessions", () => {
    const f = answerCheck(
      { session: "q", kind: "queen", held: ["person", "gone-1"] },
      {
        ...deps,
        checkWorker: () => {
          throw new Error("no");
        },
      },
    );
    expect(f).toEqual({ label: "Orchestrator", project: "", host: "", trusted: false, gone: ["gone-1"] });
  });

  it("gives a worker its project, host and trust, and refuses strangers", () => {
    expect(answerCheck({ session: "helper", kind: "worker", held: [] }, deps)).toEqual({
      label: "Helper",
      project: "/src/app",
      host: "",
      trusted: true,
      gone: [],
    });
    expect(answerCheck({ session: "remote", kind: "worker", held: [] }, deps)).toMatchObject({
      project: "box:/src/app",
      host: "box",
      trusted: true,
    });
    // The projects as stored: one that runs on a host names it with runsOn,
    // and its sessions there keep this computer's folder.
    const stored = [{ root: "/src/app", runsOn: "box", remoteRoot: "/home/me/app" }, { root: "/src/app/sub/" }, { root: "/srcx" }];
    const real = { ...deps, projectOf: (f: string) => projectRootOf(f, stored) };
    expect(answerCheck({ session: "remote", kind: "worker", held: [] }, real)).toMatchObject({ project: "box:/src/app", host: "box" });
    const roots: Array<[string, string | undefined]> = [
      ["/src/app", "/src/app"],
      ["/src/app/web", "/src/app"],
      ["/src/app/sub/x", "/src/app/sub/"],
      ["/src/application", undefined],
      ["/src/app-wt/fix-login", "/src/app"],
      ["/src/app-wt/fix-login/web", "/src/app"],
      ["/src/app/sub-wt/x", "/src/app/sub/"],
      ["/srcx/y", "/srcx"],
      ["/elsewhere", undefined],
    ];
    for (const [folder, root] of roots) expect(projectRootOf(folder, stored), folder).toBe(root);
    expect(() => answerCheck({ session: "stranger", kind: "worker", held: [] }, deps)).toThrow(NOT_OURS);
    expect(roleRefusal(undefined)).toBe("Your role (none) does not use the cloud's tools. Ask the Rovur on the bus.");
  });
});

describe("the agent program on the card", () => {
  it("names Claude Code, the other agent programs by their names, and shells", () => {
    const s = { name: "n", cwd: "/p" };
    const cases: Array<[Record<string, unknown> | undefined, string]> = [
      [{ ...s, agent: "claude" }, "Claude Code"],
      [{ ...s, agent: "claude-chat" }, "Claude Code"],
      [s, "Claude Code"],
      [{ ...s, agent: "codex" }, "Codex CLI"],
      [{ ...s, agent: "gemini" }, "Gemini CLI"],
      [{ ...s, agent: "aider" }, "Aider"],
      [{ ...s, agent: "newcomer" }, "newcomer"],
      [{ ...s, shell: true }, "Shell"],
      [undefined, "Shell"],
    ];
    for (const [facts, name] of cases) expect(agentProgram(facts as never)).toBe(name);
  });
});
