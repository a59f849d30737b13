import { create } from "zustand";
import { newId } from "../lib/id";

export type ToastVariant = "info" | "success" | "warning" | "danger";

export interface Toast {
  id: string;
  title: string;
  description?: string;
  variant: ToastVariant;
}

interface ToastState {
  toasts: Toast[];
  push: (toast: Omit<Toast, "id">) => string;
  dismiss: (id: string) => void;
}

export const toastStore = create<ToastState>()((set) => ({
  toasts: [],
  push: (toast) => {
    const id = newId();
    set((s) => ({ toasts: [...s.toasts, { ...toast, id }] }));
    return id;
  },
  dismiss: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
}));

function shortcut(variant: ToastVariant) {
  return (title: string, description?: string) =>
    toastStore
      .getState()
      .push(description === undefined ? { title, variant } : { title, description, variant });
}

export const toast = {
  info: shortcut("info"),
  success: shortcut("success"),
  warning: shortcut("warning"),
  danger: shortcut("danger"),
};
