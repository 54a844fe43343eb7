// The service worker: it caches the page shell on install, drops other caches when it takes
// over, and once the gateway is gone serves the cached page, or the offline answer for what
// it never saw. API requests are never answered by it.
import assert from 'node:assert/strict';

import { phoneContext } from '../lib/browser.mjs';
import { Gateway } from '../lib/gateway.mjs';
import { assertOnlyOrigin, screenText } from '../lib/page.mjs';

export const title = 'service worker cache and its offline answer';

export default async function offline({ vesk, browser, home, defer }) {
  const gw = new Gateway({ vesk, home, tls: false });
  await gw.start();
  defer(() => gw.stop());

  const { page, seen } = await phoneContext(browser, { tls: false });
  // A cache left by an older client, made on a page of the origin that registers nothing.
  await page.goto(`${gw.origin}/manifest.webmanifest`);
  await page.evaluate(async () => { await (await caches.open('vesk-v0')).put('/old', new Response('old')); });

  await page.goto(`${gw.origin}/`);
  await page.evaluate(async () => {
    await navigator.serviceWorker.ready;
    if (!navigator.serviceWorker.controller) {
      await new Promise((resolve) => navigator.serviceWorker.addEventListener('controllerchange', resolve));
    }
  });
  const stored = await page.evaluate(async () => {
    const names = await caches.keys();
    const keys = await (await caches.open('vesk-v1')).keys();
    return { names, paths: keys.map((r) => new URL(r.url).pathname).sort() };
  });
  assert.deepEqual(stored.names, ['vesk-v1']);
  for (const p of ['/', '/app.js', '/manifest.webmanifest', '/style.css']) {
    assert.ok(stored.paths.includes(p), `${p} is cached (cached: ${stored.paths.join(' ')})`);
  }

  await gw.stop();

  // The page itself still loads, from the cache.
  await page.reload();
  await page.locator('#gate-manual').waitFor({ state: 'visible' });
  assert.equal(await page.title(), 'Vesk');
  assert.equal(await screenText(page, '#gate-msg'),
               '未配对。扫描主机上 vesk pair 打印的二维码，或输入配对码。');

  const answers = await page.evaluate(async () => {
    const missing = await fetch('/never-fetched.txt');
    const outcome = async (request) => {
      try { return `answered ${(await fetch(request)).status}`; } catch (e) { return 'network error'; }
    };
    return {
      status: missing.status,
      type: missing.headers.get('content-type'),
      body: await missing.text(),
      api: await outcome('/api/state'),
      post: await outcome(new Request('/', { method: 'POST', body: '{}' })),
    };
  });
  assert.deepEqual(answers, {
    status: 503,
    type: 'text/plain; charset=utf-8',
    body: '离线：无法连接主机',
    api: 'network error',
    post: 'network error',
  });
  assertOnlyOrigin(seen, gw.origin);
  assert.deepEqual(seen.errors, []);
}
