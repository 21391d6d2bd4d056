// The words after stopping sharing and after a refused project id.
import { describe, expect, it } from "vitest";
import { giveIdRefusal, stopSharingDialog, unlinkMessage } from "../../../src/features/stop_sharing/logic";

describe("stopping sharing", () => {
  it("names the project in typographic quotes, or This project", () => {
    expect(stopSharingDialog("  Shop ").title).toBe("Stop sharing “Shop”?");
    expect(stopSharingDialog(" ").title).toBe("Stop sharing “This project”?");
    expect(stopSharingDialog("x").lines).toHaveLength(5);
  });

  it.each([
    [
      { ok: true, removed: "link", link_file: null },
      "Ondrel stopped syncing “Shop” on this computer, but this version does not say whether the folder is still linked to its vault. Update Ondrel, then check the project.",
      false,
    ],
    [
      { ok: true, removed: "link", link_file: "kept", link_file_reason: "symlink", drafts_dropped: 2 },
      "“Shop” is no longer shared from this computer. The file that links this folder to a vault points somewhere else, so it was left in place. 2 notes that were not sent yet were dropped.",
      false,
    ],
    [
      { ok: true, removed: "link", link_file: "removed", drafts_dropped: 1 },
      "“Shop” is no longer shared from this computer. 1 note that was not sent yet was dropped.",
      false,
    ],
    [
      { ok: true, removed: "none" },
      "“Shop” has no sharing link in this folder, so nothing was changed. If it still shows Shared, it is shared through another folder.",
      false,
    ],
    [
      { ok: false, unknown: true, reason: "x" },
      "Ondrel did not answer, so it is not known whether “Shop” is still shared. Check the project before trying again.",
      true,
    ],
    [{ ok: false, code: "not_offered" }, "This version of Ondrel cannot stop sharing a project. Update Ondrel, then try again.", true],
    [
      { ok: false, code: "app_only", error: null },
      "Only Ondrel Code can stop sharing a project, and Ondrel did not recognise it. Restart Ondrel Code, then try again.",
      true,
    ],
    [{ ok: false, code: "invalid_root" }, "Ondrel could not find the folder of “Shop”. Nothing was changed.", true],
    [
      { ok: false, code: "shared_from_main", main_root: " /src/main " },
      "“Shop” is a copy of the folder /src/main and is shared through it. Open that folder and stop sharing it there. Nothing was changed here.",
      true,
    ],
    [
      { ok: false, code: "shared_from_main", main_root: null },
      "“Shop” is a copy of another folder and is shared through it. Open that folder and stop sharing it there. Nothing was changed here.",
      true,
    ],
    [
      { ok: false, code: "failed", error: " disk " },
      "Could not stop sharing “Shop”. Part of it may have changed, so check the project before trying again.",
      true,
    ],
    [{ ok: false, code: "weird" }, "Could not stop sharing “Shop”. Nothing was changed.", true],
  ])("%j", (answer, text, error) => {
    const said = unlinkMessage(answer, "Shop");
    expect(said.text).toBe(text);
    expect(said.error).toBe(error);
  });

  it("passes the detail of a failure on", () => {
    expect(unlinkMessage({ ok: false, code: "failed", error: " disk full " }, "S").detail).toBe("disk full");
  });
});

describe("share identity words", () => {
  it.each([
    ["inside", "“p” was not shared: it lies inside another project folder. Share that folder instead."],
    ["broad", "“p” was not shared: your home folder and the folders above it are never shared. Share a project folder instead."],
    ["missing", "“p” was not shared: the folder is not there any more."],
    [
      "write: Permission denied",
      "“p” was not shared: the app could not save the project id in the folder. Check that you may write to it, then choose Share again.",
    ],
  ])("%s", (word, text) => expect(giveIdRefusal(word, "p")).toBe(text));
});
