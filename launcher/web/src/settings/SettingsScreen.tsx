// The launcher settings: every control saves at once and says how it went in a toast.
import { type ReactNode, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { gameCommands } from '../bridge/bridge';
import { toggleRelay, useRelay } from '../client/relay';
import { currentLanguage, NATIVE_NAMES } from '../i18n/i18n';
import { isBusy, useClientStore } from '../stores/client';
import { useSettingsStore } from '../stores/settings';
import { Button, TextField } from '../ui/controls';
import { SelectField, ToggleRow } from '../ui/fields';
import { Icon } from '../ui/Icon';
import { blurredByDialog } from '../ui/ModalLayer';
import {
  applyGameLanguageNow,
  commitInstallFolder,
  pickInstallFolder,
  saveSettingChange,
  toggleVulkan,
} from './actions';
import {
  gameLanguageHintSize,
  gameLanguageNotice,
  gameLanguageOptions,
  type Notice,
  showsVulkan,
  speedLimitOptions,
  vulkanNotice,
  wantedGameLanguage,
} from './rules';

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="card settings-section">
      <div className="settings-section-title">{title}</div>
      {children}
    </section>
  );
}

function TwoColumns({ children }: { children: ReactNode }) {
  return (
    <div className="settings-columns">
      <div>{children}</div>
      <div />
    </div>
  );
}

function NoticeLine({ notice, children }: { notice: Notice; children?: ReactNode }) {
  return (
    <div className="settings-notice flex gap8 center-v">
      <span className={notice.tone === 'accent' ? 'text-accent' : 'text-warn'} data-testid="settings-notice">
        {notice.text}
      </span>
      {children}
    </div>
  );
}

function InstallFolder({ stored, busy }: { stored: string; busy: boolean }) {
  const { t } = useTranslation();
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  const client = useClientStore.getState;
  return (
    <>
      <div className="flex gap8 settings-folder-row">
        <div className="grow">
          <TextField label={t('settings.installDir')} value={text} onChange={setText} disabled={busy}
            hint={<span className={busy ? 'field-hint text-accent' : 'field-hint'}>
              {t(busy ? 'settings.busy' : 'settings.installDirHint')}
            </span>}
            onBlur={(e) => {
              if (!blurredByDialog(e)) void commitInstallFolder(e.currentTarget.value, setText);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') e.currentTarget.blur();
              if (e.key === 'Escape') {
                // Put the stored folder back first, so leaving the field saves nothing.
                e.currentTarget.value = stored;
                setText(stored);
                e.currentTarget.blur();
              }
            }} />
        </div>
        <div className="settings-browse">
          <Button small disabled={busy} onClick={() => void pickInstallFolder(setText)}>
            <Icon name="folder" size={13} />
            {t('settings.browse')}
          </Button>
        </div>
      </div>
      <div className="flex gap8">
        <Button variant="dark" small disabled={busy} onClick={() => void client().verify()}>
          <Icon name="check" size={13} />
          {t('settings.verifyFiles')}
        </Button>
        <Button variant="dark" small onClick={() => void gameCommands.openInstallDir().catch(() => {})}>
          <Icon name="folder" size={13} />
          {t('settings.openFolder')}
        </Button>
      </div>
    </>
  );
}

export function SettingsScreen() {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const appInfo = useSettingsStore((s) => s.appInfo);
  const saving = useSettingsStore((s) => s.saving);
  const state = useClientStore((s) => s.state.state);
  const info = useClientStore((s) => s.info);
  const checking = useClientStore((s) => s.checking);
  const { relay, enabled: relayOn, hint: relayHint } = useRelay();
  useEffect(() => void useSettingsStore.getState().ensureLoaded(), []);
  if (!settings) return null;
  const lang = currentLanguage();
  const busy = isBusy(state);
  const gameLanguage = wantedGameLanguage(settings, info);
  const languageNotice = gameLanguageNotice(t, lang, settings, state, info);
  const vulkan = vulkanNotice(t, lang, state, info);
  const vulkanMissing = info?.vulkan_available === false && !settings.vulkan_dxvk;
  const languages = [
    { value: 'auto', label: t('settings.languageAuto') },
    ...Object.entries(NATIVE_NAMES).map(([value, label]) => ({ value, label })),
  ];
  return (
    <div className="flex col gap16" data-testid="settings">
      <div>
        <h1 className="view-title">{t('settings.title')}</h1>
        <div className="settings-subtitle">{t('settings.subtitle')}</div>
      </div>

      <Section title={t('settings.sectionInstall')}>
        <InstallFolder stored={settings.install_dir} busy={busy} />
      </Section>

      <Section title={t('settings.sectionGame')}>
        <TwoColumns>
          <SelectField label={t('settings.gameLanguage')} value={gameLanguage} disabled={busy}
            options={gameLanguageOptions(gameLanguage, info)}
            onChange={(game_language) => void saveSettingChange({ game_language })} />
        </TwoColumns>
        <p className="settings-paragraph">
          {t('settings.gameLanguageHint', { size: gameLanguageHintSize(t, lang, gameLanguage, info) })}
        </p>
        {languageNotice && (
          <NoticeLine notice={languageNotice}>
            {languageNotice.action && (
              <Button variant="dark" small busy={checking} onClick={() => void applyGameLanguageNow()}>
                {languageNotice.action}
              </Button>
            )}
          </NoticeLine>
        )}
        {info?.text_override && <div className="settings-small text-warn">{t('settings.gameLanguageOverride')}</div>}
        {relay && (
          <ToggleRow label={`${t('server.relay')} (${relay.name})`} checked={relayOn} hint={relayHint}
            onChange={(on) => void toggleRelay(on)} />
        )}
        {showsVulkan(settings, info) && (
          <div>
            <ToggleRow label={t('settings.vulkan')} badge={t('settings.vulkanBadge')} checked={settings.vulkan_dxvk}
              disabled={vulkanMissing || saving}
              hint={vulkanMissing ? <span className="text-warn">{t('settings.vulkanMissing')}</span> : t('settings.vulkanHint')}
              onChange={(on) => void toggleVulkan(on)} />
            {vulkan && <div className="settings-indented"><NoticeLine notice={vulkan} /></div>}
          </div>
        )}
      </Section>

      <Section title={t('settings.sectionDownload')}>
        <TwoColumns>
          <SelectField label={t('settings.speedLimit')} value={String(settings.download_limit_kbps)}
            options={speedLimitOptions(t, settings.download_limit_kbps, lang)}
            onChange={(v) => void saveSettingChange({ download_limit_kbps: Number(v) })} />
        </TwoColumns>
      </Section>

      <Section title={t('settings.sectionGeneral')}>
        <TwoColumns>
          <SelectField label={t('settings.language')} value={settings.language} options={languages}
            onChange={(language) => void saveSettingChange({ language })} />
        </TwoColumns>
        <ToggleRow label={t('settings.minimizeOnLaunch')} checked={settings.minimize_on_launch}
          onChange={(minimize_on_launch) => void saveSettingChange({ minimize_on_launch })} />
        <ToggleRow label={t('settings.reportGameErrors')} hint={t('settings.reportGameErrorsHint')}
          checked={settings.report_game_errors}
          onChange={(report_game_errors) => void saveSettingChange({ report_game_errors })} />
        <ToggleRow label={t('settings.discordPresence')} hint={t('settings.discordPresenceHint')}
          checked={settings.discord_presence}
          onChange={(discord_presence) => void saveSettingChange({ discord_presence })} />
      </Section>

      <div className="settings-footer">
        <span>{t('settings.aboutVersion', { version: appInfo?.version ?? '' })}</span>
        <span data-testid="settings-saving">{t(saving ? 'settings.saving' : 'settings.autosave')}</span>
      </div>
    </div>
  );
}
