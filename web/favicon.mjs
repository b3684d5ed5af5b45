// A 16x16 icon drawn in code (a rising bar chart), written as a one-image ICO file.
export function favicon() {
  const size = 16;
  const pixels = Buffer.alloc(size * size * 4);
  const bars = [[2, 5], [6, 8], [10, 12]]; // [x, height]
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const o = (y * size + x) * 4; // rows bottom-up, BGRA
      let [b, g, r, a] = [0x2a, 0x1f, 0x1a, 0xff];
      for (const [bx, h] of bars) if (x >= bx && x < bx + 3 && y >= 2 && y < 2 + h) [b, g, r] = [0x3c, 0x3c, 0xe5];
      pixels[o] = b; pixels[o + 1] = g; pixels[o + 2] = r; pixels[o + 3] = a;
    }
  }
  const mask = Buffer.alloc(size * 4); // 1-bit AND mask, rows padded to 32 bits: all opaque
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8); // colour plus mask
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  header.writeUInt32LE(pixels.length + mask.length, 20);
  const image = Buffer.concat([header, pixels, mask]);
  const dir = Buffer.alloc(22);
  dir.writeUInt16LE(0, 0);
  dir.writeUInt16LE(1, 2);
  dir.writeUInt16LE(1, 4);
  dir.writeUInt8(size, 6);
  dir.writeUInt8(size, 7);
  dir.writeUInt16LE(1, 10);
  dir.writeUInt16LE(32, 12);
  dir.writeUInt32LE(image.length, 14);
  dir.writeUInt32LE(22, 18);
  return Buffer.concat([dir, image]);
}
