// Host sync in the page: the tick that keeps each project's copies here,
// on its host and at origin on one commit, the project page's row of
// differences with "Bring together", and the sidebar's vault-sync banner.
import "./view.css";
import { mountHostSync, mountVaultBanner } from "./view";

export function install(): void {
  mountHostSync();
  mountVaultBanner();
}
