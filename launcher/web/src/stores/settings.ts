// The page's copy of the launcher settings and application information, saved in order.
import { create } from 'zustand';
import {
  type AppError,
  type AppInfo,
  type Settings,
  SETTINGS_BUSY_CODES,
  normalizeError,
  settingsCommands,
} from '../bridge/bridge';
import { applyLanguage } from '../i18n/i18n';

interface SettingsState {
  settings: Settings | null;
  appInfo: AppInfo | null;
  saving: boolean;
  error: AppError | null;
  load(): Promise<void>;
  // Loads when nothing is loaded yet: the settings view and the install dialog call it on open.
  ensureLoaded(): Promise<void>;
  // `when` is asked with the record current when the step runs; false sends nothing.
  save(patch: Partial<Settings>, when?: (current: Settings) => boolean): Promise<boolean>;
}

let chain: Promise<unknown> = Promise.resolve();
// The last load failed: the next save (or a view that needs the settings) loads again.
let loadFailed = false;

export const useSettingsStore = create<SettingsState>()((set, get) => ({
  settings: null,
  appInfo: null,
  saving: false,
  error: null,

  async load() {
    const [settings, appInfo] = await Promise.allSettled([
      settingsCommands.get(),
      settingsCommands.appInfo(),
    ]);
    if (settings.status === 'fulfilled' && appInfo.status === 'fulfilled') {
      loadFailed = false;
      applyLanguage(settings.value.language);
      set({ settings: settings.value, appInfo: appInfo.value, error: null });
      return;
    }
    const failure = settings.status === 'rejected' ? settings.reason : (appInfo as PromiseRejectedResult).reason;
    loadFailed = true;
    set({ error: normalizeError(failure) });
  },

  async ensureLoaded() {
    if (!get().settings) await get().load();
  },

  save(patch, when) {
    const step = chain.then(async () => {
      // One failed load must not disable saving for the rest of the run.
      if (!get().settings && loadFailed) await get().load();
      const current = get().settings;
      if (!current || (when && !when(current))) return false;
      set({ saving: true, error: null });
      try {
        const reply = await settingsCommands.set({ ...current, ...patch });
        applyLanguage(reply.language);
        set({ settings: reply, saving: false });
        return true;
      } catch (e) {
        const error = normalizeError(e);
        let reread: Settings | null = null;
        if (error.code && (SETTINGS_BUSY_CODES as readonly string[]).includes(error.code)) {
          try {
            reread = await settingsCommands.get();
          } catch {
            reread = null;
          }
          if (reread) applyLanguage(reread.language);
        }
        set(reread ? { saving: false, error, settings: reread } : { saving: false, error });
        return false;
      }
    });
    chain = step.catch(() => {});
    return step;
  },
}));

// Tests start each case with an empty store and an idle chain.
export function resetSettingsStore(): void {
  chain = Promise.resolve();
  loadFailed = false;
  useSettingsStore.setState({ settings: null, appInfo: null, saving: false, error: null });
}
