// Offers to turn Vulkan mode off after a game session in it ended badly.
import { useTranslation } from 'react-i18next';
import { settingsErrorText } from '../i18n/errorText';
import { i18n } from '../i18n/i18n';
import { useClientStore } from '../stores/client';
import { useSettingsStore } from '../stores/settings';
import { useUiStore } from '../stores/ui';
import { Button } from './controls';
import { Icon } from './Icon';

export async function turnVulkanOff(): Promise<void> {
  const ui = useUiStore.getState();
  if (!(await useSettingsStore.getState().save({ vulkan_dxvk: false }))) {
    const error = useSettingsStore.getState().error;
    if (error?.code === 'game_running') ui.toast(i18n.t('settings.vulkanAfterGame'), 'info', 6000);
    else ui.toast(settingsErrorText(error, i18n.t), 'error', 6000);
    return;
  }
  ui.setVulkanFailed(false);
  await useClientStore.getState().syncInfo();
  ui.toast(i18n.t('settings.vulkanOff'), 'success');
}

export function VulkanFailedBanner() {
  const { t } = useTranslation();
  const failed = useUiStore((s) => s.vulkanFailed);
  const vulkanOn = useSettingsStore((s) => s.settings?.vulkan_dxvk === true);
  const saving = useSettingsStore((s) => s.saving);
  if (!failed || !vulkanOn) return null;
  return (
    <div className="vulkan-banner" role="alert">
      <span className="text-warn flex"><Icon name="warning" /></span>
      <span className="grow">{t('vulkanFailed.text')}</span>
      <Button small busy={saving} onClick={() => void turnVulkanOff()}>{t('vulkanFailed.turnOff')}</Button>
      <button type="button" className="toast-close" aria-label={t('vulkanFailed.dismiss')}
        onClick={() => useUiStore.getState().setVulkanFailed(false)}>
        <Icon name="close" size={12} />
      </button>
    </div>
  );
}
