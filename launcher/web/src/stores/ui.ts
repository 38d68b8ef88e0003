// Interface-wide state: the current view, toasts, the news item on display, the server's status
// and ping, and the Vulkan failure notice.
import { create } from 'zustand';
import { newsCommands } from '../bridge/bridge';
import type { NewsItem } from '../news/newsStore';

export type ToastKind = 'info' | 'success' | 'error';
export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export const VIEWS = ['news', 'account', 'friends', 'mods', 'updates', 'settings'] as const;
export type ViewId = (typeof VIEWS)[number];

export interface ServerStatus {
  online: boolean;
  players: number;
  in_battle: number;
  registration_open: boolean;
  login_address: string | null;
  version: string | null;
  [key: string]: unknown;
}

// What the page keeps when the status service cannot be reached.
export const OFFLINE_STATUS: ServerStatus = {
  online: false,
  players: 0,
  in_battle: 0,
  registration_open: true,
  login_address: null,
  version: null,
};

interface UiState {
  view: ViewId;
  toasts: Toast[];
  openNews: NewsItem | null;
  server: ServerStatus | null;
  ping: number | null;
  serverChecked: boolean;
  vulkanFailed: boolean;
  setView(view: ViewId): void;
  toast(text: string, kind?: ToastKind, durationMs?: number): void;
  dismissToast(id: number): void;
  showNews(item: NewsItem | null): void;
  pollServer(): Promise<void>;
  refreshPing(): Promise<void>;
  setServer(server: ServerStatus): void;
  setVulkanFailed(failed: boolean): void;
}

let lastToastId = 0;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

async function pingOrNull(): Promise<number | null> {
  try {
    const value = await newsCommands.ping();
    return typeof value === 'number' ? value : null;
  } catch {
    return null;
  }
}

const initial = {
  view: 'news' as ViewId,
  toasts: [] as Toast[],
  openNews: null,
  server: null,
  ping: null,
  serverChecked: false,
  vulkanFailed: false,
};

export const useUiStore = create<UiState>()((set, get) => ({
  ...initial,
  setView: (view) => set({ view }),
  toast(text, kind = 'info', durationMs = 4000) {
    // The same text of the same kind shows once; its time starts again.
    const same = get().toasts.find((t) => t.text === text && t.kind === kind);
    const id = same ? same.id : ++lastToastId;
    if (!same) set({ toasts: [...get().toasts, { id, kind, text }] });
    clearTimeout(timers.get(id));
    timers.set(id, setTimeout(() => get().dismissToast(id), durationMs));
  },
  dismissToast(id) {
    clearTimeout(timers.get(id));
    timers.delete(id);
    set({ toasts: get().toasts.filter((t) => t.id !== id) });
  },
  showNews: (openNews) => set({ openNews }),
  async pollServer() {
    const [status, ping] = await Promise.all([
      newsCommands.status().then(
        (s) => s as ServerStatus,
        () => OFFLINE_STATUS,
      ),
      pingOrNull(),
    ]);
    set({ server: status, ping, serverChecked: true });
  },
  async refreshPing() {
    set({ ping: await pingOrNull() });
  },
  setServer: (server) => set({ server, serverChecked: true }),
  setVulkanFailed: (vulkanFailed) => set({ vulkanFailed }),
}));

export function resetUiStore(): void {
  for (const timer of timers.values()) clearTimeout(timer);
  timers.clear();
  useUiStore.setState({ ...initial });
}
