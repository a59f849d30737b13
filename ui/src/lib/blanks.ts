// The white space the back end trims from a data view filter (ASCII blanks and controls 9-13,
// NEL, NBSP and the Unicode spaces); String.prototype.trim differs (it also strips U+FEFF, not
// U+0085). Also what makes a choice of Run blank.
function isBlank(code: number): boolean {
  if (code <= 0x7f) return code === 0x20 || (code >= 0x09 && code <= 0x0d);
  switch (code) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200a;
  }
}

export function trimBlanks(text: string): string {
  let b = 0;
  let e = text.length;
  while (b < e && isBlank(text.charCodeAt(b))) b++;
  while (e > b && isBlank(text.charCodeAt(e - 1))) e--;
  return b === 0 && e === text.length ? text : text.slice(b, e);
}
