// The terminal socket comes back by itself: after the shell ends (exit message, then a new
// shell), and after the line to the gateway is cut, with waits that double from 1 s and no
// attempt while the page is hidden, until it is shown again.
import assert from 'node:assert/strict';

import { phoneContext } from '../lib/browser.mjs';
import { Gateway } from '../lib/gateway.mjs';
import { CuttableLine } from '../lib/proxy.mjs';
import { runCommand, waitForPrompt, waitForRow, waitUntil } from '../lib/page.mjs';

export const title = 'reconnects after the shell ends and after the socket drops';

// Timers never fire early; the margins cover the time the browser takes to report a socket.
const FIRST_WAIT_MS = 1000;
const MARGIN_MS = 150;
const HIDDEN_WATCH_MS = 5500;  // longer than the third wait (4 s) after the second attempt

async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

export default async function reconnect({ vesk, browser, home, defer }) {
  const gw = new Gateway({ vesk, home, tls: false });
  await gw.start();
  defer(() => gw.stop());
  const line = new CuttableLine(gw.port);
  await line.listen();
  defer(() => line.drop());

  const { link } = await gw.pair();
  const viaLine = new URL(link);
  viaLine.port = String(line.port);

  const { page } = await phoneContext(browser, { tls: false });
  const sockets = [];
  page.on('websocket', (ws) => sockets.push({ ws, at: Date.now() }));
  await page.goto(viaLine.href);
  await page.locator('#picker').waitFor({ state: 'visible' });
  await page.locator('#sessions li').last().click();
  await waitForPrompt(page);
  await runCommand(page, 'echo first-$((1+1))');
  await waitForRow(page, { exact: 'first-2' });
  assert.equal(sockets.length, 1);

  // The shell ends: the page says so and opens a new terminal.
  await runCommand(page, 'exit');
  await waitForRow(page, { exact: '[会话已结束]' });
  await waitUntil('a second socket', () => sockets.length === 2);
  await runCommand(page, 'echo second-$((2+2))');
  await waitForRow(page, { exact: 'second-4' });

  // The line is cut: retries after 1 s, then 2 s, each refused.
  const cutAt = Date.now();
  await line.drop();
  await waitUntil('two refused retries', () => sockets.length >= 4, 10000);
  const [first, second] = sockets.slice(2).map((s) => s.at);
  assert.ok(first - cutAt >= FIRST_WAIT_MS - MARGIN_MS, `first retry after ${first - cutAt} ms`);
  assert.ok(second - first >= 2 * FIRST_WAIT_MS - MARGIN_MS, `second retry ${second - first} ms later`);

  // Hidden, the page leaves the line alone even once the gateway is reachable again ...
  await setHidden(page, true);
  await line.restore();
  await new Promise((resolve) => setTimeout(resolve, HIDDEN_WATCH_MS));
  assert.equal(sockets.length, 4, 'a hidden page does not reconnect');

  // ... and reconnects as soon as it is shown.
  await setHidden(page, false);
  await waitUntil('the socket after the page is shown', () => sockets.length === 5, 3000);
  await runCommand(page, 'echo third-$((3+3))');
  await waitForRow(page, { exact: 'third-6' });
}
