// The page under its content security policy: its own scripts run, nothing else does, and
// pictures come only from the page itself or as data addresses.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { answers } from './fixtures.mjs';
import { inlineScript, setup, STYLE_NONCE_PLACEHOLDER, uiDir } from './harness.mjs';

const violations = () => {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`));
};

let env;
let tampered;
before(async () => {
  env = await setup();
  // The same page with one blank added to its script, under the policy of the real file.
  tampered = await setup({ editHtml: (html) => html.replace("<script>\n'use strict';", "<script>\n'use strict'; ") });
});
afterEach(() => Promise.all([env.clean(), tampered.clean()]));
after(() => Promise.all([env.close(), tampered.close()]));

// The pages below break the policy on purpose; nothing else may go wrong in them.
const onlyViolations = (p) => assert.deepEqual(p.errors.filter((e) => !/Content Security Policy|^CSP violation/.test(e)), []);

describe('content security policy', () => {
  it('runs the listed scripts and blocks an inline script or handler that is not listed', async () => {
    const p = await env.open(answers(), { errors: true });
    await p.page.evaluate(violations);
    await p.expectVisible('#screen-main');
    const result = await p.page.evaluate(async () => {
      const script = document.createElement('script');
      script.textContent = 'window.__ran = true;';
      document.body.append(script);
      const button = document.createElement('button');
      button.setAttribute('onclick', 'window.__clicked = true');
      document.body.append(button);
      button.click();
      await new Promise((resolve) => setTimeout(resolve, 50));
      return { ran: window.__ran ?? false, clicked: window.__clicked ?? false, violations: window.__violations };
    });
    assert.equal(result.ran, false);
    assert.equal(result.clicked, false);
    assert.ok(result.violations.some((v) => v.startsWith('script-src-elem inline')), result.violations.join('; '));
    assert.ok(result.violations.some((v) => v.startsWith('script-src-attr inline')), result.violations.join('; '));
    onlyViolations(p);
  });

  it('does not run an inline script that differs from the one whose digest is listed', async () => {
    const p = await tampered.open(answers(), { wait: false, errors: true });
    await p.page.addInitScript(violations);
    await p.page.reload();
    await p.page.waitForFunction(() => window.__violations.length > 0);
    assert.deepEqual(await p.calls(), [], 'the tampered script called the native side');
    assert.equal(await p.visible('#screen-boot'), true);
    assert.ok((await p.page.evaluate(() => window.__violations)).some((v) => v.startsWith('script-src-elem inline')));
    onlyViolations(p);
  });

  it('shows data: pictures and blocks pictures from another host', async () => {
    const p = await env.open(answers(), { errors: true });
    await p.page.evaluate(violations);
    const remote = env.base.replace('127.0.0.1', 'localhost') + 'art/logo.webp';
    const loaded = await p.page.evaluate(async (src) => {
      const load = (url) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve(0);
        img.src = url;
      });
      return {
        own: await load('art/logo.webp'),
        data: await load('data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII='),
        remote: await load(src),
      };
    }, remote);
    assert.deepEqual(loaded, { own: 256, data: 1, remote: 0 });
    assert.ok((await p.page.evaluate(() => window.__violations)).some((v) => v === `img-src ${remote}`));
    onlyViolations(p);
  });

  it('has one inline script and the style nonce placeholder on its one style sheet', () => {
    const html = readFileSync(join(uiDir, 'index.html'), 'utf8');
    assert.ok(inlineScript(html).includes('boot();'));
    assert.deepEqual([...html.matchAll(/<style[^>]*>/g)].map((m) => m[0]), [`<style nonce="${STYLE_NONCE_PLACEHOLDER}">`]);
    assert.ok(html.indexOf('<script src="brand.js"></script>') < html.indexOf('<style'), 'brand.js loads before the styles');
  });

  it('is served from exactly its fourteen assets, with both pictures for every server with art', async () => {
    const files = readdirSync(uiDir, { recursive: true, withFileTypes: true }).filter((d) => d.isFile())
      .map((d) => join(d.parentPath ?? d.path, d.name).slice(uiDir.length + 1)).sort();
    const p = await env.open(answers());
    const slugs = await p.page.evaluate(() => [...BRAND.art]);
    const pictures = ['art/logo.webp', ...slugs.flatMap((s) => [`art/cover-${s}.webp`, `art/icon-${s}.webp`])];
    assert.deepEqual(files, ['background.jpg', 'brand.js', 'index.html', ...pictures].sort());
    assert.equal(slugs.length, 5);
    // Each one decodes in the browser; covers are wide, the logo and icons square.
    const sizes = await p.page.evaluate((srcs) => Promise.all(srcs.map((src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([src, img.naturalWidth > img.naturalHeight ? 'wide' : img.naturalWidth === img.naturalHeight ? 'square' : 'tall']);
      img.onerror = () => resolve([src, 'broken']);
      img.src = src;
    }))), [...pictures, 'background.jpg']);
    assert.deepEqual(sizes, [...pictures, 'background.jpg'].map((src) => [src, /cover|background/.test(src) ? 'wide' : 'square']));
  });
});
