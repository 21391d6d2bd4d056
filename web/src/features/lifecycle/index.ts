// Done and snoozed sessions: the lifecycle document, the session menu, the
// shortcuts and the periodic pass.
import { mountLifecycle } from "./view";

export function install(): void {
  mountLifecycle();
}
