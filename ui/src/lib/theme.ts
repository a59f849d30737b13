// Turning a theme preference into the theme in force, and class merging for components.
import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";
import type { ResolvedTheme, ThemePreference } from "../api/types";

export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

export function applyTheme(preference: ThemePreference): ResolvedTheme {
  const resolved: ResolvedTheme =
    preference === "system" ? (systemPrefersDark() ? "dark" : "light") : preference;
  const root = document.documentElement;
  root.classList.toggle("light", resolved === "light");
  root.style.colorScheme = resolved;
  return resolved;
}

export function classNames(...parts: ClassValue[]): string {
  return twMerge(clsx(parts));
}
