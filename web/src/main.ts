import { invoke } from "./ipc";
import "./style.css";

const app = document.getElementById("app");
if (app) {
  app.innerHTML = '<main class="boot"><h1>Ondrel Code</h1><p id="boot-status">Starting…</p></main>';
}
const dark = document.documentElement.dataset.theme !== "light";
invoke("window_ground", { light: !dark })
  .then(() => {
    const s = document.getElementById("boot-status");
    if (s) s.textContent = "Ready.";
    document.documentElement.dataset.booted = "1";
  })
  .catch((e: unknown) => {
    const s = document.getElementById("boot-status");
    if (s) s.textContent = "Ondrel did not start: " + String(e);
  });
