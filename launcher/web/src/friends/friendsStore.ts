// The friends list, kept for the view and the header's online count.
import { create } from 'zustand';
import { type AppError, friendsCommands, normalizeError } from '../bridge/bridge';

export interface FriendVehicle {
  typeCD: number;
  name: string;
  nation: string;
  level: number;
  icon_url: string | null;
}

export interface Friend {
  dbid: number;
  nick: string;
  online: boolean;
  in_battle: boolean;
  vehicle: FriendVehicle | null;
  last_online: string | null;
  clan: { abbrev: string; name: string | null } | null;
  global_rating: number | null;
  source: string | null;
  online_changed_at: string | null;
  since?: string | null;
}

export interface FriendsData {
  dbid: number;
  has_played: boolean;
  count: number;
  online: number;
  limit: number | null;
  friends: Friend[];
}

export interface PlayerHit {
  dbid: number;
  nick: string;
  online: boolean;
  clan: { abbrev: string; name: string | null } | null;
}

interface FriendsState {
  data: FriendsData | null;
  loading: boolean;
  error: AppError | null;
  hits: PlayerHit[];
  load(): Promise<void>;
  add(nick: string): Promise<Friend | AppError>;
  remove(dbid: number): Promise<AppError | null>;
  search(q: string): Promise<void>;
  clearHits(): void;
}

export const MIN_QUERY = 3;

// Answers come back in any order. A list is taken only when no newer request has been answered
// and no add or remove has succeeded since it was sent; a search only while it is the latest.
let loadsSent = 0;
let loadsFloor = 0;
let loadsRunning = 0;
let searchesSent = 0;

export const useFriendsStore = create<FriendsState>()((set, get) => ({
  data: null,
  loading: false,
  error: null,
  hits: [],
  async load() {
    const seq = ++loadsSent;
    loadsRunning += 1;
    set({ loading: true });
    try {
      const data = (await friendsCommands.list()) as FriendsData;
      if (seq > loadsFloor) {
        loadsFloor = seq;
        set({ data, error: null });
      }
    } catch (e) {
      if (seq > loadsFloor) {
        loadsFloor = seq;
        set({ error: normalizeError(e) });
      }
    } finally {
      loadsRunning = Math.max(0, loadsRunning - 1);
      set({ loading: loadsRunning > 0 });
    }
  },
  async add(nick) {
    let friend: Friend;
    try {
      friend = (await friendsCommands.add(nick)) as Friend;
    } catch (e) {
      return normalizeError(e);
    }
    loadsFloor = loadsSent;
    searchesSent += 1;
    const data = get().data;
    set({
      hits: [],
      ...(data && {
        data: {
          ...data,
          count: data.count + 1,
          online: data.online + (friend.online ? 1 : 0),
          friends: [...data.friends, friend],
        },
      }),
    });
    return friend;
  },
  async remove(dbid) {
    try {
      await friendsCommands.remove(dbid);
    } catch (e) {
      return normalizeError(e);
    }
    loadsFloor = loadsSent;
    const data = get().data;
    if (data) {
      const wasOnline = data.friends.some((f) => f.dbid === dbid && f.online);
      set({
        data: {
          ...data,
          count: Math.max(0, data.count - 1),
          online: wasOnline ? Math.max(0, data.online - 1) : data.online,
          friends: data.friends.filter((f) => f.dbid !== dbid),
        },
      });
    }
    return null;
  },
  async search(q) {
    const seq = ++searchesSent;
    const query = q.trim();
    if (Array.from(query).length < MIN_QUERY) {
      set({ hits: [] });
      return;
    }
    try {
      const answer = (await friendsCommands.search(query)) as { players: PlayerHit[] };
      if (seq === searchesSent) set({ hits: answer.players ?? [] });
    } catch {
      if (seq === searchesSent) set({ hits: [] });
    }
  },
  clearHits() {
    searchesSent += 1;
    set({ hits: [] });
  },
}));

export function resetFriendsStore(): void {
  loadsFloor = loadsSent;
  loadsRunning = 0;
  searchesSent += 1;
  useFriendsStore.setState({ data: null, loading: false, error: null, hits: [] });
}
