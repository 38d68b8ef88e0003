// The game client's state as the backend announces it, and the actions that drive the updater
// and the game launch. No action lets a failure escape: it lands in `lastError`, a toast, or
// nowhere (a refusal because the updater is in another state).
import { create } from 'zustand';
import { clientCommands, gameCommands, normalizeError } from '../bridge/bridge';
import { i18n } from '../i18n/i18n';
import { useUiStore } from './ui';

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

export const BUSY_STATES: readonly ClientStateName[] = ['Downloading', 'Verifying', 'Running'];
export const isBusy = (state: ClientStateName) => BUSY_STATES.includes(state);

export interface UpdateState {
  state: ClientStateName;
  version?: string;
  message?: string;
}

export interface GameLanguage {
  code: string;
  name: string;
  switch_size: number;
  current: boolean;
}

export interface Overlay {
  id: string;
  name: string;
  total_size: number;
  switch_size: number;
  available: boolean;
  wanted: boolean;
  applied: boolean;
}

export interface ClientInfo extends UpdateState {
  local_version: string | null;
  remote_version: string | null;
  install_dir: string;
  installed_size: number;
  total_size: number;
  pending_size: number;
  pending_files: number;
  exe_present?: boolean;
  game_language?: string;
  game_language_applied: string | null;
  game_language_partial: boolean;
  game_languages: GameLanguage[];
  text_override?: boolean;
  optional_overlays: Overlay[];
  optional_deferred: boolean;
  vulkan_available: boolean;
}

// The running game holds the client's files: this refusal gets a toast of its own.
export const GAME_RUNNING_TOAST_MS = 8000;

interface ClientState {
  state: UpdateState;
  info: ClientInfo | null;
  progress: UpdateProgress | null;
  checking: boolean;
  lastError: string | null;
  languageSwitch: string | null;
  installPrompt: boolean;
  applyState(state: UpdateState): void;
  applyProgress(progress: UpdateProgress): void;
  setLanguageSwitch(code: string | null): void;
  setInstallPrompt(open: boolean): void;
  refresh(): Promise<void>;
  // Reads the client info and leaves `state` as the events set it: a refresh could roll the
  // state back past a newer event.
  syncInfo(): Promise<void>;
  check(): Promise<void>;
  start(): Promise<void>;
  pause(): Promise<void>;
  resume(): Promise<void>;
  cancel(): Promise<void>;
  verify(): Promise<void>;
  launch(): Promise<void>;
  primaryAction(): Promise<void>;
}

export function statePart(value: UpdateState): UpdateState {
  const { state } = value;
  if (state === 'UpdateAvailable') return { state, version: value.version ?? '' };
  if (state === 'Error') return { state, message: value.message ?? '' };
  return { state };
}

const initial = {
  state: { state: 'NotInstalled' } as UpdateState,
  info: null,
  progress: null,
  checking: false,
  lastError: null,
  languageSwitch: null,
  installPrompt: false,
};

const KEEPS_PROGRESS: readonly ClientStateName[] = ['Downloading', 'Verifying', 'Paused'];

export const useClientStore = create<ClientState>()((set, get) => {
  async function action(send: () => Promise<unknown>): Promise<void> {
    set({ lastError: null });
    try {
      await send();
      return;
    } catch (e) {
      const error = normalizeError(e);
      if (error.code === 'game_running') {
        useUiStore.getState().toast(i18n.t('client.gameRunning'), 'error', GAME_RUNNING_TOAST_MS);
      } else if (error.kind !== 'invalid_state') {
        set({ lastError: error.message });
      }
    }
    await get().refresh();
  }
  // A status read moves the state as an event does: progress lives only through a download,
  // a check or a pause.
  function takeStatus(info: ClientInfo) {
    const state = statePart(info);
    set({ info, state, progress: KEEPS_PROGRESS.includes(state.state) ? get().progress : null });
  }
  const installed = () => (get().info?.installed_size ?? 0) !== 0;

  return {
    ...initial,
    applyState(next) {
      if (typeof next?.state !== 'string') return;
      const part = statePart(next);
      const info = get().info;
      set({
        state: part,
        info: info ? { ...info, ...part } : null,
        progress: KEEPS_PROGRESS.includes(part.state) ? get().progress : null,
      });
    },
    applyProgress: (progress) => set({ progress }),
    setLanguageSwitch: (languageSwitch) => set({ languageSwitch }),
    setInstallPrompt: (installPrompt) => set({ installPrompt }),
    async refresh() {
      try {
        takeStatus((await clientCommands.info()) as ClientInfo);
      } catch (e) {
        set({ lastError: normalizeError(e).message });
      }
    },
    async syncInfo() {
      try {
        const info = (await clientCommands.info()) as ClientInfo;
        set({ info: { ...info, ...get().state } });
      } catch (e) {
        set({ lastError: normalizeError(e).message });
      }
    },
    async check() {
      set({ checking: true, lastError: null });
      try {
        takeStatus((await clientCommands.check()) as ClientInfo);
      } catch (e) {
        set({ lastError: normalizeError(e).message });
      } finally {
        set({ checking: false });
      }
    },
    start: () => action(clientCommands.start),
    pause: () => action(clientCommands.pause),
    resume: () => action(clientCommands.resume),
    cancel: () => action(clientCommands.cancel),
    verify: () => action(clientCommands.verify),
    launch: () => action(gameCommands.launch),
    async primaryAction() {
      switch (get().state.state) {
        case 'NotInstalled':
          if (installed()) return get().start();
          return get().setInstallPrompt(true);
        case 'UpdateAvailable':
          return get().start();
        case 'Downloading':
          return get().pause();
        case 'Paused':
          return get().resume();
        case 'Ready':
          return get().launch();
        case 'Error': {
          await get().check();
          const now = get().state.state;
          if (now === 'NotInstalled' && !installed()) return get().setInstallPrompt(true);
          if (now === 'NotInstalled' || now === 'UpdateAvailable') return get().start();
          return;
        }
        default:
          return;
      }
    },
  };
});

export function resetClientStore(): void {
  useClientStore.setState({ ...initial });
}
