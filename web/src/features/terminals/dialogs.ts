// The questions agent programs ask on their terminal screen while they wait
// for the person (may a tool run, may a file be changed): one reader for
// each program, given the rows the screen shows, top to bottom.

// Frame lines and blanks around a row's words.
const FRAME = /^[\s│┃║|▌▐╭╮╰╯─━═┌┐└┘]+|[\s│┃║|▌▐╭╮╰╯─━═┌┐└┘]+$/gu;

// The pointer at the chosen choice, and what a choice begins with: its
// number ("1.", "2)") or a radio mark.
const POINTER = "[❯›>▶▸►→»*●]";
const FIRST_CHOICE = new RegExp(`^(?:${POINTER}\\s*)?(?:1[.)]|[●○◉◯])\\s+(?:yes|allow|approve|proceed|run|accept)\\b`, "iu");
const NEXT_CHOICE = new RegExp(`^(?:${POINTER}\\s*)?(?:[2-9][.)]|[●○◉◯])\\s+\\S`, "u");
// Rows above the choices that may hold the question (the command or the
// change asked about comes between).
const LOOK_UP = 12;
// Marks before a question's words.
const LEAD = /^[\s?◆◇⚠!•·*>]+/u;

// A list of choices whose first one approves, the next within three rows,
// under a row that asks: that row's words. The lowest such list counts.
function choiceQuestion(rows: readonly string[]): string | null {
  const text = rows.map((r) => r.replace(FRAME, ""));
  for (let i = text.length - 1; i >= 0; i--) {
    if (!FIRST_CHOICE.test(text[i]!) || !text.slice(i + 1, i + 4).some((t) => NEXT_CHOICE.test(t))) continue;
    for (let j = i - 1; j >= Math.max(0, i - LOOK_UP); j--) {
      const q = text[j]!.replace(LEAD, "").trim();
      if (q.length > 1 && q.endsWith("?")) return q;
    }
  }
  return null;
}

// A question on the row the program reads its answer on, the last row that
// shows anything: "Run shell command? (Y)es/(N)o/(D)on't ask again [Yes]: ".
const YES_NO = /^(.+?\?)\s*\(Y\)es\/\(N\)o\b.*\[(?:Yes|No)\]:$/u;

function yesNoQuestion(rows: readonly string[]): string | null {
  const last = [...rows].reverse().find((r) => r.trim()) ?? "";
  return YES_NO.exec(last.trim())?.[1]?.trim() ?? null;
}

const READERS = new Map<string, (rows: readonly string[]) => string | null>([
  ...["claude", "codex", "gemini", "cursor", "opencode", "copilot", "goose", "qwen", "cline", "droid", "kiro", "amp"].map(
    (id) => [id, choiceQuestion] as const,
  ),
  ["aider", yesNoQuestion],
]);

// What the agent program `agent` asks on this screen, or null.
export function screenQuestion(agent: string, rows: readonly string[]): string | null {
  return READERS.get(agent)?.(rows) ?? null;
}
