// The medals tab: mastery badges, the ace vehicles and the medals earned.
import { useTranslation } from 'react-i18next';
import { authCommands } from '../bridge/bridge';
import { formatNumber } from '../i18n/format';
import { currentLanguage } from '../i18n/i18n';
import { NoticeStrip } from '../ui/controls';
import { LazyPicture, RefreshLink } from './parts';
import { useTabData } from './useTabData';

export interface Medal {
  block: string;
  record: string;
  name: string;
  descr: string;
  single: boolean;
  value: number;
  icon_url: string | null;
}

export interface Medals {
  dbid: number;
  has_played: boolean;
  total: number;
  medals: Medal[];
  mastery: { ace: number; first_class: number; second_class: number; third_class: number };
  mastery_levels: Array<{ level: number; name: string; icon_url: string | null }>;
  mastery_vehicles: Array<{ typeCD: number; level: number; name: string; nation: string;
    icon_url: string | null; mastery_icon_url: string | null }>;
}

export const EMPTY_MEDALS: Medals = {
  dbid: 0, has_played: true, total: 0, medals: [],
  mastery: { ace: 0, first_class: 0, second_class: 0, third_class: 0 }, mastery_levels: [], mastery_vehicles: [],
};

const LEVEL_COUNTS = [
  [4, 'ace'], [3, 'first_class'], [2, 'second_class'], [1, 'third_class'],
] as const;

// A badge only for a repeatable medal earned more than once.
export function medalBadge(medal: Medal, lang: string): string | null {
  return !medal.single && medal.value > 1 ? `×${formatNumber(medal.value, lang)}` : null;
}

export function MedalsTab() {
  const { t } = useTranslation();
  const lang = currentLanguage();
  const { data, error, loading, load } = useTabData<Medals>(authCommands.medals, EMPTY_MEDALS);
  if (!data) {
    return <div className="grid6">{Array.from({ length: 12 }, (_, i) => <div key={i} className="skeleton tile-skeleton" />)}</div>;
  }
  if (!data.has_played) return <NoticeStrip text={t('account.notPlayed')} />;
  return (
    <div className="flex col gap12" data-testid="medals">
      {error && <NoticeStrip text={error} />}
      <div className="card mastery-card flex center-v gap12">
        <span className="section-title">{t('medals.masteryTitle')}</span>
        {LEVEL_COUNTS.map(([level, key]) => {
          const picture = data.mastery_levels.find((m) => m.level === level)?.icon_url;
          return (
            <span key={level} className="flex center-v gap4 mastery-entry" title={t(`hangar.mastery.${level}`)}>
              {picture ? <LazyPicture src={picture} className="mastery-pic" /> : <span className="text-dim">{level}</span>}
              <span className="display text-bright">{formatNumber(data.mastery[key] ?? 0, lang)}</span>
            </span>
          );
        })}
        <span className="grow" />
        <span className="meta">{t('medals.total', { count: data.total })}</span>
        <RefreshLink loading={loading} onClick={load} />
      </div>
      {data.mastery_vehicles.length > 0 && (
        <section className="flex col gap8">
          <span className="section-title">{t('medals.aceVehicles')}</span>
          <div className="flex gap8 wrap">
            {data.mastery_vehicles.filter((v) => v.level === 4).map((v) => (
              <span key={v.typeCD} className="card ace-chip flex center-v gap4">
                <LazyPicture src={v.icon_url} className="ace-pic" />
                <span>{v.name}</span>
                {v.mastery_icon_url && <LazyPicture src={v.mastery_icon_url} className="vehicle-mini" />}
              </span>
            ))}
          </div>
        </section>
      )}
      <section className="flex col gap8">
        <span className="section-title">{t('medals.earned')}</span>
        {data.medals.length === 0
          ? <div className="centered-text text-dim">{t('medals.empty')}</div>
          : (
            <div className="grid6">
              {data.medals.map((m) => {
                const badge = medalBadge(m, lang);
                return (
                  <div key={`${m.block}:${m.record}`} className="card medal-card" title={m.descr} data-testid="medal">
                    <LazyPicture src={m.icon_url} className="medal-pic" />
                    <span className="medal-name">{m.name}</span>
                    {badge && <span className="medal-badge">{badge}</span>}
                  </div>
                );
              })}
            </div>
          )}
      </section>
    </div>
  );
}
