// The project roots of folders as the command `project_root` answered
// them: each folder is asked once for the life of the page, and a failed
// lookup is remembered as none. A root found is also kept in the workspace,
// and used after a restart when the command has no answer ("-").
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
      () => void answers.set(folder, null),
    );
    asked.set(folder, pending);
  }
  return pending;
}

// A folder's project root as found; undefined until it is known, null
// when there is none.
export function knownRoot(folder: string): string | null | undefined {
  if (!answers.has(folder)) return undefined;
  const answer = answers.get(folder);
  return typeof answer === "string" && answer.startsWith("/") ? answer.replace(/(.)\/+$/, "$1") : null;
}
