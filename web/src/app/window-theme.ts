// Keeps the native window's theme and ground colour in step with the page's
// data-theme and the system appearance.
import * as commands from "../core/commands";
import { hasBridge } from "../core/ipc";
import { changeSender, groundLightFor, nativeThemeFor } from "./theme";

export function startWindowTheme(): void {
  if (!hasBridge()) return;
  const root = document.documentElement;
  const media = window.matchMedia("(prefers-color-scheme: light)");
  const sendTheme = changeSender<"light" | "dark" | null>((theme) => commands.setWindowTheme(theme));
  const sendGround = changeSender<boolean>((light) => commands.windowGround(light));
  const update = (withTheme: boolean) => {
    if (withTheme) sendTheme(nativeThemeFor(root.dataset.theme));
    sendGround(groundLightFor(root.dataset.theme, media.matches));
  };
  update(true);
  new MutationObserver(() => update(true)).observe(root, { attributes: true, attributeFilter: ["data-theme"] });
  media.addEventListener("change", () => update(false));
}
