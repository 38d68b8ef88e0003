// What the settings view's controls do, and the one-time choice of a game language.
import { gameCommands, type Settings } from '../bridge/bridge';
import { settingsErrorText } from '../i18n/errorText';
import { formatSize } from '../i18n/format';
import { currentLanguage, i18n, resolveLanguage } from '../i18n/i18n';
import { useClientStore } from '../stores/client';
import { useSettingsStore } from '../stores/settings';
import { useUiStore } from '../stores/ui';
import { updatePending, wantedGameLanguage } from './rules';

// A change that applies later stays on screen a little longer.
const LATER_TOAST_MS = 6000;

const toast = (...args: Parameters<ReturnType<typeof useUiStore.getState>['toast']>) =>
  useUiStore.getState().toast(...args);

export async function saveSettingChange(patch: Partial<Settings>): Promise<void> {
  const store = useSettingsStore.getState();
  const stored = store.settings;
  if (stored && (Object.keys(patch) as Array<keyof Settings>).every((k) => stored[k] === patch[k])) return;
  if (!(await store.save(patch))) {
    const error = useSettingsStore.getState().error;
    if (error?.code === 'game_running') toast(i18n.t('settings.gameRunning'), 'error');
    else if (error?.code === 'game_language_busy') toast(i18n.t('settings.gameLanguageBusy'), 'error');
    else toast(settingsErrorText(error, i18n.t), 'error');
    return;
  }
  const client = useClientStore.getState();
  if ('install_dir' in patch) {
    const path = useSettingsStore.getState().settings?.install_dir ?? patch.install_dir;
    toast(i18n.t('settings.installDirSaved', { path }), 'success');
    void client.check();
    return;
  }
  if ('game_language' in patch) {
    await client.syncInfo();
    const info = useClientStore.getState().info;
    const code = patch.game_language ?? '';
    const entry = info?.game_languages?.find((l) => l.code === code);
    const applied = info?.game_language_applied;
    const needed = !!applied && code !== '' && code !== applied;
    client.setLanguageSwitch(needed ? code : null);
    if (needed && !updatePending(info) && entry && entry.switch_size > 0) {
      toast(
        i18n.t('settings.gameLanguageSwitching', { name: entry.name, size: formatSize(entry.switch_size, currentLanguage()) }),
        'info',
      );
      return;
    }
  }
  toast(i18n.t('settings.saved'), 'success');
}

// Leaving the folder field: an empty field puts the stored folder back.
export async function commitInstallFolder(text: string, restore: (stored: string) => void): Promise<void> {
  const trimmed = text.trim();
  const stored = useSettingsStore.getState().settings?.install_dir ?? '';
  if (trimmed === '') {
    restore(stored);
    return;
  }
  await saveSettingChange({ install_dir: trimmed });
}

export async function pickInstallFolder(show: (folder: string) => void): Promise<void> {
  let picked: string | null = null;
  try {
    picked = await gameCommands.pickInstallDir();
  } catch {
    return;
  }
  if (typeof picked !== 'string') return;
  show(picked);
  await saveSettingChange({ install_dir: picked });
}

export async function toggleVulkan(on: boolean): Promise<void> {
  const store = useSettingsStore.getState();
  if (on === store.settings?.vulkan_dxvk) return;
  const saved = await store.save({ vulkan_dxvk: on });
  // The store's error belongs to whichever save ran last: a save queued meanwhile clears it
  // before the client info comes back, so this one's refusal is taken now.
  const error = saved ? null : useSettingsStore.getState().error;
  await useClientStore.getState().syncInfo();
  if (!saved) {
    if (error?.code === 'game_running') toast(i18n.t('settings.vulkanAfterGame'), 'info', LATER_TOAST_MS);
    else if (error?.code === 'overlay_busy') toast(i18n.t('settings.vulkanBusy'), 'error');
    else if (error?.code === 'vulkan_missing') toast(i18n.t('settings.vulkanMissing'), 'error');
    else toast(settingsErrorText(error, i18n.t), 'error');
    return;
  }
  if (on) useUiStore.getState().setVulkanFailed(false);
  toast(i18n.t(on ? 'settings.vulkanOn' : 'settings.vulkanOff'), 'success');
}

export async function applyGameLanguageNow(): Promise<void> {
  const settings = useSettingsStore.getState().settings;
  const client = useClientStore.getState();
  if (settings) client.setLanguageSwitch(wantedGameLanguage(settings, client.info));
  await client.check();
  const state = useClientStore.getState().state.state;
  if (state === 'UpdateAvailable') await client.start();
  else if (state === 'Paused') await client.resume();
  const lastError = useClientStore.getState().lastError;
  if (lastError) toast(lastError, 'error');
}

let chosen = false;

// Once per page, when the settings and the client info are both known and no game language is
// stored. It queues behind the player's own saves and writes only while the field is still
// empty, so a choice the player made in the same moment is never overwritten.
export async function chooseGameLanguage(): Promise<void> {
  const settings = useSettingsStore.getState().settings;
  const info = useClientStore.getState().info;
  if (chosen || !settings || !info || settings.game_language !== '') return;
  chosen = true;
  const choice = info.local_version === null && resolveLanguage(settings.language) === 'ru' ? 'ru' : 'en';
  const saved = await useSettingsStore.getState().save({ game_language: choice }, (s) => s.game_language === '');
  if (saved) await useClientStore.getState().syncInfo();
}

// Watches both stores and makes the choice when it is due.
export function followGameLanguageChoice(): () => void {
  const run = () => void chooseGameLanguage();
  const stopSettings = useSettingsStore.subscribe(run);
  const stopClient = useClientStore.subscribe(run);
  run();
  return () => {
    stopSettings();
    stopClient();
  };
}

export function resetGameLanguageChoice(): void {
  chosen = false;
}
