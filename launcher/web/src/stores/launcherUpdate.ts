// What the backend tells about the launcher's own updates, and the installation of one.
import { create } from 'zustand';
import { launcherUpdateCommands, normalizeError } from '../bridge/bridge';
import { percentOf } from '../i18n/format';
import { i18n } from '../i18n/i18n';
import type { ClientStateName } from './client';
import { useUiStore } from './ui';

export interface LauncherUpdateInfo {
  current: string;
  available: boolean;
  version: string | null;
  notes: string | null;
  pub_date: string | null;
  size: number | null;
  mandatory: boolean;
  min_version: string | null;
  must_update: boolean;
}

export interface LauncherUpdateProgress {
  downloaded: number;
  total: number | null;
  phase: 'download' | 'install';
}

// The backend's refusals of an installation, with the text the player reads.
export const REFUSAL_TEXTS: Record<string, string> = {
  launcher_update_busy: 'launcherUpdate.launcherUpdateBusy',
  game_running: 'launcherUpdate.launcherUpdateGameRunning',
};
const REFUSAL_TOAST_MS = 8000;

// Why an installation would be refused now; null when nothing stands in the way.
export function busyText(state: ClientStateName): string | null {
  if (state === 'Running') return i18n.t('launcherUpdate.launcherUpdateGameRunning');
  if (state === 'Downloading' || state === 'Verifying') return i18n.t('launcherUpdate.launcherUpdateBusy');
  return null;
}

interface LauncherUpdateState {
  info: LauncherUpdateInfo | null;
  progress: LauncherUpdateProgress | null;
  installing: boolean;
  error: string | null;
  dismissedVersion: string | null;
  check(): Promise<void>;
  install(): Promise<void>;
  dismiss(): void;
  applyInfo(info: LauncherUpdateInfo): void;
  applyProgress(progress: LauncherUpdateProgress): void;
}

const initial = {
  info: null,
  progress: null,
  installing: false,
  error: null,
  dismissedVersion: null,
};

export const useLauncherUpdateStore = create<LauncherUpdateState>()((set, get) => ({
  ...initial,
  async check() {
    try {
      const info = (await launcherUpdateCommands.check()) as LauncherUpdateInfo;
      set({ info, error: null });
    } catch (e) {
      set({ error: normalizeError(e).message });
    }
  },
  async install() {
    if (get().installing) return;
    set({ installing: true, error: null, progress: { downloaded: 0, total: null, phase: 'download' } });
    try {
      // With the bootstrap beside it the launcher ends here and the call never answers.
      await launcherUpdateCommands.install();
    } catch (e) {
      const error = normalizeError(e);
      const key = error.code !== undefined ? REFUSAL_TEXTS[error.code] : undefined;
      const text = key ? i18n.t(key) : error.message;
      set({ installing: false, progress: null, error: text });
      if (key) useUiStore.getState().toast(text, 'error', REFUSAL_TOAST_MS);
    }
  },
  dismiss: () => set({ dismissedVersion: get().info?.version ?? null }),
  applyInfo: (info) => set(get().installing ? { info } : { info, error: null }),
  applyProgress: (progress) => set({ progress }),
}));

export function resetLauncherUpdateStore(): void {
  useLauncherUpdateStore.setState({ ...initial });
}

// Banner and dialog share the bar and its label.
export function launcherPercent(progress: LauncherUpdateProgress | null): number {
  return progress?.total ? percentOf(progress.downloaded, progress.total) : 0;
}

export function progressLabel(progress: LauncherUpdateProgress | null): string {
  if (progress?.phase === 'install') return i18n.t('launcherUpdate.installing');
  return i18n.t('launcherUpdate.downloading', { pct: launcherPercent(progress) });
}
