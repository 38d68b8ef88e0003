// The news: one featured item, up to three more, the welcome card when there are none.
import { type KeyboardEvent, useEffect, useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { formatDate, formatNumber } from '../i18n/format';
import { currentLanguage } from '../i18n/i18n';
import { useUiStore } from '../stores/ui';
import { Button, NoticeStrip } from '../ui/controls';
import { LOGO } from '../ui/Frame';
import { cssUrl, cx, Icon } from '../ui/Icon';
import {
  canOpen,
  featuredNewsItem,
  NEWS_CARD_GRADIENTS,
  NEWS_LIMIT,
  type NewsItem,
  openNewsItem,
  useNewsStore,
} from './newsStore';

const HERO_SHADE = 'linear-gradient(90deg, #0a0a08 35%, rgba(10,10,8,0.7) 70%, rgba(10,10,8,0.25))';

function Watermark() {
  return <img className="news-watermark" src={LOGO} alt="" draggable={false} />;
}

function TagLine({ item }: { item: NewsItem }) {
  return (
    <div className="flex gap8 center-v">
      <span className="tag">{item.tag}</span>
      <span className="meta">{formatDate(item.published_at, currentLanguage())}</span>
    </div>
  );
}

export function NewsHeroCard({ item }: { item: NewsItem }) {
  const { t } = useTranslation();
  const style = item.image_url
    ? { backgroundImage: `${HERO_SHADE}, ${cssUrl(item.image_url)}` }
    : undefined;
  return (
    <section className={cx('card news-hero', item.image_url && 'has-picture')} style={style} data-testid="news-hero">
      {!item.image_url && <Watermark />}
      <div className="news-hero-content">
        <TagLine item={item} />
        <h2 className="display news-hero-title">{item.title}</h2>
        <p className="news-hero-excerpt">{item.excerpt}</p>
        <Button small disabled={!canOpen(item)} onClick={() => openNewsItem(item)}>
          {t('news.readMore')}
          <Icon name="arrow" size={14} />
        </Button>
      </div>
    </section>
  );
}

export function NewsCard({ item, index }: { item: NewsItem; index: number }) {
  const open = canOpen(item);
  // As a real button: Enter opens at once, Space when it is let go (and it does not scroll).
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Enter') openNewsItem(item);
    if (e.key === ' ') e.preventDefault();
  };
  const onKeyUp = (e: KeyboardEvent) => {
    if (e.key === ' ') openNewsItem(item);
  };
  const interactive = open
    ? { role: 'button', tabIndex: 0, onClick: () => openNewsItem(item), onKeyDown, onKeyUp }
    : {};
  return (
    <article className={cx('card news-card', open && 'is-clickable')} {...interactive} data-testid="news-card">
      {item.image_url ? (
        <div className="news-card-strip" style={{ backgroundImage: cssUrl(item.image_url) }} />
      ) : (
        <div className="news-card-strip" style={{ backgroundImage: NEWS_CARD_GRADIENTS[index % 3] }}>
          <span className="news-card-strip-tag display">{item.tag}</span>
        </div>
      )}
      <div className="news-card-text">
        <TagLine item={item} />
        <h3 className="display news-card-title">{item.title}</h3>
        <p className="news-card-excerpt">{item.excerpt}</p>
      </div>
    </article>
  );
}

export function WelcomeCard() {
  const { t } = useTranslation();
  const server = useUiStore((s) => s.server);
  const lang = currentLanguage();
  const text =
    server && server.online === true
      ? t('news.welcomeText', {
          online: formatNumber(server.players, lang),
          battle: formatNumber(server.in_battle, lang),
        })
      : t('news.welcomeTextOffline');
  return (
    <section className="card news-hero" data-testid="news-welcome">
      <Watermark />
      <div className="news-hero-content">
        <span className="tag">{t('news.welcomeTag')}</span>
        <h2 className="display news-hero-title">{t('news.welcomeTitle')}</h2>
        <p className="news-hero-excerpt">{text}</p>
      </div>
    </section>
  );
}

function Bar({ h, w }: { h: number; w: number | string }) {
  return <div className="skeleton" style={{ height: h, width: w }} />;
}

export function NewsHeroSkeleton() {
  return (
    <section className="card news-hero flex col gap8" data-testid="skeleton">
      <Bar h={12} w={112} />
      <Bar h={28} w={420} />
      <Bar h={12} w={520} />
      <Bar h={12} w={380} />
      <Bar h={24} w={128} />
    </section>
  );
}

export function NewsCardSkeleton() {
  return (
    <article className="card news-card" data-testid="skeleton">
      <div className="skeleton" style={{ height: 72 }} />
      <div className="news-card-text flex col gap8">
        <Bar h={12} w={96} />
        <Bar h={16} w="100%" />
        <Bar h={16} w="75%" />
        <Bar h={12} w="100%" />
        <Bar h={12} w="66%" />
      </div>
    </article>
  );
}

export function NewsScreen() {
  const { t } = useTranslation();
  const { items, loading, loaded, fromCache, error, fetch } = useNewsStore();
  useEffect(() => {
    if (!useNewsStore.getState().loaded) void useNewsStore.getState().fetch(NEWS_LIMIT);
  }, []);
  const [featured, further] = useMemo(() => {
    const top = featuredNewsItem(items);
    return [top, items.filter((i) => i !== top).slice(0, 3)] as const;
  }, [items]);
  const firstLoad = loading && !loaded;
  const notice = fromCache || (error !== null && featured === null);
  return (
    <div className="flex col gap12" data-testid="news-screen">
      {notice && <NoticeStrip text={fromCache ? t('news.cached') : undefined} />}
      {firstLoad ? <NewsHeroSkeleton /> : featured ? <NewsHeroCard item={featured} /> : <WelcomeCard />}
      <div className="flex center-v news-heading">
        <span className="section-title grow">{t('news.latest')}</span>
        <Button variant="link" disabled={loading} onClick={() => void fetch(NEWS_LIMIT)}>
          <Icon name="refresh" size={12} />
          {t('news.refresh')}
        </Button>
      </div>
      {firstLoad ? (
        <div className="news-grid">
          <NewsCardSkeleton />
          <NewsCardSkeleton />
          <NewsCardSkeleton />
        </div>
      ) : further.length > 0 ? (
        <div className="news-grid">
          {further.map((item, index) => (
            <NewsCard key={item.id} item={item} index={index} />
          ))}
        </div>
      ) : (
        <div className="card news-empty flex center meta">{t('news.empty')}</div>
      )}
    </div>
  );
}
