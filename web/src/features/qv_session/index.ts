// The companion tool's saved sessions and hand-off packages in a session's
// details.
import { mountQvCard } from "./view";

export function install(): void {
  mountQvCard();
}
