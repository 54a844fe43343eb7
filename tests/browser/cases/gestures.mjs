// Touch gestures on the terminal, made with the browser's own touch events: one-finger swipes
// switch tavro tabs through the prefix key (read back with `cat -vT`), a short swipe does
// nothing, two fingers move between panes and workspaces, and a pinch zooms once.
import assert from 'node:assert/strict';

import { phoneContext } from '../lib/browser.mjs';
import { Gateway } from '../lib/gateway.mjs';
import { runCommand, screenText, waitForPrompt, waitForRow } from '../lib/page.mjs';

export const title = 'swipes, two-finger swipes and a pinch on the terminal';

const STEPS = 6;

// One touch gesture: every finger goes in a straight line from its start to its end.
async function gesture(cdp, fingers) {
  const at = (t) => fingers.map(([x0, y0, x1, y1]) => ({ x: x0 + (x1 - x0) * t, y: y0 + (y1 - y0) * t }));
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(0) });
  for (let i = 1; i <= STEPS; i++) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(i / STEPS) });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

export default async function gestures({ vesk, browser, home, defer }) {
  const gw = new Gateway({ vesk, home, tls: false });
  await gw.start();
  defer(() => gw.stop());
  const { link } = await gw.pair();

  const { page, context, seen } = await phoneContext(browser, { tls: false });
  const posted = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/api/') && url.pathname !== '/api/agents') {
      posted.push(`${req.method()} ${url.pathname} ${req.postData() ?? ''}`.trim());
    }
  });
  await page.goto(link);
  await page.locator('#picker').waitFor({ state: 'visible' });
  await page.locator('#sessions li').last().click();
  await waitForPrompt(page);
  await runCommand(page, 'cat -vT');
  const cdp = await context.newCDPSession(page);
  posted.length = 0;

  await gesture(cdp, [[250, 300, 150, 320]]);  // leftwards: next tab
  assert.equal(await screenText(page, '#toast'), '下一个标签');
  await gesture(cdp, [[150, 300, 190, 300]]);  // 40 px: nothing
  assert.equal(await screenText(page, '#toast'), '下一个标签');
  await gesture(cdp, [[100, 300, 200, 280]]);  // rightwards: previous tab
  assert.equal(await screenText(page, '#toast'), '上一个标签');
  await page.click('#toolbar [data-key="enter"]');
  await waitForRow(page, { exact: '^Bn^Bp' });

  await gesture(cdp, [[250, 250, 150, 250], [250, 350, 150, 350]]);  // two fingers leftwards
  assert.equal(await screenText(page, '#toast'), '下一个窗格');
  await gesture(cdp, [[150, 250, 250, 250], [150, 350, 250, 350]]);  // two fingers rightwards
  assert.equal(await screenText(page, '#toast'), '上一个窗格');
  await gesture(cdp, [[200, 280, 200, 230], [200, 320, 200, 370]]);  // apart: 40 px to 140 px
  assert.equal(await screenText(page, '#toast'), '放大窗格');
  await gesture(cdp, [[200, 200, 200, 270], [200, 400, 200, 330]]);  // together: 200 px to 60 px
  assert.equal(await screenText(page, '#toast'), '恢复布局');
  await gesture(cdp, [[150, 400, 150, 250], [250, 400, 250, 250]]);  // two fingers upwards
  await page.waitForTimeout(300);

  assert.deepEqual(posted, [
    'POST /api/pane/focus {"direction":"right"}',
    'POST /api/pane/focus {"direction":"left"}',
    'POST /api/pane/zoom {"mode":"on"}',
    'POST /api/pane/zoom {"mode":"off"}',
    'GET /api/tree',  // the next workspace is looked up; without tavro there is none to focus
  ]);
  assert.deepEqual(seen.errors, []);
}
