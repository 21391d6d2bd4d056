// Agents' requests for secrets: the check of the caller, the card and its
// notices.
import "./view.css";
import { installSecretRequests } from "./view";

export function install(): void {
  installSecretRequests();
}
