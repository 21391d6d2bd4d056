// The project roots of folders as the command `project_root` answered
// them: each folder is asked once for the life of the page, and a folder
// whose lookup failed counts as its own root. A root found is also kept in
// the workspace, and used after a restart when the command has no answer
// ("-").
import { persist, ws } from "../../app/state";
import { projectRoot } from "./commands";

const asked = new Map<string, Promise<void>>();
const answers = new Map<string, unknown>();

export function rootReady(folder: string): Promise<void> {
  let pending = asked.get(folder);
  if (!pending) {
    pending = projectRoot(folder).then(
      (answer) => {
        const memo = ws.state.rootMemo[folder];
        if (typeof answer === "string" && answer.startsWith("/")) {
          if (memo !== answer) {
            ws.state.rootMemo[folder] = answer;
            persist();
          }
        } else if (answer === "-" && memo) answer = memo;
        answers.set(folder, answer);
      },
      () => void answers.set(folder, folder),
    );
    asked.set(folder, pending);
  }
  return pending;
}

const asRoot = (answer: unknown): string | null =>
  typeof answer === "string" && answer.startsWith("/") ? answer.replace(/(.)\/+$/, "$1") : null;

// A folder's project root as found; undefined until it is known, null
// when there is none.
export function knownRoot(folder: string): string | null | undefined {
  return answers.has(folder) ? asRoot(answers.get(folder)) : undefined;
}

// What filing a session by its folder may rely on: the root found; null
// when the folder lies outside any project; undefined while unknown, or
// when the command had no answer ("-") and nothing was kept, which leaves
// the folder to be placed by its path.
export function filingRoot(folder: string): { asked: boolean; root: string | null | undefined } {
  if (!answers.has(folder)) return { asked: false, root: undefined };
  const answer = answers.get(folder);
  return { asked: true, root: answer === "-" ? undefined : asRoot(answer) };
}
