// Boot, the frame around the screens and the main screen's profile.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { answers, SETTINGS, USER } from './fixtures.mjs';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(() => env.clean());
after(() => env.close());

// A 64 by 64 skin whose face is red and whose overlay layer is empty, drawn by the browser.
async function skinDataUrl(p) {
  return p.page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 64;
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#0000ff';
    ctx.fillRect(0, 0, 64, 8);
    ctx.fillStyle = '#ff0000';
    ctx.fillRect(8, 8, 8, 8);
    return c.toDataURL('image/png');
  });
}

const avatarPixel = (p) => p.page.evaluate(() => Array.from(document.getElementById('avatar').getContext('2d').getImageData(2, 2, 1, 1).data));

describe('boot', () => {
  it('with a stored session enters the main screen, in order, with the saved server selected', async () => {
    const p = await env.open(answers());
    await p.expectVisible('#screen-main');
    const order = (await p.calls()).map((c) => c.cmd);
    assert.deepEqual(order.slice(0, 4), ['get_config', 'read_settings', 'check_update', 'auth_restore']);
    assert.equal(await p.page.title(), 'Duskmere Launcher');
    await p.expectText('#user-name', 'steve');
    await p.expectText('#user-rank', 'Ранг: Легенда');
    await p.expectText('#conn-text', "На зв'язку");
    await p.expectText('.srv.sel .name', 'Небесні острови');
    assert.equal(await p.page.locator('#login-api').textContent(), 'duskmere.net');
    assert.deepEqual((await p.calls('api_news')).map((c) => c.args), [{ category: null }]);
    assert.deepEqual((await p.calls('api_manifest')).map((c) => c.args), [{ buildId: 'skyblock' }]);
    assert.deepEqual(await p.calls('save_settings'), [], 'the saved server is saved again');
    // The brand record is frozen and is the source of the style variables.
    const brand = await p.page.evaluate(() => {
      'use strict';
      let threw = false;
      try { BRAND.colors.accent = '#000'; } catch { threw = true; }
      return { threw, accentInk: getComputedStyle(document.documentElement).getPropertyValue('--accentInk').trim(), frozen: Object.isFrozen(BRAND.links) };
    });
    assert.deepEqual(brand, { threw: true, accentInk: '#01110f', frozen: true });
  });

  it('without a stored session shows the login screen with the name field focused', async () => {
    const p = await env.open(answers({ auth_restore: { ok: null } }));
    await p.expectVisible('#screen-login');
    assert.equal(await p.focusedId(), 'login-name');
    await p.expectText('#conn-text', 'duskmere.net');
    assert.equal(await p.page.getAttribute('#conn-dot', 'class'), 'dot');
    assert.equal(await p.page.getAttribute('#conn', 'title'), 'Адреса сервера');
    await p.expectText('.login-art h1', 'Duskmere');
    await p.expectText('.lead', 'Акаунт той самий, що й на сайті duskmere.net.');
    const strip = await p.page.$$eval('#world-strip img', (imgs) => imgs.map((i) => i.getAttribute('src')));
    assert.deepEqual(strip, ['survival', 'technica', 'skyblock', 'creative', 'odyssey'].map((s) => `art/icon-${s}.webp`));
  });

  it('stays on the boot screen with the error when the configuration or settings cannot be read', async () => {
    const cases = [
      { name: 'get_config fails', table: { get_config: { error: 'Немає даних' } }, shown: 'Немає даних' },
      { name: 'read_settings fails', table: { read_settings: { error: 'Error:  Permission denied (os error 13)' } }, shown: 'Permission denied (os error 13)' },
    ];
    for (const c of cases) {
      const p = await env.open(answers(c.table));
      await p.expectText('#boot-text', c.shown);
      assert.equal(await p.visible('#screen-boot'), true, c.name);
      assert.deepEqual(await p.calls('auth_restore'), [], c.name);
    }
    const outside = await env.open({}, { api: false });
    await outside.expectText('#boot-text', 'Лаунчер відкрито не в застосунку');
    assert.equal(await outside.visible('#screen-boot'), true);
  });

  it('shows a session restore failure as the login error and marks the connection lost', async () => {
    const p = await env.open(answers({ auth_restore: { error: 'Сервер не відповідає (тайм-аут). Спробуйте пізніше.' } }));
    await p.expectVisible('#screen-login');
    await p.expectText('#login-error', 'Сервер не відповідає (тайм-аут). Спробуйте пізніше.');
    await p.expectText('#conn-text', "Немає з'єднання");
    assert.equal(await p.page.getAttribute('#conn-dot', 'class'), 'dot danger');
  });

  it('selects the first server and saves it when the saved one is no longer published', async () => {
    const p = await env.open(answers({ read_settings: { ok: { ...SETTINGS, last_server: 'gone' } } }));
    await p.expectText('.srv.sel .name', 'Виживання');
    const saved = await p.expectCalls('save_settings', 1);
    assert.deepEqual(saved[0].args, { settings: { last_server: 'survival' } });
  });

  it('draws the letter avatar, then the face of the first skin that can be fetched', async () => {
    const letter = await env.open(answers({ auth_restore: { ok: { username: 'alex' } } }));
    await letter.expectVisible('#screen-main');
    // The accent fill shows around the letter.
    assert.deepEqual(await avatarPixel(letter), [113, 246, 201, 255]);

    const probe = await env.open(answers({ auth_restore: { ok: null } }));
    const skin = await skinDataUrl(probe);
    const p = await env.open(answers({
      auth_restore: { ok: { ...USER, skinHeadUrl: 'https://img.duskmere.net/head/steve.png' } },
      fetch_image: [{ error: 'HTTP 404' }, { ok: skin }],
    }));
    await p.page.waitForFunction(() => document.getElementById('avatar').getContext('2d').getImageData(2, 2, 1, 1).data[0] === 255);
    assert.deepEqual(await avatarPixel(p), [255, 0, 0, 255]);
    assert.deepEqual((await p.calls('fetch_image')).map((c) => c.args.url),
      ['https://img.duskmere.net/skin/steve.png', 'https://img.duskmere.net/head/steve.png']);
  });

  it('names the rank from rankName, then a badge other than player, then the role', async () => {
    const cases = [
      [{ username: 'a', rankName: 'Легенда', badge: 'vip', role: 'admin' }, 'a', 'Ранг: Легенда'],
      [{ username: 'b', badge: 'VIP' }, 'b', 'Ранг: VIP'],
      [{ username: 'c', badge: 'player', role: 'owner' }, 'c', 'Власник'],
      [{ username: 'd', role: 'admin' }, 'd', 'Адміністратор'],
      [{ username: 'e', role: 'moderator' }, 'e', 'Модератор'],
      [{ username: 'f', role: 'constructor' }, 'f', 'Гравець'],
      [{}, 'Гравець', 'Гравець'],
    ];
    for (const [user, name, rank] of cases) {
      const p = await env.open(answers({ auth_restore: { ok: user } }));
      await p.expectText('#user-name', name);
      await p.expectText('#user-rank', rank);
    }
  });

  it('opens site links through open_site and reports a failure in a toast', async () => {
    const p = await env.open(answers({ auth_restore: { ok: null } }));
    await p.page.click('#link-register');
    await p.page.click('#link-recover');
    await p.expectCalls('open_site', 2);
    assert.deepEqual((await p.calls('open_site')).map((c) => c.args), [{ path: '/register' }, { path: '/login' }]);
    await p.answer({ open_site: { error: 'No such file or directory (os error 2)' } });
    await p.page.click('#link-register');
    await p.expectText('.toast.bad', 'No such file or directory (os error 2)');
    assert.equal(await p.page.evaluate(() => { openSite('nope'); return window.__fake.calls.at(-1).args.path; }), '/');
  });

  it('minimises and closes the window from its own title bar, which is a drag region', async () => {
    const p = await env.open(answers());
    assert.equal(await p.page.getAttribute('#win-min', 'aria-label'), 'Згорнути');
    assert.equal(await p.page.getAttribute('#win-close', 'aria-label'), 'Закрити');
    await p.page.click('#win-min');
    await p.page.click('#win-close');
    await p.expectCalls('app_minimize', 1);
    await p.expectCalls('app_close', 1);
    const drag = await p.page.$$eval('[data-drag-region]', (nodes) => nodes.map((n) => n.id || n.className || n.tagName));
    assert.ok(drag.includes('titlebar') && drag.includes('brandmark') && drag.includes('spacer'), drag.join());
    assert.equal(await p.page.$$eval('#titlebar button[data-drag-region]', (b) => b.length), 0);
  });
});

describe('frame', () => {
  const box = (p, selector) => p.page.locator(selector).first().evaluate((n) => {
    const r = n.getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  });

  // Still pages: the entrance animations scale and shift what is measured.
  const still = { reducedMotion: 'reduce' };

  it('lays the screens and dialogs out at their measures in the 1120 by 700 window', async () => {
    const login = await env.open(answers({ auth_restore: { ok: null } }), still);
    assert.deepEqual(await box(login, '#titlebar'), [0, 0, 1120, 44]);
    assert.deepEqual((await box(login, '#brandmark img')).slice(2), [26, 26]);
    assert.deepEqual(await box(login, '.login-form'), [700, 44, 420, 656]);
    assert.deepEqual((await box(login, '#world-strip img')).slice(2), [52, 52]);

    const p = await env.open(answers(), still);
    await p.expectVisible('.srv.sel');
    assert.deepEqual(await box(p, '.rail'), [0, 44, 292, 656]);
    assert.deepEqual(await box(p, '.banner'), [292, 44, 828, 320]);
    assert.deepEqual((await box(p, '#avatar')).slice(2), [40, 40]);
    assert.deepEqual((await box(p, '.srv img')).slice(2), [44, 44]);
    const [, , playWidth, playHeight] = await box(p, '#btn-play');
    assert.ok(playWidth >= 220 && playHeight === 52, `play button ${playWidth}x${playHeight}`);
    const style = await p.page.evaluate(() => {
      const body = getComputedStyle(document.body);
      const name = getComputedStyle(document.getElementById('srv-name'));
      return [body.fontSize, body.lineHeight, name.fontSize, name.fontStretch, document.documentElement.style.getPropertyValue('--font-display') === BRAND.fonts.display];
    });
    assert.deepEqual(style, ['14px', '21px', '64px', '75%', true]);

    for (const [id, width] of [['settings', 520], ['launch', 560]]) {
      await p.page.evaluate((x) => openOverlay(x), id);
      const [left, top, w, h] = await box(p, `#ov-${id} .dialog`);
      assert.equal(w, width, id);
      // Centred in the area below the title bar, which stays visible above the dimmed screen.
      assert.ok(Math.abs(left + w / 2 - 560) <= 1 && Math.abs(top + h / 2 - (44 + 656 / 2)) <= 1, `${id} at ${left},${top}`);
      assert.deepEqual(await box(p, `#ov-${id}`), [0, 44, 1120, 656]);
      await p.page.evaluate((x) => closeOverlay(x), id);
    }
  });

  it('lets only inputs, alerts and the crash log be selected', async () => {
    const p = await env.open(answers());
    const selectable = await p.page.evaluate(() => ['srv-name', 'login-name', 'launch-error', 'crash-log', 'login-error', 'news']
      .map((id) => `${id}:${getComputedStyle(document.getElementById(id)).userSelect}`));
    assert.deepEqual(selectable, ['srv-name:none', 'login-name:text', 'launch-error:text', 'crash-log:text', 'login-error:text', 'news:none']);
  });

  it('stacks toasts in the bottom right corner and removes each after 4.5 seconds', async () => {
    const p = await env.open(answers(), { ...still, clock: true });
    await p.page.clock.pauseAt(Date.now() + 1000);
    await p.page.evaluate(() => {
      toast('Перша');
      toast('Друга, дуже довга примітка, яка не вміщається в один рядок і переноситься на кілька рядків', true);
    });
    const [first, second] = await p.page.$$eval('.toast', (nodes) => nodes.map((n) => {
      const r = n.getBoundingClientRect();
      return { right: Math.round(r.right), bottom: Math.round(r.bottom), top: Math.round(r.top), width: Math.round(r.width), bad: n.classList.contains('bad') };
    }));
    assert.equal(second.bad && !first.bad, true);
    assert.equal(second.right, 1104);
    assert.equal(second.bottom, 684);
    assert.ok(first.bottom <= second.top, 'the older toast sits above the newer one');
    assert.equal(second.width, 360);
    await p.page.clock.runFor(4499);
    assert.equal(await p.page.locator('.toast').count(), 2);
    await p.page.clock.runFor(1);
    assert.equal(await p.page.locator('.toast').count(), 0);
  });
});
