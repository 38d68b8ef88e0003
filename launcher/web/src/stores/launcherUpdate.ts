// What the backend tells about the launcher's own updates.
import { create } from 'zustand';

export interface LauncherUpdateProgress {
  downloaded: number;
  total: number | null;
  phase: 'download' | 'install';
}

interface LauncherUpdateState {
  info: Record<string, unknown> | null;
  progress: LauncherUpdateProgress | null;
  applyInfo(info: Record<string, unknown>): void;
  applyProgress(progress: LauncherUpdateProgress): void;
}

export const useLauncherUpdateStore = create<LauncherUpdateState>()((set) => ({
  info: null,
  progress: null,
  applyInfo: (info) => set({ info }),
  applyProgress: (progress) => set({ progress }),
}));
