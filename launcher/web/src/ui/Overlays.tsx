// What lies over the content column: the toasts and the news dialog.
import { useTranslation } from 'react-i18next';
import { formatDate } from '../i18n/format';
import { currentLanguage } from '../i18n/i18n';
import { newsParagraphs } from '../news/newsStore';
import { useUiStore } from '../stores/ui';
import { Button } from './controls';
import { cx, Icon } from './Icon';
import { ModalLayer } from './ModalLayer';

export function ToastList() {
  const { t } = useTranslation();
  const toasts = useUiStore((s) => s.toasts);
  if (toasts.length === 0) return null;
  return (
    <div className="toast-list" data-testid="toasts">
      {toasts.map((toast) => (
        <div key={toast.id} className={cx('toast', `is-${toast.kind}`)} role="status">
          {toast.kind === 'error' && <span className="text-danger flex"><Icon name="warning" /></span>}
          {toast.kind === 'success' && <span className="text-success flex"><Icon name="check" /></span>}
          <span className="grow toast-text">{toast.text}</span>
          <button type="button" className="toast-close" aria-label={t('toast.close')}
            onClick={() => useUiStore.getState().dismissToast(toast.id)}>
            <Icon name="close" size={12} />
          </button>
        </div>
      ))}
    </div>
  );
}

export function NewsDialog() {
  const { t } = useTranslation();
  const item = useUiStore((s) => s.openNews);
  const close = () => useUiStore.getState().showNews(null);
  if (!item) return null;
  // Escape closes it only while it holds the page, not under the required-update dialog.
  return (
    <ModalLayer className="backdrop" testId="news-dialog" onClick={close} onEscape={close}>
      <div className="wg-dialog news-dialog" role="dialog" aria-modal="true" tabIndex={-1} aria-label={item.title}
        onClick={(e) => e.stopPropagation()}>
        <div className="wg-dialog-title flex center-v">
          <span className="grow ellipsis">{item.title}</span>
          <button type="button" className="dialog-close" aria-label={t('news.close')} onClick={close}>
            <Icon name="close" size={14} />
          </button>
        </div>
        <div className="wg-dialog-body flex col gap8">
          <div className="flex gap8 center-v">
            <span className="tag">{item.pinned ? t('news.pinned') : item.tag}</span>
            <span className="meta">{formatDate(item.published_at, currentLanguage())}</span>
          </div>
          {/* A tab stop of its own: a long text is scrolled by the keyboard from here. */}
          <div className="news-dialog-text selectable" tabIndex={0}>
            {newsParagraphs(item).map((p, i) => (
              <p key={i}>{p}</p>
            ))}
          </div>
        </div>
        <div className="wg-dialog-buttons">
          <Button small onClick={close}>{t('news.close')}</Button>
        </div>
      </div>
    </ModalLayer>
  );
}
