// Serves ui/ on loopback under the page's content security policy and opens it in Debian's
// chromium with a recording stand-in for the shell's page API object.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const root = join(here, '..', '..');
export const uiDir = join(root, 'ui');
const { chromium } = createRequire(join(root, 'tests', 'node', 'package.json'))('playwright-core');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.webp': 'image/webp', '.jpg': 'image/jpeg' };
export const STYLE_NONCE_PLACEHOLDER = '__QUELLAN_STYLE_NONCE__';
const IPC_ADDRESS = 'http://ipc.localhost';

const sha256 = (data) => `'sha256-${createHash('sha256').update(data).digest('base64')}'`;

// The one inline script of the page, byte for byte as the digest must cover it.
export function inlineScript(html) {
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  if (scripts.length !== 1) throw new Error(`index.html has ${scripts.length} inline scripts, expected one`);
  return scripts[0];
}

// The policy the shell applies: its fixed directives plus the digests of brand.js and of the
// inline script, computed from the files as they are on disk now. The shell's style nonce is
// listed too, which turns off 'unsafe-inline' for styles: the page must not depend on it.
export function policy(nonce) {
  const html = readFileSync(join(uiDir, 'index.html'), 'utf8');
  const brand = readFileSync(join(uiDir, 'brand.js'));
  return `default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-${nonce}'; ` +
    `script-src 'self' 'unsafe-inline' ${sha256(brand)} ${sha256(inlineScript(html))}; connect-src ipc: ${IPC_ADDRESS}`;
}

// editHtml lets a test serve a page that differs from the file while the policy stays the file's.
export function serve({ editHtml = (html) => html } = {}) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    // Chromium asks every site for this; the shell's web view does not.
    if (path === '/favicon.ico') return res.writeHead(204).end();
    const rel = normalize(path === '/' ? '/index.html' : path).slice(1);
    const file = join(uiDir, rel);
    if (!file.startsWith(uiDir + sep)) return res.writeHead(404).end();
    let body;
    try {
      body = readFileSync(file);
    } catch {
      return res.writeHead(404).end();
    }
    const headers = { 'content-type': TYPES[extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' };
    if (rel === 'index.html') {
      const nonce = randomBytes(16).toString('base64');
      headers['content-security-policy'] = policy(nonce);
      body = editHtml(body.toString('utf8')).replaceAll(STYLE_NONCE_PLACEHOLDER, nonce);
    }
    res.writeHead(200, headers).end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, base: `http://127.0.0.1:${server.address().port}/` }));
  });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-gpu'],
  });
}

// Runs in the page before its scripts. Answers come from a table by command name: {ok: value},
// {error: text} (the shell rejects with the bare text), {hold: true} (settled later by the test
// through __settle); an array gives one answer per call, its last one repeating.
function fakeShell(answers) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const state = { calls: [], answers, pending: [], listeners: {} };
  window.__fake = state;
  window.quellan = {
    invoke(cmd, args) {
      state.calls.push({ cmd, args: clone(args) });
      let answer = state.answers[cmd];
      if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
      if (answer === undefined) return Promise.reject(`no answer for ${cmd}`);
      if (answer.hold) return new Promise((resolve, reject) => state.pending.push({ cmd, resolve, reject }));
      if ('error' in answer) return Promise.reject(answer.error);
      return Promise.resolve(clone(answer.ok));
    },
    listen(event, handler) {
      (state.listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  window.__fire = (event, payload) => (state.listeners[event] || []).forEach((fn) => fn({ payload: clone(payload) }));
  window.__settle = (cmd, outcome) => {
    const at = state.pending.findIndex((p) => p.cmd === cmd);
    if (at < 0) throw new Error(`nothing pending for ${cmd}`);
    const [p] = state.pending.splice(at, 1);
    if ('error' in outcome) p.reject(outcome.error);
    else p.resolve(clone(outcome.ok));
  };
}

// Chromium reports a blocked load on the console too, but the event also names the directive.
function reportViolations() {
  document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.effectiveDirective} ${e.blockedURI}`));
}

export class Page {
  constructor(page) {
    this.page = page;
    // Uncaught exceptions, console errors (failed loads, unhandled rejections) and CSP violations.
    this.errors = [];
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') this.errors.push(m.location().url ? `${m.text()} (${m.location().url})` : m.text());
    });
  }

  calls(cmd) {
    return this.page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
  }

  answer(table) {
    return this.page.evaluate((t) => Object.assign(window.__fake.answers, t), table);
  }

  fire(event, payload) {
    return this.page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);
  }

  settle(cmd, outcome) {
    return this.page.evaluate(([c, o]) => window.__settle(c, o), [cmd, outcome]);
  }

  async pending(cmd) {
    await this.page.waitForFunction((c) => window.__fake.pending.some((p) => p.cmd === c), cmd, { timeout: 5000 });
  }

  text(selector) {
    return this.page.locator(selector).innerText();
  }

  visible(selector) {
    return this.page.locator(selector).isVisible();
  }

  // Waits until the element's text equals (or, for a RegExp, matches) the expectation.
  async expectText(selector, expected) {
    try {
      await this.page.waitForFunction(([sel, exp, isRe]) => {
        const node = document.querySelector(sel);
        if (!node) return false;
        const text = node.innerText.trim();
        return isRe ? new RegExp(exp).test(text) : text === exp;
      }, [selector, expected instanceof RegExp ? expected.source : expected, expected instanceof RegExp], { timeout: 5000 });
    } catch {
      const actual = await this.page.evaluate((sel) => document.querySelector(sel)?.innerText.trim(), selector);
      throw new Error(`${selector}: expected ${JSON.stringify(String(expected))}, got ${JSON.stringify(actual)}`);
    }
  }

  async expectVisible(selector, visible = true) {
    await this.page.locator(selector).first().waitFor({ state: visible ? 'visible' : 'hidden', timeout: 5000 });
  }

  async expectCalls(cmd, count) {
    await this.page.waitForFunction(([c, n]) => window.__fake.calls.filter((x) => x.cmd === c).length === n, [cmd, count], { timeout: 5000 })
      .catch(async () => {
        throw new Error(`${cmd}: expected ${count} calls, got ${(await this.calls(cmd)).length}`);
      });
    return this.calls(cmd);
  }

  focusedId() {
    return this.page.evaluate(() => document.activeElement?.id || '');
  }
}

// One browser and one server per test file; a fresh context per page. Every page must stay
// free of errors and policy violations unless it is opened with {errors: true}; clean() checks
// the pages opened since its last call.
export async function setup(options) {
  const [{ server, base }, browser] = await Promise.all([serve(options), launchBrowser()]);
  const contexts = [];
  let watched = [];
  return {
    base,
    async open(answers, { api = true, reducedMotion = 'no-preference', clock = false, wait = true, errors = false } = {}) {
      const context = await browser.newContext({ viewport: { width: 1120, height: 700 }, reducedMotion, locale: 'uk-UA' });
      contexts.push(context);
      const page = await context.newPage();
      await page.addInitScript(reportViolations);
      if (api) await page.addInitScript(fakeShell, answers);
      if (clock) await page.clock.install();
      const wrapped = new Page(page);
      if (!errors) watched.push(wrapped);
      await page.goto(base);
      // Boot has settled once it left the boot screen or put an error in place of its text.
      if (wait) {
        await page.waitForFunction(() => document.getElementById('screen-boot').hidden ||
          document.getElementById('boot-text').textContent !== 'Перевіряємо сесію…', null, { timeout: 5000 });
      }
      return wrapped;
    },
    clean() {
      const found = watched.flatMap((p) => p.errors);
      watched = [];
      assert.deepEqual(found, [], 'errors in the page');
    },
    async close() {
      await Promise.all(contexts.map((c) => c.close()));
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
