// The network's news as the backend last served them; kept for the page's whole life.
import { create } from 'zustand';
import { newsCommands, normalizeError, openLink } from '../bridge/bridge';
import { useUiStore } from '../stores/ui';

export interface NewsItem {
  id: number;
  tag: string;
  title: string;
  excerpt: string;
  body: string | null;
  body_url: string | null;
  image_url: string | null;
  published_at: string;
  pinned: boolean;
  updated_at?: string;
}

interface NewsAnswer {
  items: NewsItem[];
  from_cache: boolean;
  error?: string | null;
}

interface NewsState {
  items: NewsItem[];
  loading: boolean;
  loaded: boolean;
  fromCache: boolean;
  error: string | null;
  fetch(limit?: number): Promise<void>;
}

export const NEWS_LIMIT = 10;

export const NEWS_CARD_GRADIENTS = [
  'linear-gradient(135deg, #1f2517, #0a0a08)',
  'linear-gradient(135deg, #2a2416, #0a0a08)',
  'linear-gradient(135deg, #1c1b16, #0a0a08)',
] as const;

const initial = { items: [] as NewsItem[], loading: false, loaded: false, fromCache: false, error: null };

export const useNewsStore = create<NewsState>()((set) => ({
  ...initial,
  async fetch(limit = NEWS_LIMIT) {
    set({ loading: true });
    try {
      const answer = (await newsCommands.news(limit)) as NewsAnswer;
      set({
        items: answer.items,
        fromCache: answer.from_cache,
        error: answer.error ?? null,
        loading: false,
        loaded: true,
      });
    } catch (e) {
      set({ error: normalizeError(e).message, loading: false, loaded: true });
    }
  },
}));

export function resetNewsStore(): void {
  useNewsStore.setState({ ...initial });
}

export function featuredNewsItem(items: readonly NewsItem[]): NewsItem | null {
  return items.find((i) => i.pinned) ?? items[0] ?? null;
}

export function canOpen(item: NewsItem): boolean {
  return !!item.body || !!item.body_url;
}

export function openNewsItem(item: NewsItem): void {
  if (item.body) useUiStore.getState().showNews(item);
  else if (item.body_url) openLink(item.body_url).catch(() => {});
}

// Paragraphs split at blank lines; single line feeds stay inside a paragraph.
export function newsParagraphs(item: Pick<NewsItem, 'body' | 'excerpt'>): string[] {
  const text = item.body ?? item.excerpt;
  return text.split(/\n{2,}/).filter((p) => p !== '');
}
