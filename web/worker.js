// The page's worker: runs the library (WebAssembly) on one image at a time,
// so the page never waits on the work. A job is the image's RGBA bytes and
// the steps; the answer is the result's RGBA bytes, the palette the colours
// were reduced to, and the time the library took.
'use strict';
importScripts('dist/vesk.js');

const ROLE = { normal: 0, background: 1, 'to-background': 2 };
const ROLE_NAME = ['normal', 'background', 'to-background'];
// The module's files are in dist/, beside vesk.js rather than this script.
const ready = createVesk({ locateFile: (file) => 'dist/' + file });

// FNV-1a over the red, green and blue bytes of every pixel: the same digest
// the native check computes, so the page's result can be compared bit for bit.
function digestRgba(rgba) {
  let h = 0x811c9dc5;
  for (let i = 0; i < rgba.length; i += 4) {
    for (let c = 0; c < 3; ++c) {
      h ^= rgba[i + c];
      h = Math.imul(h, 0x01000193) >>> 0;
    }
  }
  return h.toString(16).padStart(8, '0');
}

// Owns one block of the module's memory for the length of a job.
class Block {
  constructor(vesk, bytes) {
    this.vesk = vesk;
    this.ptr = vesk._malloc(bytes);
    if (!this.ptr) throw new Error('out of memory');
    this.bytes = bytes;
  }
  view() { return this.vesk.HEAPU8.subarray(this.ptr, this.ptr + this.bytes); }
  free() { this.vesk._free(this.ptr); }
}

// RGBA from the canvas into the library's pixels: blue, green, red, mark 0.
function toPixels(rgba, out) {
  for (let i = 0; i < rgba.length; i += 4) {
    out[i] = rgba[i + 2];
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];
    out[i + 3] = 0;
  }
}

function fromPixels(pixels, alpha, out) {
  for (let i = 0; i < out.length; i += 4) {
    out[i] = pixels[i + 2];
    out[i + 1] = pixels[i + 1];
    out[i + 2] = pixels[i];
    out[i + 3] = alpha[i + 3];
  }
}

function clearMarks(pixels) {
  for (let i = 3; i < pixels.length; i += 4) pixels[i] = 0;
}

function paletteOf(bytes, count) {
  const entries = [];
  for (let i = 0; i < count; ++i) {
    const o = 4 * i;
    entries.push({ r: bytes[o + 2], g: bytes[o + 1], b: bytes[o], role: ROLE_NAME[bytes[o + 3]] || 'normal' });
  }
  return entries;
}

function writePalette(bytes, entries) {
  entries.forEach((e, i) => {
    const o = 4 * i;
    bytes[o] = e.b;
    bytes[o + 1] = e.g;
    bytes[o + 2] = e.r;
    bytes[o + 3] = ROLE[e.role] || 0;
  });
}

// The steps in the tool's order: smooth, reduce (palette, then the exact
// mapping, with the roles the user gave), despeckle.
function run(vesk, job) {
  const { width, height, steps } = job;
  const rgba = new Uint8Array(job.rgba);
  const blocks = [];
  const block = (bytes) => {
    const b = new Block(vesk, bytes);
    blocks.push(b);
    return b;
  };
  try {
    const image = block(rgba.length);
    toPixels(rgba, image.view());
    let palette = [];
    const start = performance.now();
    if (steps.smooth.on) {
      if (width < 5 || height < 5) throw new Error(`the image of ${width} × ${height} pixels is too small to smooth`);
      if (!vesk._vesk_filterSEP2Bm(image.ptr, width, height, 0, steps.smooth.floor)) throw new Error('out of memory');
      clearMarks(image.view());
    }
    if (steps.reduce.on) {
      const table = block(256 * 4);
      const count = steps.reduce.method === 'classic'
        ? vesk._vesk_palleteCreateBm(table.ptr, 110, image.ptr, width, height)
        : vesk._vesk_paletteFineBm(table.ptr, steps.reduce.colors, image.ptr, width, height);
      if (!count) throw new Error('no palette could be made (no dominant colour, or out of memory)');
      palette = paletteOf(table.view(), Math.min(count, steps.reduce.colors));
      if (job.roles && job.roles.length === palette.length) palette.forEach((e, i) => { e.role = job.roles[i]; });
      writePalette(table.view(), palette);
      if (!vesk._vesk_colorReplaceFBm(image.ptr, width * height, table.ptr, palette.length)) throw new Error('out of memory');
      clearMarks(image.view());
    }
    if (steps.despeckle.on) {
      if (!vesk._vesk_dellSmallSpotsBm(image.ptr, width, height, steps.despeckle.factor, steps.despeckle.threshold))
        throw new Error('out of memory');
      clearMarks(image.view());
    }
    const ms = performance.now() - start;
    const out = new Uint8Array(rgba.length);
    fromPixels(image.view(), rgba, out);
    return { width, height, rgba: out.buffer, palette, ms, digest: digestRgba(out), inputDigest: digestRgba(rgba) };
  } finally {
    blocks.forEach((b) => b.free());
  }
}

self.onmessage = async (event) => {
  const job = event.data;
  try {
    const vesk = await ready;
    const result = run(vesk, job);
    self.postMessage({ id: job.id, ok: true, ...result }, [result.rgba]);
  } catch (error) {
    self.postMessage({ id: job.id, ok: false, message: String(error.message || error) });
  }
};
