// The theme choice and what the native window is told about it.

export type ThemeChoice = "system" | "light" | "dark";
export type DataTheme = "light" | "dark" | "auto";

export const THEME_KEY = "ondrel.theme";

export const THEME_CHOICES: Array<{ id: ThemeChoice; label: string; description: string }> = [
  { id: "system", label: "System", description: "System follows your computer's light or dark appearance." },
  { id: "light", label: "Light", description: "Light, whatever your computer's appearance." },
  { id: "dark", label: "Dark", description: "Dark, whatever your computer's appearance." },
];

export function normalizeChoice(v: unknown): ThemeChoice {
  return v === "light" || v === "dark" || v === "system" ? v : "system";
}

export function dataThemeFor(choice: ThemeChoice): DataTheme {
  return choice === "system" ? "auto" : choice;
}

export function nativeThemeFor(dataTheme: string | undefined): "light" | "dark" | null {
  return dataTheme === "light" || dataTheme === "dark" ? dataTheme : null;
}

export function groundLightFor(dataTheme: string | undefined, systemLight: boolean): boolean {
  return dataTheme === "light" || (dataTheme !== "dark" && systemLight);
}

// Sends a value only when it differs from the last one sent; a failed send
// forgets the value (unless a newer one went out meanwhile) so that the next
// change sends again.
export function changeSender<T>(send: (v: T) => Promise<unknown>) {
  let last: { v: T } | null = null;
  let serial = 0;
  return (v: T): void => {
    if (last && last.v === v) return;
    last = { v };
    const mine = ++serial;
    send(v).catch(() => {
      if (serial === mine) last = null;
    });
  };
}
