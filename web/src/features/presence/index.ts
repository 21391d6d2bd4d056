// Presence: who of the team works where, on other computers.
import { onBoot } from "../../app/registry";
import { mountPresence, startPresence } from "./view";

export function install(): void {
  mountPresence();
  onBoot("jobs", startPresence);
}
