// What a person does with the web client's page and sees on it: the terminal's rows, typing
// into the terminal, the page's visibility.
import assert from 'node:assert/strict';

import { phoneContext } from './browser.mjs';

const WAIT_MS = 20000;

// A phone paired with `gw` through the link of `vesk pair`, in the plain shell of the picker
// (its last row), the shell's prompt drawn. `check(page)` runs while the picker shows.
export async function openPairedShell(browser, gw, check = async () => {}) {
  const { link } = await gw.pair();
  const opened = await phoneContext(browser, { tls: gw.tls });
  const { page } = opened;
  await page.goto(link);
  await page.locator('#picker').waitFor({ state: 'visible' });
  await check(page);
  await page.locator('#sessions li').last().click();
  await waitForPrompt(page);
  return opened;
}

// The terminal's rows as plain text (blank cells as spaces, trailing blanks removed).
export async function terminalRows(page) {
  return await page.evaluate(() => Array.from(
    document.querySelectorAll('#term .xterm-rows > div'),
    (row) => row.textContent.replace(/\u00a0/g, ' ').replace(/\s+$/, '')));
}

// Waits until some row of the terminal satisfies `test` (a row text or a predicate source).
export async function waitForRow(page, wanted, timeout = WAIT_MS) {
  try {
    await page.waitForFunction((w) => Array.from(
      document.querySelectorAll('#term .xterm-rows > div'),
      (row) => row.textContent.replace(/\u00a0/g, ' ').trim()).some(
      (text) => (w.exact !== undefined ? text === w.exact : text.includes(w.part))),
    wanted, { timeout, polling: 100 });
  } catch (err) {
    const rows = (await terminalRows(page)).filter((r) => r !== '');
    throw new Error(`the terminal never showed ${JSON.stringify(wanted)}; it shows:\n` +
                    rows.join('\n'));
  }
}

// Waits until the shell has drawn something (its prompt).
export async function waitForPrompt(page) {
  await page.waitForFunction(() => Array.from(
    document.querySelectorAll('#term .xterm-rows > div')).some(
    (row) => /[$#>]\s*$/.test(row.textContent.replace(/\u00a0/g, ' ').trim())),
  null, { timeout: WAIT_MS, polling: 100 });
}

// Types a command line into the terminal the way a person does, Enter included.
export async function runCommand(page, line) {
  await page.locator('#term .xterm-helper-textarea').focus();
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

export async function waitUntil(what, test, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  while (!(await test())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function screenText(page, selector) {
  return (await page.locator(selector).textContent()) ?? '';
}

// Every address the page asked for is the gateway's own.
export function assertOnlyOrigin(seen, origin) {
  const wsOrigin = origin.replace(/^http/, 'ws');
  const foreign = seen.urls.filter((u) => !u.startsWith(origin + '/') &&
    !u.startsWith(wsOrigin + '/') && !/^(data|blob|about):/.test(u));
  assert.deepEqual(foreign, [], 'the page asked for addresses outside its gateway');
}
