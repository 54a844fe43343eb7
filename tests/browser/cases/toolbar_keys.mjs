// The toolbar's keys, the sticky ctrl and alt, the chord-row toggle and the compose sheet,
// read back from a real shell: `cat -vT` shows every byte the page sent.
import assert from 'node:assert/strict';

import { Gateway } from '../lib/gateway.mjs';
import { openPairedShell, runCommand, screenText, waitForRow } from '../lib/page.mjs';

export const title = 'toolbar bytes, sticky modifiers, chord toggle and compose, through cat -vT';

export default async function toolbarKeys({ vesk, browser, home, defer }) {
  const gw = new Gateway({ vesk, home, tls: false });
  await gw.start();
  defer(() => gw.stop());
  const { page, seen } = await openPairedShell(browser, gw);

  await runCommand(page, 'cat -vT');
  const key = (name) => page.click(`#toolbar [data-key="${name}"]`);
  const mod = (name) => page.click(`#toolbar [data-mod="${name}"]`);
  await key('esc');
  await key('tab');
  await mod('ctrl');
  assert.ok(await page.locator('[data-mod="ctrl"]').evaluate((b) => b.classList.contains('on')));
  await page.keyboard.type('a');  // ctrl: 0x01
  assert.ok(!(await page.locator('[data-mod="ctrl"]').evaluate((b) => b.classList.contains('on'))));
  await mod('alt');
  await page.keyboard.type('x');  // alt: ESC x
  await mod('ctrl');
  await mod('alt');
  await page.keyboard.type('b');  // both: ESC 0x02
  await key('cb');
  await key('up');
  await key('left');
  await key('enter');
  await waitForRow(page, { exact: '^[^I^A^[x^[^B^B^[[A^[[D' });
  await key('intr');  // ^C ends cat
  await runCommand(page, 'echo back-$((1+1))');
  await waitForRow(page, { exact: 'back-2' });

  // Hiding the chord row flips the toggle's caption.
  await page.click('#btn-toggle');
  assert.equal(await page.locator('#chord-row').isVisible(), false);
  assert.equal(await screenText(page, '#btn-toggle'), '▴');
  await page.click('#btn-toggle');
  assert.equal(await page.locator('#chord-row').isVisible(), true);
  assert.equal(await screenText(page, '#btn-toggle'), '▾');

  // Compose without a focused agent pane: the text, then CR, over the socket.
  await page.click('#btn-compose');
  const sheet = page.locator('#compose');
  await sheet.waitFor({ state: 'visible' });
  await page.fill('#compose-text', '   ');
  await page.click('#compose-send');
  assert.equal(await sheet.isVisible(), true, 'blank text is not sent');
  await page.fill('#compose-text', 'echo composed-$((5+5))');
  await page.click('#compose-send');
  await sheet.waitFor({ state: 'hidden' });
  await waitForRow(page, { exact: 'composed-10' });
  assert.deepEqual(seen.errors, []);
}
