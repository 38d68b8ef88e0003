// The footer's state pictures: 32 px GIFs carried in the script (drawn by
// tools/make_status_icons.py).
import type { StatusIcon } from './footer';
import { STATUS_GIFS } from './statusIcons.gen';

export const STATUS_ICONS: Record<StatusIcon, string> = STATUS_GIFS;
