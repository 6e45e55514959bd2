// The page: reads a photo with the browser's own decoder, sends it with the
// chosen steps to the worker, and shows the result beside the photo. Large
// photos are previewed at about one megapixel; "Process full size" runs the
// same steps on every pixel.
'use strict';

const PREVIEW_PIXELS = 1_000_000;
const $ = (id) => document.getElementById(id);
const worker = new Worker('worker.js');

const state = {
  name: 'palette',
  full: null,      // { width, height, rgba } as decoded
  preview: null,   // the same, scaled to about PREVIEW_PIXELS
  useFull: false,
  roles: null,     // the user's roles for the palette shown, or null
  palette: [],
  result: null,
  jobId: 0,
  busy: false,
  pending: false,
};

function message(text, isError) {
  const m = $('message');
  m.textContent = text;
  m.classList.toggle('error', Boolean(isError));
}

function steps() {
  return {
    smooth: { on: $('smooth-on').checked, floor: Number($('floor').value) },
    reduce: { on: $('reduce-on').checked, colors: Number($('colors').value), method: $('method').value },
    despeckle: { on: $('despeckle-on').checked, factor: Number($('factor').value), threshold: Number($('threshold').value) },
  };
}

function imageDataOf(bitmap, width, height) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(bitmap, 0, 0, width, height);
  return ctx.getImageData(0, 0, width, height);
}

function clearResult() {
  state.result = null;
  state.palette = [];
  const after = $('after');
  after.width = after.height = 0;
  delete after.dataset.digest;
  renderPalette();
  $('stats').textContent = '';
  ['download-png', 'download-palette', 'full'].forEach((id) => { $(id).disabled = true; });
}

async function load(file) {
  state.name = file.name.replace(/\.[^.]*$/, '') || 'palette';
  let bitmap;
  try {
    // No colour management and no premultiplied alpha: the pixels as stored.
    bitmap = await createImageBitmap(file, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  } catch (error) {
    state.full = state.preview = null;
    clearResult();
    const before = $('before');
    before.width = before.height = 0;
    message(`${file.name}: not an image this browser can read`, true);
    return;
  }
  const { width, height } = bitmap;
  const full = imageDataOf(bitmap, width, height);
  state.full = { width, height, rgba: full.data };
  if (width * height > PREVIEW_PIXELS) {
    const scale = Math.sqrt(PREVIEW_PIXELS / (width * height));
    const w = Math.max(1, Math.round(width * scale)), h = Math.max(1, Math.round(height * scale));
    state.preview = { width: w, height: h, rgba: imageDataOf(bitmap, w, h).data };
  } else {
    state.preview = state.full;
  }
  bitmap.close();
  state.useFull = false;
  state.roles = null;
  message(`${file.name}: ${width} × ${height}` + (state.preview === state.full ? '' : `, previewed at ${state.preview.width} × ${state.preview.height}`));
  drawBefore();
  process();
}

function current() { return state.useFull ? state.full : state.preview; }

function drawBefore() {
  const image = current();
  const before = $('before');
  before.width = image.width;
  before.height = image.height;
  before.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(image.rgba), image.width, image.height), 0, 0);
  applyZoom();
}

function process() {
  const image = current();
  if (!image) return;
  if (state.busy) {
    state.pending = true;
    return;
  }
  state.busy = true;
  state.pending = false;
  const rgba = image.rgba.slice().buffer;
  const id = ++state.jobId;
  $('stats').textContent = 'working…';
  worker.postMessage({ id, rgba, width: image.width, height: image.height, steps: steps(), roles: state.roles }, [rgba]);
}

worker.onmessage = (event) => {
  const r = event.data;
  state.busy = false;
  if (state.pending) {
    process();
    return;
  }
  if (!r.ok) {
    clearResult();
    message(r.message, true);
    return;
  }
  state.result = r;
  state.palette = r.palette;
  const after = $('after');
  after.width = r.width;
  after.height = r.height;
  after.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(r.rgba), r.width, r.height), 0, 0);
  Object.assign(after.dataset, { job: String(r.id), digest: r.digest, inputDigest: r.inputDigest, ms: r.ms.toFixed(1), size: `${r.width}x${r.height}` });
  renderPalette();
  const colors = r.palette.length ? `${r.palette.length} colours, ` : '';
  $('stats').textContent = `${colors}${r.width} × ${r.height}, ${r.ms.toFixed(0)} ms` + (state.useFull ? ' (full size)' : '');
  $('download-png').disabled = false;
  $('download-palette').disabled = r.palette.length === 0;
  $('full').disabled = state.full === state.preview && !state.useFull;
  $('full').textContent = state.useFull ? 'Back to the preview' : 'Process full size';
  applyZoom();
};

worker.onerror = (event) => {
  state.busy = false;
  clearResult();
  message(`the worker failed: ${event.message || 'the library could not be loaded'}`, true);
};

const hex = (e) => '#' + [e.r, e.g, e.b].map((v) => v.toString(16).padStart(2, '0').toUpperCase()).join('');

// One button per colour; a click moves it through normal, to-background and
// background. There is one background: choosing another makes the old one
// normal.
function renderPalette() {
  const list = $('palette');
  list.replaceChildren();
  state.palette.forEach((entry, i) => {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = `swatch role-${entry.role}`;
    button.style.setProperty('--swatch', hex(entry));
    button.dataset.index = String(i);
    button.dataset.role = entry.role;
    button.setAttribute('aria-label', `${hex(entry)}, ${entry.role}; click to change its role`);
    button.title = `${hex(entry)} ${entry.role}`;
    button.addEventListener('click', () => cycleRole(i));
    item.append(button);
    list.append(item);
  });
}

function cycleRole(i) {
  const roles = state.palette.map((e) => e.role);
  const next = { normal: 'to-background', 'to-background': 'background', background: 'normal' }[roles[i]];
  if (next === 'background') roles.forEach((role, j) => { if (role === 'background') roles[j] = 'normal'; });
  roles[i] = next;
  state.roles = roles;
  process();
}

function formatPalette(format) {
  const entries = state.palette;
  if (format === 'gpl') {
    let out = `GIMP Palette\nName: ${state.name}\nColumns: 8\n# Colour names background and to-background are roles for vesk replace.\n`;
    for (const e of entries) {
      const pad = (v) => String(v).padStart(3, ' ');
      out += `${pad(e.r)} ${pad(e.g)} ${pad(e.b)}\t${e.role === 'normal' ? hex(e) : e.role}\n`;
    }
    return out;
  }
  if (format === 'json') {
    const lines = entries.map((e) => `    {"hex": "${hex(e)}", "rgb": [${e.r}, ${e.g}, ${e.b}], "role": "${e.role}"}`);
    return `{\n  "name": ${JSON.stringify(state.name)},\n  "colors": [\n${lines.join(',\n')}\n  ]\n}\n`;
  }
  return entries.map((e) => hex(e) + (e.role === 'normal' ? '' : ` ${e.role}`) + '\n').join('');
}

function download(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

function applyZoom() {
  const zoom = $('zoom').value;
  const frame = $('frame');
  const after = $('after');
  const width = after.width || $('before').width;
  frame.style.width = zoom === 'fit' ? '100%' : `${width * Number(zoom)}px`;
  frame.classList.toggle('pixelated', zoom !== 'fit');
  after.style.clipPath = `inset(0 0 0 ${$('split').value}%)`;
}

// ---------------------------------------------------------------- wiring

$('file').addEventListener('change', (e) => { if (e.target.files[0]) load(e.target.files[0]); });
document.addEventListener('dragover', (e) => { e.preventDefault(); $('drop').classList.add('over'); });
document.addEventListener('dragleave', () => $('drop').classList.remove('over'));
document.addEventListener('drop', (e) => {
  e.preventDefault();
  $('drop').classList.remove('over');
  if (e.dataTransfer.files[0]) load(e.dataTransfer.files[0]);
});

for (const [input, out] of [['floor', 'floor-out'], ['colors', 'colors-out'], ['factor', 'factor-out'], ['threshold', 'threshold-out']]) {
  $(input).addEventListener('input', () => { $(out).textContent = $(input).value; });
  $(input).addEventListener('change', () => { state.roles = null; process(); });
}
for (const id of ['smooth-on', 'reduce-on', 'despeckle-on', 'method']) {
  $(id).addEventListener('change', () => { state.roles = null; process(); });
}
$('full').addEventListener('click', () => {
  state.useFull = !state.useFull;
  drawBefore();
  process();
});
$('split').addEventListener('input', applyZoom);
$('zoom').addEventListener('change', applyZoom);
$('stage').addEventListener('keydown', (e) => {
  const step = { ArrowLeft: -5, ArrowRight: 5 }[e.key];
  if (!step) return;
  e.preventDefault();
  const split = $('split');
  split.value = String(Math.min(100, Math.max(0, Number(split.value) + step)));
  applyZoom();
});
$('download-png').addEventListener('click', () => {
  $('after').toBlob((blob) => download(blob, `${state.name}-flat.png`), 'image/png');
});
$('download-palette').addEventListener('click', () => {
  const format = $('palette-format').value;
  download(new Blob([formatPalette(format)], { type: 'text/plain' }), `${state.name}.${format}`);
});
