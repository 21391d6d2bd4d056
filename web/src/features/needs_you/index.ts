// What waits for the person's decision, here and on hosts.
import "./view.css";
import { installNeedsYou } from "./view";

export function install(): void {
  installNeedsYou();
}
