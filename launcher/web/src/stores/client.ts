// The game client's state as the backend announces it.
import { create } from 'zustand';
import { clientCommands } from '../bridge/bridge';

export interface UpdateProgress {
  downloaded: number;
  total: number;
  speed_bps: number;
  eta_s: number | null;
  current_file: string | null;
  phase: 'download' | 'verify';
}

interface ClientState {
  info: Record<string, unknown> | null;
  state: unknown;
  progress: UpdateProgress | null;
  refresh(): Promise<void>;
  applyState(state: unknown): void;
  applyProgress(progress: UpdateProgress): void;
}

export const useClientStore = create<ClientState>()((set) => ({
  info: null,
  state: null,
  progress: null,
  async refresh() {
    try {
      const info = (await clientCommands.info()) as Record<string, unknown>;
      set({ info, state: info?.state ?? null });
    } catch {
      // the footer shows the last known state
    }
  },
  applyState: (state) => set({ state }),
  applyProgress: (progress) => set({ progress }),
}));
