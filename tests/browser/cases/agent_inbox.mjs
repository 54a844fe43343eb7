// The agent dots, the badge and the inbox for a blocked and a working agent that the fake
// tavro lists, and the blocked card's 允许 button, which reaches tavro as `enter` through
// /api/keys (the fake logs every call it gets).
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Gateway } from '../lib/gateway.mjs';
import { openPairedShell, screenText, waitUntil } from '../lib/page.mjs';

export const title = 'agent dots, badge and inbox from /api/agents; 允许 sends enter through /api/keys';

const FAKE_TAVRO = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'fakes', 'tavro');

async function tavroCalls(logFile) {
  let text = '';
  try { text = await fs.readFile(logFile, 'utf8'); } catch (err) { return []; }
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

export default async function agentInbox({ vesk, browser, home, defer }) {
  const scenario = path.join(home, 'tavro-scenario.json');
  const log = path.join(home, 'tavro-calls.jsonl');
  await fs.writeFile(scenario, JSON.stringify({
    commands: {
      'agent list': {
        json: {
          result: {
            agents: [
              { pane_id: 'p1', tab_id: 't1', agent: 'claude', agent_status: 'blocked', state_change_seq: 3,
                cwd: '/home/u/proj', terminal_title: 'edit main.c?' },
              { pane_id: 'p2', tab_id: 't1', agent: 'codex', agent_status: 'working', state_change_seq: 8,
                cwd: '/home/u/proj', terminal_title: 'running tests' },
            ],
          },
        },
      },
      'pane read': { json: { result: { text: 'Allow edit of main.c? (y/n)' } } },
    },
  }));
  const gw = new Gateway({
    vesk, home, tls: false,
    env: {
      VESK_TAVRO_PATH: FAKE_TAVRO,
      FAKE_TAVRO_SCENARIO: scenario,
      FAKE_TAVRO_LOG: log,
      VESK_STOP_SNAPSHOT_DIR: path.join(home, 'snapshots'),
    },
  });
  await gw.start();
  defer(() => gw.stop());
  // In the plain shell too the agents are polled.
  const { page, seen } = await openPairedShell(browser, gw, async (picker) => {
    assert.ok(!(await screenText(picker, '#host-line')).includes('未检测到 tavro'), 'the fake tavro is found');
  });

  // One dot an agent, in tavro's order, and the badge counts the blocked one.
  const dots = page.locator('#dots .dot');
  await waitUntil('the agent dots', async () => (await dots.count()) === 2);
  assert.deepEqual(await dots.evaluateAll((all) => all.map((d) => [d.dataset.status, d.title])),
    [['blocked', 'claude · blocked'], ['working', 'codex · working']]);
  assert.equal(await page.locator('#badge').isVisible(), true);
  assert.equal(await screenText(page, '#badge'), '1');

  // The inbox: a card for the blocked agent with its pane's text, a row for the working one.
  await page.click('#btn-inbox');
  const card = page.locator('.card');
  await card.waitFor({ state: 'visible' });
  assert.equal(await card.count(), 1);
  assert.equal(await screenText(page, '.card .card-title'), 'claude 等待确认 · p1');
  await waitUntil('the pane text on the card',
    async () => (await screenText(page, '.card .card-text')) === 'Allow edit of main.c? (y/n)');
  assert.deepEqual(await page.locator('.row-item .row-label').allTextContents(), ['codex · working']);
  assert.deepEqual(await page.locator('.row-item .dot').evaluateAll((all) => all.map((d) => d.dataset.status)),
    ['working']);

  // 允许: `enter` to the blocked pane, then the card goes.
  const sent = (calls) => calls.filter((c) => c[0] === 'pane' && c[1] === 'send-keys');
  assert.deepEqual(sent(await tavroCalls(log)), []);
  await page.locator('.card .card-keys button', { hasText: '允许' }).click();
  await waitUntil('the keys at tavro', async () => sent(await tavroCalls(log)).length > 0);
  assert.deepEqual(sent(await tavroCalls(log)), [['pane', 'send-keys', 'p1', '--', 'enter']]);
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(seen.errors, []);
}
