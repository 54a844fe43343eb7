#!/usr/bin/env node
// Runs one browser test against a real `vesk serve`:
//   node run.mjs <case> --vesk <path of vesk> [--out <folder for screenshots>]
// Exit status 0 when it passed, 1 when it failed, 77 (reported by ctest as skipped) when
// chromium cannot start here.
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchChromium, Skip, SKIP_EXIT } from './lib/browser.mjs';
import { Gateway, makeTempDir } from './lib/gateway.mjs';

const CASE_TIMEOUT_MS = 150000;
const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const args = { name: argv[0], vesk: process.env.VESK_BINARY || '', out: os.tmpdir() };
  for (let i = 1; i < argv.length; i += 2) {
    if (argv[i] === '--vesk') args.vesk = argv[i + 1];
    else if (argv[i] === '--out') args.out = argv[i + 1];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!args.name || !/^[a-z_]+$/.test(args.name)) throw new Error('usage: run.mjs <case> --vesk <path>');
  if (!args.vesk) throw new Error('no vesk binary: pass --vesk <path>');
  return args;
}

const REPORT_LINES = 40;  // from each end of a gateway's output

// What the pages looked like and what the gateways said, for the failure message.
async function reportFailure(browser, args) {
  let n = 0;
  for (const context of browser.contexts()) {
    for (const page of context.pages()) {
      const file = path.join(args.out, `${args.name}-failure-${n++}.png`);
      try {
        await page.screenshot({ path: file });
        console.log(`screenshot of the page at ${page.url()}: ${file}`);
      } catch (err) { /* the page is gone */ }
    }
  }
  for (const [i, gw] of Gateway.started.entries()) {
    const file = path.join(args.out, `${args.name}-vesk-${i}.log`);
    await fs.writeFile(file, gw.log);
    const lines = gw.log.split('\n');
    const shown = lines.length > 2 * REPORT_LINES
      ? [...lines.slice(0, REPORT_LINES), '...', ...lines.slice(-REPORT_LINES)] : lines;
    console.log(`vesk serve said (all of it in ${file}):\n${shown.join('\n')}`);
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const testCase = await import(path.join(here, 'cases', `${args.name}.mjs`));
  await fs.mkdir(args.out, { recursive: true });

  let browser;
  try {
    browser = await launchChromium();
  } catch (err) {
    if (err instanceof Skip) {
      console.log(`SKIPPED: ${err.message}`);
      return SKIP_EXIT;
    }
    throw err;
  }

  const home = await makeTempDir(args.name);
  const cleanups = [];
  const defer = (fn) => cleanups.push(fn);
  let failure = null;
  let timer;
  try {
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${CASE_TIMEOUT_MS} ms`)), CASE_TIMEOUT_MS);
    });
    await Promise.race([testCase.default({ vesk: args.vesk, out: args.out, browser, home, defer }), timeout]);
  } catch (err) {
    failure = err;
    await reportFailure(browser, args);
  } finally {
    clearTimeout(timer);
    for (const fn of cleanups.reverse()) {
      try { await fn(); } catch (err) { console.log(`cleanup: ${err.message}`); }
    }
    await browser.close().catch(() => {});
    await fs.rm(home, { recursive: true, force: true });
  }
  if (failure) {
    console.log(`FAILED ${args.name}: ${testCase.title}\n${failure.stack || failure}`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  console.log(`ok ${args.name}: ${testCase.title}`);
  console.log('1 passed, 0 failed');
  return 0;
}

main().then((code) => process.exit(code), (err) => {
  console.log(err.stack || String(err));
  process.exit(1);
});
