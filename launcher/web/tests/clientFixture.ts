// A client status record with small defaults; cases lay their own fields over it.
import type { ClientInfo } from '../src/stores/client';

export function info(extra: Partial<ClientInfo> = {}): ClientInfo {
  return {
    state: 'Ready', local_version: '1.0', remote_version: '1.0', install_dir: '/games/k', installed_size: 0,
    total_size: 0, pending_size: 0, pending_files: 0, game_language_applied: 'en', game_language_partial: false,
    game_languages: [], optional_overlays: [], optional_deferred: false, vulkan_available: true, ...extra,
  };
}
