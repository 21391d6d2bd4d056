import { describe, expect, it } from "vitest";
import {
  addItems,
  checkedEntry,
  failedFileText,
  heldForSave,
  heldFromSaved,
  mention,
  joinTexts,
  messageWithFiles,
  pastePlaceholder,
  pastedName,
  pathPlaceholder,
  settle,
  tooLargeText,
  waitingText,
  withLead,
  withoutMentions,
  withoutTaken,
  type Item,
} from "../../../src/features/chat_files/logic";

describe("attachments in a composer", () => {
  it("keeps one chip per path", () => {
    const a = pathPlaceholder("/home/a/x.png");
    expect(a).toEqual({ path: "pending:/home/a/x.png", name: "x.png", image: true, state: "loading" });
    let list = addItems([], [a, pathPlaceholder("C:\\d\\notes")]);
    list = addItems(list, [a]);
    expect(list).toHaveLength(2);
    list = settle(list, a.path, { path: "/home/a/x.png", name: "x.png", image: true, size: 3, preview: "data:" });
    expect(list[0]).toEqual({ path: "/home/a/x.png", name: "x.png", image: true, dir: false, size: 3, preview: "data:" });
    // The same file dropped again settles into the chip already there.
    list = addItems(list, [pathPlaceholder("/home/a/./x.png")]);
    list = settle(list, "pending:/home/a/./x.png", { path: "/home/a/x.png", name: "x.png" });
    expect(list.map((x) => x.path)).toEqual(["/home/a/x.png", "pending:C:\\d\\notes"]);
    list = settle(list, "pending:C:\\d\\notes", checkedEntry({ file: null, error: null }));
    expect(list[1]).toMatchObject({ state: "error", error: "The file could not be checked." });
  });

  it.each<[string, { file?: null; error: string | null }, string | undefined]>([
    ["a check without an error", checkedEntry({ file: null, error: "" }), "The file could not be checked."],
    ["a check with its error", checkedEntry({ file: null, error: "No such file." }), "No such file."],
    ["a failed save with its text", { error: "The disk is full." }, "The disk is full."],
    // The chip then says "Could not be attached".
    ["a failed save without a text", { error: "" }, undefined],
  ])("settles %s", (_, entry, error) => {
    const holder = pastePlaceholder(1, "pasted-140509.png");
    const [item] = settle([holder], holder.path, entry);
    expect(item).toMatchObject({ path: holder.path, state: "error" });
    expect(item!.error).toBe(error);
  });

  it("leaves in the list only what a send did not take", () => {
    const a = { path: "/a.png", name: "a.png", image: true };
    const later = pathPlaceholder("/b.txt");
    // b.txt was dropped while the start that took a.png was under way.
    expect(withoutTaken([a, later], [a])).toEqual([later]);
    expect(withoutTaken([a], [{ ...a }])).toEqual([]);
    expect(withoutTaken([later], [a])).toEqual([later]);
  });

  it("names pasted files", () => {
    const at = new Date(Date.UTC(2025, 0, 1, 14, 5, 9));
    expect(pastedName("image.png", "image/png", at)).toBe("pasted-140509.png");
    expect(pastedName("IMAGE.JPEG", "image/jpeg", at)).toBe("pasted-140509.jpg");
    expect(pastedName("", "image/svg+xml", at)).toBe("pasted-140509.svgxml");
    expect(pastedName("", "", at)).toBe("pasted-140509.png");
    expect(pastedName("report.pdf", "application/pdf", at)).toBe("report.pdf");
    expect(tooLargeText("", 25 * 1024 * 1024)).toBe("The pasted file is 25.0 MB: files up to 20.0 MB can be attached.");
  });

  it("writes files into the message as mentions", () => {
    expect(mention("/a/b.png")).toBe("@/a/b.png");
    expect(mention("/a/Screen Shot.png")).toBe('"/a/Screen Shot.png"');
    expect(mention("/a/it's")).toBe(`"/a/it's"`);
    expect(mention("/a/next\u0085line")).toBe('"/a/next\u0085line"');
    expect(mention("/a/\ufeffbom")).toBe("@/a/\ufeffbom");
    expect(messageWithFiles("fix it", ["/a", "/b c"])).toBe('@/a "/b c"\n\nfix it');
    expect(messageWithFiles("", ["/a"])).toBe("@/a\n\nHave a look at these files.");
    expect(messageWithFiles("  ", ["/a"])).toBe("@/a\n\n  ");
    expect(messageWithFiles("plain", [])).toBe("plain");
    expect(withoutMentions(messageWithFiles("", ["/a"]), ["/a"])).toBe("");
    expect(withoutMentions(messageWithFiles("keep", ["/a"]), ["/a"])).toBe("keep");
  });

  it.each([
    ["fix it", "", "fix it"],
    ["fix it", "fix it", "fix it"],
    ["fix it", "and more", "fix it\n\nand more"],
    [" \n", "typed", "typed"],
  ])("puts %j back into a box holding %j", (text, box, out) => {
    expect(joinTexts(text, box)).toBe(out);
  });

  it("words a failed send", () => {
    expect(withLead("Did not reach box", "timed out")).toBe("Did not reach box. timed out");
    expect(withLead("Could not be checked.", "x")).toBe("Could not be checked. x");
    const failed: Item = { path: "/a", name: "a.png", image: true, state: "error" };
    expect(failedFileText(failed)).toBe(
      "a.png could not be attached. Remove it or attach it again, then send. Your message is still in the box.",
    );
    expect(failedFileText({ ...failed, error: "too big" })).toContain("could not be attached: too big Remove");
    expect(waitingText(1)).toBe("Waiting for the file to finish…");
    expect(waitingText(3)).toBe("Waiting for 3 files to finish…");
  });

  it("keeps held first messages across a restart", () => {
    const saved = heldForSave({
      s1: {
        text: "hi",
        files: [
          { path: "pending:/x", name: "x.png", image: true, state: "loading", preview: "data:" },
          { path: "/y", name: "y", image: false },
        ],
      },
    });
    expect(saved.s1!.files[0]).toEqual({
      path: "pending:/x",
      name: "x.png",
      image: true,
      state: "error",
      error: "Not sent: the app restarted while it went up.",
      retry: true,
    });
    expect(saved.s1!.files[1]).toEqual({ path: "/y", name: "y", image: false });
    const back = heldFromSaved(
      { ...JSON.parse(JSON.stringify(saved)), gone: { text: "x", files: [] }, s2: { text: 5, files: [] } },
      new Set(["s1", "s2"]),
    );
    expect(Object.keys(back)).toEqual(["s1"]);
    expect(
      heldFromSaved(
        {
          s1: {
            text: "t",
            files: [
              { path: 1, name: "n" },
              { path: "/p", name: "n", image: "yes" },
            ],
          },
        },
        new Set(["s1"]),
      ).s1!.files,
    ).toEqual([{ path: "/p", name: "n", image: true }]);
  });
});
