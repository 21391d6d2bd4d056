// What the companion tool did for the conversation shown: the figures of
// the inspector's Ondrel card and the hint under the conversation.
import { mountUsage } from "./view";

export function install(): void {
  mountUsage();
}
