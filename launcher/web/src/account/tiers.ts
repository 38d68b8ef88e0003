// Tier numerals shared by the hangar and the friends list: "" for 0, none outside 0 to 10.
const NUMERALS = ['', 'I', 'II', 'III', 'IV', 'V', 'VI', 'VII', 'VIII', 'IX', 'X'];

export function tierNumeral(level: unknown): string {
  return typeof level === 'number' && Number.isInteger(level) && level >= 0 && level <= 10
    ? NUMERALS[level]
    : '';
}
