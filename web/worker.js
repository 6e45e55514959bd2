// The page's worker: runs the tool's steps (WebAssembly, web/src/page.cpp) on
// one image at a time, so the page never waits on the work. A job is the
// image's RGBA bytes, the steps and the user's roles; the answer is the
// result's RGBA bytes, the palette the colours were reduced to, and the time
// the work took.
'use strict';
importScripts('dist/vesk.js');

const ROLE = { normal: 0, background: 1, 'to-background': 2 };
const ROLE_NAME = ['normal', 'background', 'to-background'];
// The module's files are in dist/, beside vesk.js rather than this script.
const ready = createVesk({ locateFile: (file) => 'dist/' + file });

// FNV-1a over the red, green and blue bytes of every pixel (0 under alpha 0,
// where no colour is seen and files need not keep one): the same digest the
// native check computes, so the page's result can be compared bit for bit.
function digestRgba(rgba) {
  let h = 0x811c9dc5;
  for (let i = 0; i < rgba.length; i += 4) {
    for (let c = 0; c < 3; ++c) {
      h ^= rgba[i + 3] ? rgba[i + c] : 0;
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

function paletteOf(bytes, count) {
  const entries = [];
  for (let i = 0; i < count; ++i) {
    const o = 4 * i;
    entries.push({ r: bytes[o + 2], g: bytes[o + 1], b: bytes[o], role: ROLE_NAME[bytes[o + 3]] || 'normal' });
  }
  return entries;
}

// The steps as the tool's words, in the tool's order.
function words(steps) {
  const list = [];
  if (steps.smooth.on) list.push(`smooth:${steps.smooth.floor}`);
  if (steps.reduce.on) list.push(`reduce:${steps.reduce.colors},${steps.reduce.method}`);
  if (steps.despeckle.on) list.push(`despeckle:${steps.despeckle.factor},${steps.despeckle.threshold}`);
  return list.join(' ');
}

function run(vesk, job) {
  const { width, height } = job;
  const rgba = new Uint8Array(job.rgba);
  const text = words(job.steps);
  const roles = job.roles ? job.roles.map((r) => ROLE[r] || 0) : [];
  const blocks = [];
  const block = (bytes) => {
    const b = new Block(vesk, Math.max(1, bytes));
    blocks.push(b);
    return b;
  };
  try {
    const image = block(rgba.length);
    const steps = block(vesk.lengthBytesUTF8(text) + 1);
    const roleBytes = block(roles.length);
    const palette = block(256 * 4);
    const count = block(4);
    const message = block(512);
    image.view().set(rgba);
    vesk.stringToUTF8(text, steps.ptr, steps.bytes);
    roleBytes.view().set(roles);
    const start = performance.now();
    const ok = vesk._vesk_page_run(image.ptr, width, height, steps.ptr, job.roles ? roleBytes.ptr : 0, roles.length,
      palette.ptr, count.ptr, message.ptr, message.bytes);
    const ms = performance.now() - start;
    if (!ok) throw new Error(vesk.UTF8ToString(message.ptr));
    const out = image.view().slice();
    const n = vesk.HEAP32[count.ptr >> 2];
    return { width, height, rgba: out.buffer, palette: paletteOf(palette.view(), n), ms, digest: digestRgba(out),
      inputDigest: digestRgba(rgba), steps: text };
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
