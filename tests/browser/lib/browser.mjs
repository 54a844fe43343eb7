// Debian's chromium, headless, driven by playwright-core. Chromium is kept on loopback: host
// names other than loopback do not resolve, and everything that is not loopback goes to a
// proxy address where nothing listens, so no request can leave the machine.
import fs from 'node:fs';

export const SKIP_EXIT = 77;
const LAUNCH_TIMEOUT_MS = 30000;
const CANDIDATES = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'];
const DEAD_PROXY = 'http://127.0.0.1:1';

export class Skip extends Error {}

export function chromiumPath() {
  if (process.env.VESK_CHROMIUM) return process.env.VESK_CHROMIUM;
  return CANDIDATES.find((p) => fs.existsSync(p)) || null;
}

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch (err) {
    throw new Error('playwright-core is not installed: run `npm ci` in tests/browser ' +
                    '(tools/setup.sh --tests does it)');
  }
}

export async function launchChromium() {
  const { chromium } = await loadPlaywright();
  const executablePath = chromiumPath();
  if (!executablePath) throw new Skip('chromium is not installed');
  const args = [
    `--proxy-server=${DEAD_PROXY}`,
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    '--disable-features=Translate,OptimizationHints,MediaRouter',
  ];
  // Chromium's sandbox needs user namespaces that root in a container rarely has.
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  try {
    return await chromium.launch({ executablePath, args, headless: true, timeout: LAUNCH_TIMEOUT_MS });
  } catch (err) {
    throw new Skip(`chromium cannot start: ${err.message.split('\n')[0]}`);
  }
}

// A phone-sized page that records every address it asks for and every script error.
export async function phoneContext(browser, { tls }) {
  const context = await browser.newContext({
    viewport: { width: 390, height: 760 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    ignoreHTTPSErrors: Boolean(tls),
    serviceWorkers: 'allow',
  });
  const seen = { urls: [], errors: [] };
  context.on('request', (req) => seen.urls.push(req.url()));
  const page = await context.newPage();
  page.on('websocket', (ws) => seen.urls.push(ws.url()));
  page.on('pageerror', (err) => seen.errors.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && /Content Security Policy|Refused to/.test(msg.text())) {
      seen.errors.push(`console: ${msg.text()}`);
    }
  });
  return { context, page, seen };
}
