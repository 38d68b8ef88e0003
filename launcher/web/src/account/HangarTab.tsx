// The hangar tab: the game account's vehicles with nation and class filters.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { authCommands } from '../bridge/bridge';
import { NoticeStrip } from '../ui/controls';
import { cx } from '../ui/Icon';
import { LazyPicture, RefreshLink } from './parts';
import { tierNumeral } from './tiers';
import { useTabData } from './useTabData';

export interface Vehicle {
  invID: number;
  typeCD: number;
  key: string;
  name: string;
  shortName: string | null;
  nation: string;
  nationName: string | null;
  level: number;
  class: string;
  premium: boolean;
  crew: number;
  locked: boolean;
  mastery: number;
  mastery_icon_url: string | null;
  icon_url: string | null;
  class_icon_url: string | null;
  nation_icon_url: string | null;
}

export interface Hangar {
  dbid: number;
  has_played: boolean;
  count: number;
  slots: number;
  by_nation: Record<string, number>;
  by_class: Record<string, number>;
  by_level: Record<string, number>;
  mastery_counts: Record<string, number>;
  vehicles: Vehicle[];
}

export const EMPTY_HANGAR: Hangar = {
  dbid: 0, has_played: true, count: 0, slots: 0, by_nation: {}, by_class: {}, by_level: {},
  mastery_counts: {}, vehicles: [],
};

export const CLASS_ORDER = ['lightTank', 'mediumTank', 'heavyTank', 'AT-SPG', 'SPG'];

// The first vehicle of each nation, in order of first occurrence.
export function nationChips(vehicles: Vehicle[]): Vehicle[] {
  const seen = new Map<string, Vehicle>();
  for (const v of vehicles) if (!seen.has(v.nation)) seen.set(v.nation, v);
  return [...seen.values()];
}

// The first vehicle of each class, in class order; an unknown class sorts first.
export function classChips(vehicles: Vehicle[]): Vehicle[] {
  const seen = new Map<string, Vehicle>();
  for (const v of vehicles) if (!seen.has(v.class)) seen.set(v.class, v);
  return [...seen.values()].sort((a, b) => CLASS_ORDER.indexOf(a.class) - CLASS_ORDER.indexOf(b.class));
}

export function vehicleTooltip(v: Vehicle, t: (k: string, o?: Record<string, unknown>) => string): string {
  let text = `${v.name} · ${t(`hangar.class.${v.class}`)} · ${t('hangar.tier')} ${tierNumeral(v.level)}`;
  if (v.crew > 0) text += ` · ${t('hangar.crew', { count: v.crew })}`;
  return text;
}

export function hangarSummary(data: Hangar, t: (k: string, o?: Record<string, unknown>) => string): string {
  let text = t('hangar.count', { count: data.count, slots: data.slots });
  if (Object.keys(data.mastery_counts ?? {}).length > 0) {
    text += ` · ${t('hangar.aces', { count: data.mastery_counts['4'] ?? 0 })}`;
  }
  return text;
}

function VehicleCard({ v }: { v: Vehicle }) {
  const { t } = useTranslation();
  return (
    <div className={cx('card vehicle-card', v.premium && 'is-premium')} title={vehicleTooltip(v, t)} data-testid="vehicle">
      <LazyPicture src={v.icon_url} className="vehicle-pic" />
      <div className={cx('display vehicle-title', v.premium ? 'text-accent' : 'text-bright')}>{v.shortName ?? v.name}</div>
      <div className="flex center-v gap4 vehicle-line">
        {v.class_icon_url && <LazyPicture src={v.class_icon_url} className="vehicle-mini" />}
        <span>{tierNumeral(v.level)}</span>
        {v.nation_icon_url && <LazyPicture src={v.nation_icon_url} className="vehicle-mini" />}
      </div>
      {v.locked && <div className="vehicle-battle">{t('hangar.inBattle')}</div>}
      {v.mastery > 0 && (
        <span className="vehicle-mastery" title={t(`hangar.mastery.${v.mastery}`)}>
          {v.mastery_icon_url ? <LazyPicture src={v.mastery_icon_url} className="vehicle-mini" />
            : <span className="text-accent">{v.mastery}</span>}
        </span>
      )}
    </div>
  );
}

export function HangarTab() {
  const { t } = useTranslation();
  const { data, error, loading, load } = useTabData<Hangar>(authCommands.vehicles, EMPTY_HANGAR);
  const [nation, setNation] = useState<string | null>(null);
  const [klass, setKlass] = useState<string | null>(null);
  if (!data) {
    return <div className="grid4">{Array.from({ length: 8 }, (_, i) => <div key={i} className="skeleton tile-skeleton" />)}</div>;
  }
  if (!data.has_played) return <NoticeStrip text={t('account.notPlayed')} />;
  const shown = data.vehicles.filter((v) => (nation === null || v.nation === nation) && (klass === null || v.class === klass));
  return (
    <div className="flex col gap8" data-testid="hangar">
      {error && <NoticeStrip text={error} />}
      <div className="flex center-v gap4 hangar-bar">
        <span className="meta hangar-summary">{hangarSummary(data, t)}</span>
        <button type="button" className={cx('btn-dark chip', nation === null && 'is-active')} onClick={() => setNation(null)}>
          {t('hangar.allNations')}
        </button>
        {nationChips(data.vehicles).map((v) => (
          <button type="button" key={v.nation} className={cx('btn-dark chip', nation === v.nation && 'is-active')}
            onClick={() => setNation(nation === v.nation ? null : v.nation)}>
            {v.nation_icon_url && <LazyPicture src={v.nation_icon_url} className="chip-icon" />}
            {v.nationName ?? v.nation}
            {data.by_nation?.[v.nation] !== undefined && <span className="text-dim">{data.by_nation[v.nation]}</span>}
          </button>
        ))}
        <span className="chip-sep" />
        {classChips(data.vehicles).map((v) => (
          <button type="button" key={v.class} className={cx('btn-dark chip', klass === v.class && 'is-active')}
            title={t(`hangar.class.${v.class}`)} onClick={() => setKlass(klass === v.class ? null : v.class)}>
            {v.class_icon_url && <LazyPicture src={v.class_icon_url} className="chip-icon" />}
            {data.by_class?.[v.class] !== undefined && <span className="text-dim">{data.by_class[v.class]}</span>}
          </button>
        ))}
        <span className="grow" />
        <RefreshLink loading={loading} onClick={load} />
      </div>
      {shown.length === 0
        ? <div className="centered-text text-dim">{t('hangar.empty')}</div>
        : <div className="grid4">{shown.map((v) => <VehicleCard key={v.invID || v.typeCD} v={v} />)}</div>}
    </div>
  );
}
