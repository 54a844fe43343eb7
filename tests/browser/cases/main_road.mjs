// The main road: the pairing link that `vesk pair` prints, opened in the browser, pairs this
// browser, the picker offers the plain shell (no tavro here), and a command typed into the
// terminal runs on the host.
import assert from 'node:assert/strict';
import path from 'node:path';

import { phoneContext } from '../lib/browser.mjs';
import { Gateway } from '../lib/gateway.mjs';
import {
  assertOnlyOrigin, runCommand, screenText, waitForPrompt, waitForRow,
} from '../lib/page.mjs';

export const title = 'pairing link, picker, shell, a command and its output, over TLS';

export default async function mainRoad({ vesk, out, browser, home, defer }) {
  const gw = new Gateway({ vesk, home, tls: true });
  await gw.start();
  defer(() => gw.stop());

  const { link } = await gw.pair();
  const linkUrl = new URL(link);
  assert.equal(linkUrl.origin, gw.origin);
  assert.equal(linkUrl.pathname, '/p');
  assert.match(linkUrl.search, /^\?f=[0-9a-f]{64}$/, 'a self-signed gateway pins its certificate');

  const { page, context, seen } = await phoneContext(browser, { tls: true });
  await page.goto(link);
  await page.locator('#picker').waitFor({ state: 'visible' });

  // The code leaves the address bar; the query stays.
  const shown = new URL(page.url());
  assert.equal(shown.pathname, '/');
  assert.equal(shown.search, linkUrl.search);
  assert.equal(shown.hash, '');

  const token = await page.evaluate(() => localStorage.getItem('vesk.token'));
  assert.ok(token, 'the token is stored');
  const state = await gw.readState();
  assert.deepEqual(state.devices.map((d) => d.name), ['browser']);
  const cookie = (await context.cookies()).find((c) => c.name === 'vesk_token');
  assert.ok(cookie && cookie.value === token && cookie.httpOnly && cookie.secure);

  assert.ok((await screenText(page, '#host-line')).endsWith('  · 未检测到 tavro'));
  const rows = page.locator('#sessions li');
  assert.equal(await rows.count(), 1, 'without tavro the picker offers only the shell');
  assert.equal(await screenText(page, '#sessions .session-name'), '普通 Shell');
  assert.equal(await screenText(page, '#sessions .session-sub'), '不进入 tavro，直接登录 shell');

  const opened = page.waitForEvent('websocket');
  await rows.first().click();
  const socket = await opened;
  assert.match(socket.url(), new RegExp(
    `^wss://127\\.0\\.0\\.1:${gw.port}/ws\\?session=shell&cols=\\d+&rows=\\d+&token=` +
    encodeURIComponent(token).replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$'));
  assert.equal(await screenText(page, '#title'), 'shell');
  assert.equal(await page.evaluate(() => localStorage.getItem('vesk.session')), 'shell');

  await waitForPrompt(page);
  await runCommand(page, 'echo vesk-$((6*7))');
  await waitForRow(page, { exact: 'vesk-42' });
  await page.screenshot({ path: path.join(out, 'main_road.png') });

  assertOnlyOrigin(seen, gw.origin);
  assert.deepEqual(seen.errors, []);
}
