// The stored theme choice.
import { dataThemeFor, normalizeChoice, THEME_KEY, type ThemeChoice } from "./theme";

export function readTheme(): ThemeChoice {
  try {
    return normalizeChoice(localStorage.getItem(THEME_KEY));
  } catch {
    return "system";
  }
}

export function writeTheme(choice: ThemeChoice): void {
  try {
    localStorage.setItem(THEME_KEY, choice);
  } catch {
    // Storage may be unavailable; the page still follows the system.
  }
}

export function applyTheme(choice: ThemeChoice): void {
  document.documentElement.dataset.theme = dataThemeFor(choice);
  writeTheme(choice);
}
