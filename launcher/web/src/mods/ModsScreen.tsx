// The mods view: the signed catalog with what is installed; one install or removal at a time.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { gameCommands, listen, modsCommands, normalizeError } from '../bridge/bridge';
import { formatSize, percentOf } from '../i18n/format';
import { currentLanguage, i18n } from '../i18n/i18n';
import { useUiStore } from '../stores/ui';
import { Button } from '../ui/controls';
import { cx, Icon } from '../ui/Icon';
import { LazyPicture } from '../account/parts';
import { modsErrorText } from './modsErrorText';

export interface ModEntry {
  slug: string;
  name: string;
  author: string;
  summary: string;
  description: string;
  category: string;
  icon_url: string | null;
  version: string;
  changelog: string;
  client_version: string;
  published_at: string | null;
  total_size: number;
  file_count: number;
  verified: boolean;
  installed_version: string | null;
  update_available: boolean;
  damaged_files: number;
  in_catalog: boolean;
}

export interface ModList {
  mods: ModEntry[];
  game_running: boolean;
  install_dir: string;
}

export interface ModProgress {
  slug: string;
  done: number;
  total: number;
}

export const MOD_FAILURE_TOAST_MS = 7000;
export const PROGRESS_EVENT = 'mods://progress';

export const isInstalled = (mod: ModEntry) => typeof mod.installed_version === 'string' && mod.installed_version !== '';

// The card's main action, or none: install, update or repair.
export function mainAction(mod: ModEntry): 'install' | 'update' | 'repair' | null {
  if (!mod.in_catalog) return null;
  if (!isInstalled(mod)) return 'install';
  if (mod.update_available) return 'update';
  if (mod.damaged_files > 0) return 'repair';
  return null;
}

export function publishedDate(value: string, lang: string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toLocaleDateString(lang);
}

function ModCard({ mod, locked, busy, progress, open, onToggle, onInstall, onRemove }: {
  mod: ModEntry;
  locked: boolean;
  busy: boolean;
  progress: ModProgress | null;
  open: boolean;
  onToggle: () => void;
  onInstall: () => void;
  onRemove: () => void;
}) {
  const { t } = useTranslation();
  const lang = currentLanguage();
  const installed = isInstalled(mod);
  const action = mainAction(mod);
  const meta = [
    mod.author !== '' ? t('mods.by', { author: mod.author }) : null,
    formatSize(mod.total_size, lang),
    t('mods.files', { count: mod.file_count }),
  ].filter(Boolean).join(' · ');
  const bar = busy && progress !== null && progress.slug === mod.slug && progress.total > 0;
  return (
    <div className="card mod-card" data-testid="mod-card" data-slug={mod.slug}>
      <div className="flex gap12">
        {mod.icon_url
          ? <LazyPicture src={mod.icon_url} className="mod-icon" />
          : <span className="mod-icon mod-icon-letter">{Array.from(mod.name)[0] ?? ''}</span>}
        <div className="grow mod-body">
          <div className="flex center-v gap8 wrap">
            <button type="button" className="display mod-name" onClick={onToggle}>{mod.name}</button>
            <span className="meta">v{mod.version}</span>
            {mod.category !== '' && <span className="mod-category">{mod.category}</span>}
            {installed && !mod.update_available && mod.damaged_files === 0 && (
              <span className="mod-badge text-success"><Icon name="check" size={12} />{t('mods.installedBadge')}</span>
            )}
            {mod.update_available && (
              <span className="mod-badge text-accent">{t('mods.updateBadge', { from: mod.installed_version })}</span>
            )}
            {mod.damaged_files > 0 && (
              <span className="mod-badge text-danger"><Icon name="warning" size={12} />{t('mods.damaged', { count: mod.damaged_files })}</span>
            )}
            {!mod.in_catalog && <span className="mod-badge text-danger">{t('mods.withdrawn')}</span>}
          </div>
          {mod.summary !== '' && <div className="mod-summary">{mod.summary}</div>}
          <div className="meta">{meta}</div>
        </div>
        <div className="flex col gap4 mod-actions">
          {action && (
            <Button small busy={busy} disabled={locked || !mod.verified} onClick={onInstall}>
              {!busy && <Icon name="download" size={14} />}
              {t(`mods.${action}`)}
            </Button>
          )}
          {installed && (
            <Button small variant="danger" disabled={locked} onClick={onRemove}>{t('mods.remove')}</Button>
          )}
          {!mod.verified && mod.in_catalog && <span className="mod-unverified">{t('mods.unverified')}</span>}
        </div>
      </div>
      {bar && (
        <div className="mod-progress" data-testid="mod-progress">
          <div className="mod-progress-fill" style={{ width: `${percentOf(progress.done, progress.total)}%` }} />
        </div>
      )}
      {open && (
        <div className="mod-details selectable" data-testid="mod-details">
          {mod.description !== '' && <p className="pre-line">{mod.description}</p>}
          {mod.changelog !== '' && (
            <>
              <div className="section-title">{t('mods.changelog', { version: mod.version })}</div>
              <p className="pre-line">{mod.changelog}</p>
            </>
          )}
          {mod.published_at && <div className="meta">{t('mods.published', { date: publishedDate(mod.published_at, lang) })}</div>}
        </div>
      )}
    </div>
  );
}

export function ModsScreen() {
  const { t } = useTranslation();
  const [list, setList] = useState<ModList | null>(null);
  const [loading, setLoading] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [busySlug, setBusySlug] = useState<string | null>(null);
  const [progress, setProgress] = useState<ModProgress | null>(null);
  const [openSlug, setOpenSlug] = useState<string | null>(null);
  const alive = useRef(true);

  const load = async () => {
    setLoading(true);
    setListError(null);
    try {
      const answer = (await modsCommands.list()) as ModList;
      if (alive.current) setList(answer);
    } catch (e) {
      if (alive.current) setListError(normalizeError(e).message);
    } finally {
      if (alive.current) setLoading(false);
    }
  };

  useEffect(() => {
    alive.current = true;
    let unlisten: (() => void) | null = null;
    let left = false;
    listen<ModProgress>(PROGRESS_EVENT, (p) => {
      if (alive.current) setProgress(p);
    }).then((u) => {
      if (left) u();
      else unlisten = u;
    }, () => {});
    void load();
    return () => {
      alive.current = false;
      left = true;
      unlisten?.();
    };
  }, []);

  // The toast belongs to the page: it shows even after the view was left.
  const operate = async (mod: ModEntry, remove: boolean) => {
    setBusySlug(mod.slug);
    setProgress(null);
    try {
      const answer = (await (remove ? modsCommands.uninstall(mod.slug) : modsCommands.install(mod.slug))) as ModList;
      if (alive.current) setList(answer);
      useUiStore.getState().toast(i18n.t(remove ? 'mods.removed' : 'mods.installed', { name: mod.name }), 'success');
    } catch (e) {
      useUiStore.getState().toast(modsErrorText(normalizeError(e), i18n.t), 'error', MOD_FAILURE_TOAST_MS);
    } finally {
      if (alive.current) {
        setBusySlug(null);
        setProgress(null);
      }
    }
  };

  const locked = busySlug !== null || list?.game_running === true;
  const mods = list?.mods ?? [];
  const installedCount = mods.filter(isInstalled).length;
  let content;
  if (!list && loading) content = <div className="card mods-placeholder text-dim">{t('mods.loading')}</div>;
  else if (mods.length === 0 && !listError) content = <div className="card mods-placeholder text-dim">{t('mods.empty')}</div>;
  else {
    content = (
      <>
        {installedCount > 0 && <div className="meta">{t('mods.installedCount', { count: installedCount })}</div>}
        {mods.map((mod) => (
          <ModCard key={mod.slug} mod={mod} locked={locked} busy={busySlug === mod.slug} progress={progress}
            open={openSlug === mod.slug} onToggle={() => setOpenSlug(openSlug === mod.slug ? null : mod.slug)}
            onInstall={() => void operate(mod, false)} onRemove={() => void operate(mod, true)} />
        ))}
      </>
    );
  }
  return (
    <div className="flex col gap8" data-testid="mods-screen">
      <div className="flex center-v gap8">
        <span className="view-title grow">{t('mods.title')}</span>
        <Button variant="dark" small onClick={() => void gameCommands.openInstallDir().catch(() => {})}>
          <Icon name="folder" size={14} />
          {t('client.openFolder')}
        </Button>
        <Button variant="dark" small busy={loading} onClick={() => void load()}>
          {!loading && <Icon name="refresh" size={14} />}
          {t('mods.refresh')}
        </Button>
      </div>
      <div className="mods-notice">{t('mods.notice')}</div>
      {list?.game_running && <div className="danger-box" data-testid="mods-game-running">{t('mods.errGameRunning')}</div>}
      {listError && <div className="danger-box" data-testid="mods-list-error">{listError}</div>}
      {content}
    </div>
  );
}
