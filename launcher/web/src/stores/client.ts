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

export type ClientStateName =
  | 'NotInstalled'
  | 'UpdateAvailable'
  | 'Downloading'
  | 'Paused'
  | 'Verifying'
  | 'Ready'
  | 'Running'
  | 'Error';

export interface UpdateState {
  state: ClientStateName;
  version?: string;
  message?: string;
}

interface ClientState {
  info: Record<string, unknown> | null;
  state: UpdateState | null;
  progress: UpdateProgress | null;
  refresh(): Promise<void>;
  // Reads the client info and leaves `state` as the events set it.
  syncInfo(): Promise<Record<string, unknown> | null>;
  check(): Promise<void>;
  applyState(state: unknown): void;
  applyProgress(progress: UpdateProgress): void;
}

function stateOf(value: unknown): UpdateState | null {
  if (typeof value === 'object' && value !== null && typeof (value as UpdateState).state === 'string') {
    const { state, version, message } = value as UpdateState;
    return { state, ...(version !== undefined && { version }), ...(message !== undefined && { message }) };
  }
  return null;
}

export const useClientStore = create<ClientState>()((set) => ({
  info: null,
  state: null,
  progress: null,
  async refresh() {
    try {
      const info = (await clientCommands.info()) as Record<string, unknown>;
      set({ info, state: stateOf(info) });
    } catch {
      // the footer shows the last known state
    }
  },
  async syncInfo() {
    try {
      const info = (await clientCommands.info()) as Record<string, unknown>;
      set({ info });
      return info;
    } catch {
      return null;
    }
  },
  async check() {
    try {
      await clientCommands.check();
    } catch {
      // the new state, an error included, comes as an event
    }
  },
  applyState: (state) => set({ state: stateOf(state) }),
  applyProgress: (progress) => set({ progress }),
}));

export function resetClientStore(): void {
  useClientStore.setState({ info: null, state: null, progress: null });
}
