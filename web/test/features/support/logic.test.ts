import { describe, expect, it } from "vitest";
import { guideMarkup, tildePath } from "../../../src/features/support/logic";

describe("the guide's markup", () => {
  it("draws headings, lists, tables and code, escaping everything", () => {
    const md = [
      "# Ondrel 1: help",
      "",
      "Text with `<b>` and **bold**.",
      "",
      "- one `a|b`",
      "- two",
      "",
      "| Command | What |",
      "| --- | --- |",
      "| `<binary> call <tool> [x \\| -]` | <script>x</script> |",
      "",
    ].join("\n");
    expect(guideMarkup(md)).toBe(
      "<h2>Ondrel 1: help</h2>" +
        "<p>Text with <code>&lt;b&gt;</code> and <strong>bold</strong>.</p>" +
        "<ul><li>one <code>a|b</code></li><li>two</li></ul>" +
        "<table><thead><tr><th>Command</th><th>What</th></tr></thead><tbody>" +
        "<tr><td><code>&lt;binary&gt; call &lt;tool&gt; [x | -]</code></td><td>&lt;script&gt;x&lt;/script&gt;</td></tr></tbody></table>",
    );
  });
});

describe("the path shown", () => {
  it.each([
    ["/home/ana/.local/share/x/agent-help.md", "~/.local/share/x/agent-help.md"],
    ["/Users/ana/Library/agent-help.md", "~/Library/agent-help.md"],
    ["C:\\Users\\ana\\AppData\\agent-help.md", "~\\AppData\\agent-help.md"],
    ["/home/ana", "~"],
    ["/homely/ana/x", "/homely/ana/x"],
    ["/tmp/x/agent-help.md", "/tmp/x/agent-help.md"],
  ])("%s", (path, shown) => expect(tildePath(path)).toBe(shown));
});
