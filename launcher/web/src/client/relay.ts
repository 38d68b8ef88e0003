// The relay switch of the footer and the settings view: the relay the server offers and whether
// the player wants it.
import { settingsErrorText } from '../i18n/errorText';
import { i18n } from '../i18n/i18n';
import { useClientStore } from '../stores/client';
import { useSettingsStore } from '../stores/settings';
import { useUiStore } from '../stores/ui';

export interface Relay {
  name: string;
  login_address: string;
  voice_host: string | null;
}

// A change made while the game runs applies at its next start.
const NEXT_LAUNCH_TOAST_MS = 6000;

export function offeredRelay(server: unknown): Relay | null {
  const relay = (server as { relay?: Relay | null } | null)?.relay;
  return relay && typeof relay.name === 'string' ? relay : null;
}

export function useRelay() {
  const relay = useUiStore((s) => offeredRelay(s.server));
  const enabled = useSettingsStore((s) => s.settings?.use_relay === true);
  return {
    relay,
    enabled,
    active: enabled && relay !== null,
    hint: relay ? i18n.t('server.relayHint', { name: relay.name }) : '',
  };
}

export async function toggleRelay(value: boolean): Promise<void> {
  const settings = useSettingsStore.getState();
  if (value === (settings.settings?.use_relay === true)) return;
  const ui = useUiStore.getState();
  if (!(await settings.save({ use_relay: value }))) {
    ui.toast(settingsErrorText(useSettingsStore.getState().error, i18n.t), 'error');
    return;
  }
  if (useClientStore.getState().state.state === 'Running') {
    ui.toast(i18n.t('server.relayNextLaunch'), 'info', NEXT_LAUNCH_TOAST_MS);
  } else {
    ui.toast(i18n.t('settings.saved'), 'success');
  }
  void ui.refreshPing();
}
