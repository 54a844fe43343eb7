// Pairing by hand on the gate: the 8-digit code that `vesk pair` prints, typed with a hyphen,
// after a short code and a wrong one; the deep link then opens its session at once.
import assert from 'node:assert/strict';

import { phoneContext } from '../lib/browser.mjs';
import { Gateway } from '../lib/gateway.mjs';
import { assertOnlyOrigin, runCommand, screenText, waitForPrompt, waitForRow } from '../lib/page.mjs';

export const title = 'typed pairing code: too short, wrong, right; the deep link ?s=shell opens';

export default async function pairingManual({ vesk, browser, home, defer }) {
  const gw = new Gateway({ vesk, home, tls: false });
  await gw.start();
  defer(() => gw.stop());
  const { code } = await gw.pair();

  const { page, seen } = await phoneContext(browser, { tls: false });
  await page.goto(`${gw.origin}/?s=shell`);
  await page.locator('#gate-manual').waitFor({ state: 'visible' });
  assert.equal(await screenText(page, '#gate-msg'),
               '未配对。扫描主机上 vesk pair 打印的二维码，或输入配对码。');

  const field = page.locator('#code');
  await field.pressSequentially('1234-567');
  assert.equal(await field.inputValue(), '1234 567');
  await page.click('#pair-btn');
  assert.equal(await screenText(page, '#gate-msg'), '请输入 8 位配对码。');

  const wrong = String((Number(code[0]) + 1) % 10) + code.slice(1);
  await field.fill('');
  await field.pressSequentially(wrong);
  await page.click('#pair-btn');
  await page.waitForFunction(() => document.getElementById('gate-msg').textContent.startsWith('配对失败'));
  assert.equal(await screenText(page, '#gate-msg'), '配对失败：invalid or expired code');
  assert.equal(await page.locator('#pair-btn').isEnabled(), true);

  await field.fill('');
  await field.pressSequentially(`${code.slice(0, 4)}-${code.slice(4)}`);
  assert.equal(await field.inputValue(), `${code.slice(0, 4)} ${code.slice(4)}`);
  await field.press('Enter');

  // The picker's first showing follows the deep link straight into the shell.
  await page.locator('#termview').waitFor({ state: 'visible' });
  assert.equal(await screenText(page, '#title'), 'shell');
  assert.ok(await page.evaluate(() => localStorage.getItem('vesk.token')));
  await waitForPrompt(page);
  await runCommand(page, 'echo typed-$((20+3))');
  await waitForRow(page, { exact: 'typed-23' });

  assertOnlyOrigin(seen, gw.origin);
  assert.deepEqual(seen.errors, []);
}
