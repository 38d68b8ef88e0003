// The footer's state pictures: 32 px squares on a dark bevel, carried in the script.
import type { StatusIcon } from './footer';

const bevel =
  "<rect x='.5' y='.5' width='31' height='31' fill='%231f2517' stroke='%23000'/>" +
  "<path d='M1 31V1h30' fill='none' stroke='%233a4330'/>";

const drawings: Record<StatusIcon, string> = {
  error: "<path d='M10 10l12 12M22 10L10 22' stroke='%23e0382e' stroke-width='4' stroke-linecap='round'/>",
  download:
    "<circle cx='16' cy='14' r='8' fill='%232f6fb5' stroke='%2390c2f0'/>" +
    "<path d='M8 14h16M16 6c-4 4-4 12 0 16M16 6c4 4 4 12 0 16' fill='none' stroke='%2390c2f0'/>" +
    "<path d='M16 22v3M11 26h10' stroke='%23a8a48c' stroke-width='2'/>",
  verify: "<path d='M7 11h7l2 2h9v11H7z' fill='%238a8a3a' stroke='%23c9c47a'/>",
  ready:
    "<circle cx='16' cy='16' r='9' fill='%2335a030' opacity='.35'/>" +
    "<circle cx='16' cy='16' r='6' fill='%237ee35a' stroke='%23d4ffb8'/>",
  idle:
    "<circle cx='16' cy='16' r='7' fill='none' stroke='%23a8a48c' stroke-width='2' stroke-dasharray='3 2.5'/>" +
    "<circle cx='16' cy='16' r='3' fill='none' stroke='%23a8a48c' stroke-width='2'/>",
};

export const STATUS_ICONS: Record<StatusIcon, string> = Object.fromEntries(
  Object.entries(drawings).map(([name, body]) => [
    name,
    `data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='32' height='32'%3E${bevel}${body}%3C/svg%3E`
      .replace(/</g, '%3C')
      .replace(/>/g, '%3E'),
  ]),
) as Record<StatusIcon, string>;
