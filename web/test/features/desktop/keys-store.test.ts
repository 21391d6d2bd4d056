import { beforeEach, describe, expect, it, vi } from "vitest";

const disk = {
  text: "",
  readFails: null as string | null,
  saveFails: false,
  revealFails: false,
  saved: [] as string[],
  revealed: [] as string[],
};
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined, showToast: () => undefined }));
vi.mock("../../../src/app/state", async () => {
  const { Shortcuts } = await import("../../../src/app/shortcuts");
  return { shortcuts: new Shortcuts(true) };
});
vi.mock("../../../src/core/ipc", async (orig) => ({ ...(await orig<object>()), hasBridge: () => true }));
vi.mock("../../../src/features/desktop/commands", () => ({
  keysFileLoad: async () => {
    if (disk.readFails) throw new Error(disk.readFails);
    return { path: "/data/keys.json", text: disk.text };
  },
  keysFileSave: async (json: string) => {
    if (disk.saveFails) throw new Error("Permission denied");
    disk.saved.push(json);
    disk.text = json;
    return null;
  },
  reveal: async () => {
    throw new Error("folder not found");
  },
  openLink: async (target: string, cwd: string | null, host: string | null, reveal: boolean) => {
    if (disk.revealFails) throw new Error("No file manager was found");
    if (reveal && !cwd && !host) disk.revealed.push(target);
    return null;
  },
}));

const { changeKeys, keyStore, openKeysFile } = await import("../../../src/features/desktop/keys-store");

beforeEach(() => {
  Object.assign(disk, { text: "", readFails: null, saveFails: false, revealFails: false, saved: [], revealed: [] });
  Object.assign(keyStore, { path: "", text: "", readError: null, read: false });
});

describe("opening keys.json", () => {
  it("writes an empty keys object first when there is no file, then shows it", async () => {
    expect(await openKeysFile()).toBeNull();
    expect(disk.saved).toEqual(['{\n  "keys": {}\n}\n']);
    expect(disk.revealed).toEqual(["/data/keys.json"]);
    disk.text = "";
    disk.saveFails = true;
    expect(await openKeysFile()).toBe("keys.json could not be created.");
    disk.saveFails = false;
    disk.revealFails = true;
    expect(await openKeysFile()).toBe("Could not show it in the folder. No file manager was found.");
  });

  it("never writes over a file that could not be read", async () => {
    disk.readFails = "It is larger than 64 KB.";
    expect(await openKeysFile()).toBe("keys.json could not be read. It is larger than 64 KB.");
    disk.readFails = null;
    await openKeysFile();
    disk.readFails = "It is larger than 64 KB.";
    expect(await openKeysFile()).toBeNull();
    expect(disk.saved).toHaveLength(1);
    expect(disk.revealed).toEqual(["/data/keys.json", "/data/keys.json"]);
  });
});

describe("changing a command's keys", () => {
  it.each([
    ["session.step", ["mod+u", "mod+u"], "Ctrl+U is on two positions; each needs its own key."],
    ["sessions", ["mod+↩"], "Ctrl+Enter is already “Use the folder shown in the folder picker”."],
  ])("%s to %j is refused and nothing is written", async (id, chords, refusal) => {
    expect(await changeKeys(id, chords)).toBe(refusal);
    expect(disk.saved).toEqual([]);
  });

  it("writes the step's two positions", async () => {
    expect(await changeKeys("session.step", ["mod+u", "mod+y"])).toBeNull();
    expect(JSON.parse(disk.saved[0]!)).toEqual({ keys: { "session.step": ["mod+u", "mod+y"] } });
  });
});
