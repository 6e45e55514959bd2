// The page in a real browser (Debian's Chromium, driven by Playwright): the
// result of the page's WebAssembly build must equal the native library's bit
// for bit on the same decoded pixels, the palette must show its swatches and
// fold a colour into the background as the native replacement does, a
// corrupt file must give a message and no result, and a 4 MP photo must go
// through the default steps within 3 x the native single-thread time.
//
// Needs: web/dist (bash web/build.sh), the native checker (VESK_WEB_NATIVE,
// built as vesk_web_native) and chromium (CHROMIUM, default /usr/bin/chromium).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '..');
const repo = path.resolve(web, '..');
const photos = path.join(repo, 'examples', 'photos');
const native = process.env.VESK_WEB_NATIVE;
const tool = process.env.VESK_TOOL;
const outputDir = process.env.VESK_WEB_OUTPUT || path.join(web, 'test-output');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };

let server, browser, base;

before(async () => {
  assert.ok(native, 'VESK_WEB_NATIVE must name the vesk_web_native binary');
  assert.ok(tool, 'VESK_TOOL must name the vesk binary');
  await mkdir(outputDir, { recursive: true });
  server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const file = path.join(web, path.normalize(decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname)));
    if (!file.startsWith(web + path.sep)) { res.writeHead(403).end(); return; }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  server?.close();
});

function runNative(image, steps, roles) {
  const args = [image, steps.join(' ') || ' '];
  if (roles) args.push(roles.join(','));
  return JSON.parse(execFileSync(native, args, { encoding: 'utf8' }));
}

async function openPage(viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base);
  return { page, errors };
}

// Waits for a result newer than `after` (a job number) and returns it.
async function nextResult(page, after = 0) {
  await page.waitForFunction((n) => Number(document.getElementById('after').dataset.job || 0) > n, after, { timeout: 120_000 });
  return page.evaluate(() => {
    const d = document.getElementById('after').dataset;
    const swatches = [...document.querySelectorAll('#palette .swatch')].map((b) => ({ title: b.title, role: b.dataset.role }));
    return { job: Number(d.job), digest: d.digest, input: d.inputDigest, ms: Number(d.ms), size: d.size, swatches };
  });
}

const roleCode = { normal: 0, background: 1, 'to-background': 2 };

// The digest of what the vesk command itself makes of the image.
function runTool(image, steps) {
  const out = path.join(outputDir, 'tool.png');
  execFileSync(tool, ['run', '--force', '-q', image, out, ...steps]);
  return runNative(out, []).digest;
}

test('the page reduces the example photo to the native library\'s pixels', async () => {
  const { page, errors } = await openPage();
  const coffee = path.join(photos, 'coffee.png');
  await page.setInputFiles('#file', coffee);
  let result = await nextResult(page);
  assert.equal(result.size, '600x400');
  assert.equal(result.swatches.length, 8);
  const fine = runNative(coffee, ['smooth:100', 'reduce:8,fine', 'despeckle:5,10']);
  assert.equal(result.input, fine.input, 'the browser decoded other pixels than the native reader');
  assert.equal(result.digest, fine.digest, 'fine method: the page differs from the native library');
  assert.equal(result.digest, runTool(coffee, ['smooth:100', 'reduce:8,fine', 'despeckle:5,10']),
    'the page differs from the vesk command');
  await page.screenshot({ path: path.join(outputDir, 'page.png') });

  // The palette downloads as a GIMP palette of the swatches shown, roles as
  // colour names, which the tool reads back.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-palette')]);
  const gpl = await readFile(await download.path(), 'utf8');
  assert.equal(download.suggestedFilename(), 'coffee.gpl');
  const lines = gpl.split('\n').filter((l) => /^\s*\d+\s+\d+\s+\d+\t/.test(l));
  assert.equal(lines.length, 8);
  assert.match(lines[0], /\tbackground$/);
  assert.equal(lines[1].split('\t')[1], result.swatches[1].title.split(' ')[0]);
  const [png] = await Promise.all([page.waitForEvent('download'), page.click('#download-png')]);
  assert.equal((await readFile(await png.path())).subarray(1, 4).toString(), 'PNG');

  await page.selectOption('#method', 'classic');
  result = await nextResult(page, result.job);
  assert.equal(result.digest, runNative(coffee, ['smooth:100', 'reduce:8,classic', 'despeckle:5,10']).digest,
    'classic method: the page differs from the native library');

  // The second colour folded into the background, as the native replacement
  // with the same roles does.
  await page.click('#palette .swatch[data-index="1"]');
  const folded = await nextResult(page, result.job);
  assert.equal(folded.swatches[1].role, 'to-background');
  assert.notEqual(folded.digest, result.digest);
  const roles = folded.swatches.map((s) => roleCode[s.role]);
  assert.equal(folded.digest, runNative(coffee, ['smooth:100', 'reduce:8,classic', 'despeckle:5,10'], roles).digest);
  // The same through the command: the palette downloaded with its roles, as
  // `vesk run ... replace:FILE`.
  const [marked] = await Promise.all([page.waitForEvent('download'), page.click('#download-palette')]);
  const gplPath = path.join(outputDir, 'marked.gpl');
  await marked.saveAs(gplPath);
  assert.equal(folded.digest, runTool(coffee, ['smooth:100', `replace:${gplPath}`, 'despeckle:5,10']));
  assert.deepEqual(errors, []);
});

test('controls work from the keyboard and the page fits a phone', async () => {
  const { page, errors } = await openPage({ width: 390, height: 844 });
  await page.setInputFiles('#file', path.join(photos, 'chelsea.png'));
  const first = await nextResult(page);
  await page.focus('#colors');
  await page.keyboard.press('ArrowRight');
  const more = await nextResult(page, first.job);
  assert.equal(more.swatches.length, 9);
  assert.equal(await page.$eval('#colors-out', (o) => o.textContent), '9');
  await page.screenshot({ path: path.join(outputDir, 'phone.png'), fullPage: true });
  const overflow = await page.evaluate(() => document.scrollingElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than a phone`);
  assert.deepEqual(errors, []);
});

test('transparent pixels take no part, as in the tool', async () => {
  // The example photo with its left half fully transparent.
  const photo = path.join(outputDir, 'half-transparent.png');
  execFileSync('convert-im6.q16', [path.join(photos, 'coffee.png'), '-alpha', 'set', '-region', '300x400+0+0',
    '-alpha', 'transparent', photo]);
  const { page, errors } = await openPage();
  await page.setInputFiles('#file', photo);
  const result = await nextResult(page);
  assert.equal(result.digest, runTool(photo, ['smooth:100', 'reduce:8,fine', 'despeckle:5,10']));
  assert.ok(!result.swatches.some((s) => s.title.startsWith('#000000')), 'the transparent black took a colour');
  assert.deepEqual(errors, []);
});

test('a corrupt file gives a message and no result', async () => {
  const { page } = await openPage();
  await page.setInputFiles('#file', { name: 'broken.png', mimeType: 'image/png', buffer: Buffer.from('\x89PNG\r\n\x1a\nnot really') });
  await page.waitForFunction(() => document.getElementById('message').classList.contains('error'));
  assert.match(await page.textContent('#message'), /broken\.png: not an image/);
  assert.equal(await page.$eval('#after', (c) => c.dataset.digest ?? null), null);
  assert.equal(await page.$$eval('#palette .swatch', (s) => s.length), 0);
});

test('a 4 MP photo at full size within 3 x the native time', async () => {
  const { page, errors } = await openPage();
  const photo = path.join(photos, 'large', 'EveningGlow.jpg');
  await page.setInputFiles('#file', photo);
  const preview = await nextResult(page);
  assert.notEqual(preview.size, '2560x1600', 'a large photo is previewed smaller');
  await page.click('#full');
  const full = await nextResult(page, preview.job);
  assert.equal(full.size, '2560x1600');
  const steps = ['smooth:100', 'reduce:8,fine', 'despeckle:5,10'];
  const times = [runNative(photo, steps).ms, runNative(photo, steps).ms];
  const nativeMs = Math.min(...times);
  const ratio = full.ms / nativeMs;
  console.log(`4 MP default steps: page ${full.ms.toFixed(0)} ms, native ${nativeMs.toFixed(0)} ms, ${ratio.toFixed(2)} x`);
  assert.ok(ratio <= 3, `the page took ${ratio.toFixed(2)} x the native time`);
  assert.deepEqual(errors, []);
});
