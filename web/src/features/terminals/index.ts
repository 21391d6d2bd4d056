// The terminals feature: shell sessions in the session view.
import { onBoot, registerView } from "../../app/registry";
import { mountShellSessions, paintArea, xtermParts } from "./view";

export function install(): void {
  registerView("session", mountShellSessions);
  // The terminal library loads from the start of the boot, beside the rest
  // of it; the stored sessions come back once it is there (a failure then
  // fails the boot, as any other part the page cannot do without).
  onBoot("start", () => void xtermParts.load().catch(() => undefined));
  onBoot("ready", async () => {
    // The stored workspace may have brought a terminal profile.
    paintArea();
    await xtermParts.load();
  });
}
