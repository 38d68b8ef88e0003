// Interface-wide state: the server's status, the Vulkan failure notice and toasts.
import { create } from 'zustand';

export type ToastKind = 'info' | 'success' | 'error';
export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
  until: number;
}

interface UiState {
  server: Record<string, unknown> | null;
  vulkanFailed: boolean;
  toasts: Toast[];
  setServer(server: Record<string, unknown>): void;
  setVulkanFailed(failed: boolean): void;
  toast(text: string, kind?: ToastKind, durationMs?: number): void;
  dismiss(id: number): void;
}

let nextToast = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

export const useUiStore = create<UiState>()((set, get) => ({
  server: null,
  vulkanFailed: false,
  toasts: [],
  setServer: (server) => set({ server }),
  setVulkanFailed: (vulkanFailed) => set({ vulkanFailed }),
  toast(text, kind = 'info', durationMs = 4000) {
    // The same text of the same kind shows once; its time starts again.
    const same = get().toasts.find((t) => t.text === text && t.kind === kind);
    const id = same ? same.id : nextToast++;
    const entry: Toast = { id, text, kind, until: Date.now() + durationMs };
    set({ toasts: same ? get().toasts.map((t) => (t.id === id ? entry : t)) : [...get().toasts, entry] });
    clearTimeout(timers.get(id));
    timers.set(id, setTimeout(() => get().dismiss(id), durationMs));
  },
  dismiss(id) {
    clearTimeout(timers.get(id));
    timers.delete(id);
    set({ toasts: get().toasts.filter((t) => t.id !== id) });
  },
}));
