// A phone whose device is revoked from the command line (`vesk devices --revoke`, another
// process) reaches the gate with "凭证已失效，请重新配对。" and stops reconnecting: from a live
// terminal (the gateway ends its socket), from the picker on its next terminal open (a refused
// upgrade, whose 401 the page cannot see) and on a refresh of the picker, and when the page
// was closed meanwhile.
import assert from 'node:assert/strict';

import { phoneContext } from '../lib/browser.mjs';
import { Gateway } from '../lib/gateway.mjs';
import { screenText, waitForPrompt, waitUntil } from '../lib/page.mjs';

export const title = 'a revoked phone reaches the gate and stops reconnecting';

const GONE = '凭证已失效，请重新配对。';
const GATE_WITHIN_MS = 10000;
const QUIET_WATCH_MS = 4000;  // longer than the first two reconnect waits (1 s, then 2 s)

// A new page of its own, paired through the link that `vesk pair` prints, at the picker.
async function pairedPage(browser, gw) {
  const { link } = await gw.pair();
  const { page, context } = await phoneContext(browser, { tls: gw.tls });
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws));
  await page.goto(link);
  await page.locator('#picker').waitFor({ state: 'visible' });
  return { page, context, sockets, id: await gw.lastDeviceId() };
}

async function waitForGate(page) {
  await page.locator('#gate').waitFor({ state: 'visible', timeout: GATE_WITHIN_MS });
  await waitUntil('the gate message', async () => (await screenText(page, '#gate-msg')) === GONE,
                  GATE_WITHIN_MS);
  assert.equal(await page.evaluate(() => localStorage.getItem('vesk.token')), null,
               'the stored token is removed');
}

async function assertNoMoreSockets(sockets) {
  const count = sockets.length;
  await new Promise((resolve) => setTimeout(resolve, QUIET_WATCH_MS));
  assert.equal(sockets.length, count, 'the page stops reconnecting');
}

export default async function revoked({ vesk, browser, home, defer }) {
  const gw = new Gateway({ vesk, home, tls: true });
  await gw.start();
  defer(() => gw.stop());

  // A live terminal: the gateway ends the socket with 1008, the page checks and gives up.
  {
    const phone = await pairedPage(browser, gw);
    await phone.page.locator('#sessions li').last().click();
    await waitForPrompt(phone.page);
    const closed = new Promise((resolve) => phone.sockets[0].once('close', resolve));
    const revokedAt = Date.now();
    await gw.revoke(phone.id);
    await waitForGate(phone.page);
    assert.ok(Date.now() - revokedAt < GATE_WITHIN_MS, `the gate came after ${Date.now() - revokedAt} ms`);
    await closed;
    await assertNoMoreSockets(phone.sockets);
    await phone.context.close();
  }

  // At the picker: the first terminal open is refused, and the page finds out why.
  {
    const phone = await pairedPage(browser, gw);
    await gw.revoke(phone.id);
    await phone.page.locator('#sessions li').last().click();
    await waitForGate(phone.page);
    assert.ok(phone.sockets.length >= 1, 'the terminal was tried');
    await assertNoMoreSockets(phone.sockets);
    await phone.context.close();
  }

  // The picker's own load ("刷新") shows the gate instead of a toast.
  {
    const phone = await pairedPage(browser, gw);
    await gw.revoke(phone.id);
    await phone.page.click('#refresh');
    await waitForGate(phone.page);
    assert.equal(await phone.page.locator('#toast').isVisible(), false, 'no toast');
    await phone.context.close();
  }

  // Revoked while the page was closed: the next visit (which would reopen the shell) ends at
  // the gate.
  {
    const phone = await pairedPage(browser, gw);
    await phone.page.locator('#sessions li').last().click();
    await waitForPrompt(phone.page);
    await phone.page.close();
    await gw.revoke(phone.id);
    const page = await phone.context.newPage();
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws));
    await page.goto(gw.origin + '/');
    await waitForGate(page);
    await assertNoMoreSockets(sockets);
    await phone.context.close();
  }
}
