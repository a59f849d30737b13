// Draws the application icon (the product mark: a teal ring with a handle on a dark rounded
// square) at each bundle size, plus the 32x32 window icon as raw RGBA for the executable.
//   node icons/make-icons.mjs
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const BG = [0x14, 0x1a, 0x22];
const FG = [0x2e, 0xc4, 0xb0];

function coverage(dist) {
  return Math.max(0, Math.min(1, 0.5 - dist));
}

function render(size) {
  const px = new Uint8Array(size * size * 4);
  const s = size / 64; // the mark's 64-unit design grid
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const u = (x + 0.5) / s;
      const v = (y + 0.5) / s;
      // rounded square, radius 14
      const qx = Math.max(Math.abs(u - 32) - 18, 0);
      const qy = Math.max(Math.abs(v - 32) - 18, 0);
      const box = (Math.hypot(qx, qy) - 14) * s;
      const a = coverage(box);
      // ring centre (30,30) radius 15 width 6; handle from (38,38) to (50,50) width 6
      const ring = (Math.abs(Math.hypot(u - 30, v - 30) - 15) - 3) * s;
      const t = Math.max(0, Math.min(1, ((u - 38) + (v - 38)) / 24));
      const handle = (Math.hypot(u - (38 + 12 * t), v - (38 + 12 * t)) - 3) * s;
      const f = coverage(Math.min(ring, handle)) * a;
      const i = (y * size + x) * 4;
      for (let c = 0; c < 3; c++) px[i + c] = Math.round(BG[c] * (1 - f) + FG[c] * f);
      px[i + 3] = Math.round(a * 255);
    }
  }
  return px;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function png(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    Buffer.from(rgba.buffer, y * size * 4, size * 4).copy(raw, y * (size * 4 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

for (const [name, size] of [["32x32.png", 32], ["128x128.png", 128], ["128x128@2x.png", 256]]) {
  writeFileSync(join(here, name), png(size, render(size)));
}
writeFileSync(join(here, "32x32.rgba"), render(32));
