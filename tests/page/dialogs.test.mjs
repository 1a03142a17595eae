// The settings, optional mods, crash and update dialogs, and the keyboard rules over them.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { answers, CONFIG, SETTINGS, USER } from './fixtures.mjs';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(() => env.clean());
after(() => env.close());

const onSurvival = (table = {}, options) => env.open(answers({
  read_settings: { ok: { ...SETTINGS, last_server: 'survival' } },
  ...table,
}), options);

const open = (p, id) => p.page.evaluate((x) => !document.getElementById('ov-' + x).hidden, id);

describe('settings dialog', () => {
  it('is filled from the settings and the configuration each time it opens', async () => {
    const cases = [
      [{ ram_mb: 9000, java_path: '/opt/java', close_on_launch: true, api_url: 'https://test.duskmere.net' }, '9', '9 ГБ'],
      [{ ram_mb: 40000 }, '16', '16 ГБ'],
      [{ ram_mb: 1024 }, '2', '2 ГБ'],
      [{ ram_mb: 0 }, '6', '6 ГБ'],
    ];
    for (const [settings, slider, label] of cases) {
      const p = await env.open(answers({ read_settings: { ok: settings }, get_config: { ok: { ...CONFIG, portable: true } } }));
      await p.page.click('#btn-settings');
      assert.equal(await p.focusedId(), 'set-ram', 'focus goes to the first input');
      assert.equal(await p.page.inputValue('#set-ram'), slider);
      await p.expectText('#set-ram-val', label);
      assert.equal(await p.page.inputValue('#set-java'), settings.java_path ?? '');
      assert.equal(await p.page.isChecked('#set-close'), settings.close_on_launch === true);
      assert.equal(await p.page.inputValue('#set-api'), settings.api_url ?? '');
    }
    const p = await env.open(answers({ get_config: { ok: { ...CONFIG, portable: true } } }));
    await p.page.click('#btn-settings');
    assert.equal(await p.page.getAttribute('#set-api', 'placeholder'), 'https://duskmere.net');
    await p.expectText('#set-about', 'Duskmere Launcher 0.6.2 (портативний). Дані гри: /home/player/.duskmere');
    assert.equal(await p.visible('#set-logout'), true);
    await p.page.fill('#set-ram', '12');
    await p.expectText('#set-ram-val', '12 ГБ');
    await p.page.click('#api-dev');
    assert.equal(await p.page.inputValue('#set-api'), 'http://10.20.0.2:8080');
    await p.page.click('#api-main');
    assert.equal(await p.page.inputValue('#set-api'), '');
    await p.page.click('#set-folder');
    assert.deepEqual((await p.expectCalls('open_folder', 1))[0].args, { kind: 'app' });

    // From the login screen there is no account to leave.
    const login = await env.open(answers({ auth_restore: { ok: null } }));
    await login.page.click('#link-settings');
    assert.equal(await login.visible('#set-logout'), false);
  });

  it('refuses an address that is not http or https followed by a host, and saves the rest', async () => {
    const p = await env.open(answers());
    await p.page.click('#btn-settings');
    for (const bad of ['https://', 'http://a b', 'ftp://duskmere.net', 'HTTPS://duskmere.net', 'duskmere.net']) {
      await p.page.fill('#set-api', bad);
      await p.page.click('#set-save');
      await p.expectText('#toasts .toast.bad:last-child', 'Адреса має починатися з http:// або https://');
      assert.equal(await open(p, 'settings'), true, bad);
    }
    assert.deepEqual(await p.calls('save_settings'), []);

    await p.page.fill('#set-ram', '8');
    await p.page.fill('#set-java', '  /usr/lib/jvm/bin/java  ');
    await p.page.check('#set-close');
    await p.page.fill('#set-api', '  https://duskmere.net  ');
    await p.page.click('#set-save');
    await p.expectText('#toasts .toast:last-child', 'Налаштування збережено');
    assert.deepEqual((await p.calls('save_settings'))[0].args, {
      settings: { ram_mb: 8192, java_path: '/usr/lib/jvm/bin/java', close_on_launch: true, api_url: 'https://duskmere.net' },
    });
    assert.equal(await open(p, 'settings'), false);
    assert.equal(await p.visible('#screen-main'), true, 'the same address keeps the session');
    assert.equal((await p.calls('get_config')).length, 2);

    // An empty field means the built-in address.
    await p.page.click('#btn-settings');
    await p.page.fill('#set-api', '');
    await p.page.click('#set-save');
    await p.expectCalls('save_settings', 2);
    assert.equal((await p.calls('save_settings'))[1].args.settings.api_url, '');
  });

  it('after a change of address returns to the login screen and fetches manifests anew', async () => {
    const moved = { ...CONFIG, apiBase: 'http://10.20.0.2:8080' };
    const p = await onSurvival({
      get_config: [{ ok: CONFIG }, { ok: moved }], auth_login: { ok: USER }, save_settings: { ok: { ...SETTINGS, last_server: 'survival' } },
    });
    await p.expectCalls('api_manifest', 1);
    await p.page.click('#btn-settings');
    await p.page.click('#api-dev');
    await p.page.click('#set-save');
    await p.expectVisible('#screen-login');
    await p.expectText('#login-error', 'Адресу сервера змінено. Увійдіть знову.');
    await p.expectText('#login-api', '10.20.0.2:8080');
    assert.equal(await p.focusedId(), 'login-name');
    await p.page.fill('#login-name', 'steve');
    await p.page.fill('#login-password', 'secret');
    await p.page.click('#login-submit');
    await p.expectVisible('#screen-main');
    const calls = await p.expectCalls('api_manifest', 2);
    assert.deepEqual(calls.map((c) => c.args.buildId), ['survival-12', 'survival-12']);
  });

  it('keeps the dialog and the input when saving fails, and logs out', async () => {
    const p = await env.open(answers({ save_settings: { error: 'Read-only file system (os error 30)' } }));
    await p.page.click('#btn-settings');
    await p.page.fill('#set-java', '/opt/java');
    await p.page.click('#set-save');
    await p.expectText('.toast.bad', 'Read-only file system (os error 30)');
    assert.equal(await open(p, 'settings'), true);
    assert.equal(await p.page.inputValue('#set-java'), '/opt/java');

    await p.answer({ auth_logout: { error: 'ignored' } });
    await p.page.evaluate(() => { document.getElementById('login-error').textContent = 'old'; });
    await p.page.click('#set-logout');
    await p.expectVisible('#screen-login');
    assert.equal(await open(p, 'settings'), false);
    await p.expectText('#login-error', '');
    assert.equal(await p.page.evaluate(() => S.user), null);
    assert.equal((await p.calls('auth_logout')).length, 1);
  });
});

describe('optional mods dialog', () => {
  const modsState = (p) => p.page.$$eval('#mods-list .mod', (rows) => rows.map((r) => [
    r.querySelector('b').innerText, r.querySelector('span span').innerText,
    r.querySelector('input').checked, r.querySelector('input').disabled,
  ]));

  it('lists optional build files with titles made from their paths and saves the switches', async () => {
    const stored = { skyblock: ['x'] };
    const p = await onSurvival({ read_settings: { ok: { ...SETTINGS, last_server: 'survival', optional_mods: stored } } });
    await p.expectCalls('api_manifest', 1);
    await p.page.click('#btn-mods');
    await p.expectText('#mods-intro', 'Ці моди працюють лише у вас і не потрібні серверу. Зміни застосуються під час наступного запуску.');
    assert.deepEqual(await modsState(p), [
      ['Sodium', 'sodium-fabric-0.5.8.jar', true, false],
      ['Journeymap', 'Мапа світу', false, false],
    ]);
    assert.equal(await p.page.evaluate(() => document.activeElement.classList.contains('switch')), true);
    await p.page.click('#mods-list .mod:nth-child(1) input');
    await p.page.click('#mods-list .mod:nth-child(2) input');
    await p.page.click('#mods-save');
    await p.expectText('.toast', 'Вибір модів збережено');
    assert.equal(await open(p, 'mods'), false);
    assert.deepEqual((await p.calls('save_settings')).at(-1).args, {
      settings: { optional_mods: { skyblock: ['x'], survival: ['mods/journeymap-1.21.1-6.0.0-neoforge.jar'] } },
    });
    assert.equal((await p.calls('api_manifest')).length, 1, 'the manifest comes from the cache');
  });

  it('uses the manifest\'s own list and the stored choice, and explains builds without mods', async () => {
    const cases = [
      {
        name: 'own list, stored choice',
        manifest: { loader: 'neoforge', optionalMods: [{ id: 'jei', name: 'JEI', description: 'Рецепти', enabledByDefault: true }, { id: 'm2', slug: 'minimap', description: 'Мапа' }] },
        stored: { survival: ['minimap'] },
        intro: 'Ці моди працюють лише у вас і не потрібні серверу. Зміни застосуються під час наступного запуску.',
        rows: [['JEI', 'Рецепти', false, false], ['minimap', 'Мапа', true, false]],
      },
      {
        name: 'plain vanilla build',
        manifest: { loader: 'Vanilla', files: [{ path: 'mods/Xaeros_Minimap_24.0_NeoForge_1.21.jar', optional: true, enabledByDefault: true }, { path: 'mods/fancy_mc1.21-v2.jar', optional: true }] },
        stored: {},
        intro: 'Сервер ванільний, а збірка ще не вказує клієнтський завантажувач, тож моди поки не підключаться.',
        rows: [['Xaeros Minimap', 'Xaeros_Minimap_24.0_NeoForge_1.21.jar', true, true], ['Fancy', 'fancy_mc1.21-v2.jar', false, true]],
        saved: ['mods/Xaeros_Minimap_24.0_NeoForge_1.21.jar'],
      },
      {
        name: 'vanilla with a client loader',
        manifest: { loader: 'vanilla', clientLoader: 'fabric', files: [{ path: 'mods/a.jar', optional: true }] },
        stored: {},
        intro: 'Ці моди працюють лише у вас і не потрібні серверу. Зміни застосуються під час наступного запуску.',
        rows: [['A', 'a.jar', false, false]],
      },
      { name: 'no mods', manifest: { loader: 'neoforge', optionalMods: [], files: [{ path: 'mods/core.jar' }] }, stored: {}, intro: 'Для цього сервера немає додаткових модів.', rows: [] },
    ];
    for (const c of cases) {
      const p = await onSurvival({ api_manifest: { ok: c.manifest }, read_settings: { ok: { ...SETTINGS, last_server: 'survival', optional_mods: c.stored } } });
      await p.page.click('#btn-mods');
      await p.expectText('#mods-intro', c.intro);
      assert.deepEqual(await modsState(p), c.rows, c.name);
      if (c.saved) {
        await p.page.click('#mods-save');
        await p.expectCalls('save_settings', 1);
        assert.deepEqual((await p.calls('save_settings'))[0].args.settings.optional_mods.survival, c.saved, c.name);
      }
    }
  });

  it('shows a manifest error and offers nothing to save, also while loading', async () => {
    const p = await onSurvival({ api_manifest: { hold: true } });
    await p.pending('api_manifest');
    await p.page.click('#btn-mods');
    await p.expectText('#mods-list', 'Завантаження…');
    assert.equal(await p.page.isDisabled('#mods-save'), true);
    // The dialog asked for the manifest while the selection's request was still out.
    await p.expectCalls('api_manifest', 2);
    await p.settle('api_manifest', { error: 'Збірку ще не опубліковано.' });
    await p.settle('api_manifest', { error: 'Збірку ще не опубліковано.' });
    await p.expectText('#mods-intro', 'Збірку ще не опубліковано.');
    assert.deepEqual(await modsState(p), []);
    assert.equal(await p.page.isDisabled('#mods-save'), true);
    await p.page.keyboard.press('Escape');
    assert.equal(await open(p, 'mods'), false);
    assert.deepEqual(await p.calls('save_settings'), []);
  });

  it('titles build files from their paths', async () => {
    const p = await env.open(answers());
    const cases = [
      ['mods/sodium-fabric-0.5.8.jar', 'Sodium'],
      ['mods/journeymap-1.21.1-6.0.0-neoforge.jar', 'Journeymap'],
      ['mods/Iris_Shaders-v1.7.JAR', 'Iris Shaders'],
      ['mods/jei mc1.21 19.0.jar', 'Jei'],
      ['mods/create--ForgeAddon.jar', 'Create'],
      ['mods/-1.0.jar', '-1.0'],
      ['cool__mod.jar', 'Cool mod'],
      ['mods/фарби-2.jar', 'Фарби'],
    ];
    const titles = await p.page.evaluate((paths) => paths.map((x) => titleFromPath(x)), cases.map((c) => c[0]));
    assert.deepEqual(titles, cases.map((c) => c[1]));
  });
});

describe('crash dialog', () => {
  it('opens only for a crash, shows the log\'s tail and sends the report once', async () => {
    const p = await env.open(answers({ send_crash_report: [{ error: 'Звіт не прийнято (HTTP 500)' }, { ok: { sent: true } }] }));
    await p.expectVisible('#screen-main');
    await p.fire('game-exit', { slug: 'survival', code: 0, crashed: false, crashReport: null, logTail: 'ok' });
    assert.equal(await open(p, 'crash'), false);

    await p.fire('game-exit', { slug: 'survival', code: 137, crashed: true, crashReport: null, logTail: '' });
    await p.expectText('#crash-text', 'Minecraft закрився з кодом 137. Надішліть звіт — адміністрація побачить, що сталося.');
    await p.expectText('#crash-log', 'Журнал порожній.');
    assert.equal(await p.focusedId(), 'crash-note');

    const lines = Array.from({ length: 50 }, (_, i) => `line ${i + 1}`);
    await p.fire('game-exit', { slug: 'survival', code: -1, crashed: true, crashReport: '/home/player/.duskmere/instances/survival/crash-reports/c.txt', logTail: lines.join('\n') });
    await p.expectText('#crash-text', 'Minecraft закрився з кодом -1 і залишив звіт про збій. Надішліть звіт — адміністрація побачить, що сталося.');
    assert.equal(await p.page.locator('#crash-log').textContent(), lines.slice(10).join('\n'));
    assert.equal(await p.page.getAttribute('#crash-note', 'maxlength'), '500');

    await p.page.fill('#crash-note', '  зайшов у Незер ');
    await p.page.click('#crash-send');
    await p.expectText('#crash-result', 'Звіт не прийнято (HTTP 500)');
    assert.equal(await p.page.getAttribute('#crash-result', 'class'), 'alert bad');
    assert.equal(await p.page.isEnabled('#crash-send'), true);
    await p.page.click('#crash-send');
    await p.expectText('#crash-result', 'Звіт надіслано. Дякуємо!');
    assert.equal(await p.page.getAttribute('#crash-result', 'class'), 'alert good');
    assert.equal(await p.page.isDisabled('#crash-send'), true);
    assert.deepEqual((await p.calls('send_crash_report')).map((c) => c.args), Array(2).fill({
      code: -1, crashReport: '/home/player/.duskmere/instances/survival/crash-reports/c.txt', note: '  зайшов у Незер ',
    }));

    await p.page.click('#crash-logs');
    assert.deepEqual((await p.expectCalls('open_folder', 1))[0].args, { kind: 'logs' });
    // A later crash refills the dialog, keeps the note and allows sending again.
    await p.fire('game-exit', { code: 1, crashed: true });
    await p.expectText('#crash-text', 'Minecraft закрився з кодом 1. Надішліть звіт — адміністрація побачить, що сталося.');
    assert.equal(await p.visible('#crash-result'), false);
    assert.equal(await p.page.isEnabled('#crash-send'), true);
    assert.equal(await p.page.inputValue('#crash-note'), '  зайшов у Незер ');
  });
});

describe('update dialog', () => {
  const available = (extra) => ({ check_update: { ok: { available: true, latest: '0.7.0', current: '0.6.2', ...extra } } });

  it('installs an automatic update with progress and shows its failure', async () => {
    const p = await env.open(answers({ ...available({ manualNote: null }), install_update: { hold: true } }));
    await p.expectText('#update-pill', 'Оновлення 0.7.0');
    await p.page.click('#update-pill');
    await p.expectText('#update-text', 'Доступна версія 0.7.0 (у вас 0.6.2). Лаунчер завантажить її, перевірить контрольну суму й перезапуститься.');
    assert.equal(await p.focusedId(), 'update-btn');
    await p.expectText('#update-btn', 'Оновити зараз');
    assert.equal(await p.visible('#update-bar'), false);
    await p.page.click('#update-btn');
    await p.pending('install_update');
    assert.equal(await p.page.isDisabled('#update-btn'), true);
    const bar = () => p.page.evaluate(() => (document.getElementById('update-bar').classList.contains('indet') ? 'indet' : document.querySelector('#update-bar > i').style.width));
    assert.equal(await bar(), 'indet');
    await p.fire('update-progress', { done: 0, total: 1, bytes: 50, bytesTotal: 200 });
    assert.equal(await bar(), '25%');
    await p.fire('update-progress', { done: 0, total: 1, bytes: 50, bytesTotal: 0 });
    assert.equal(await bar(), 'indet');
    await p.settle('install_update', { error: 'Файл оновлення не збігається з контрольною сумою' });
    await p.expectText('#update-error', 'Файл оновлення не збігається з контрольною сумою');
    assert.equal(await p.page.isEnabled('#update-btn'), true);
    assert.equal(await open(p, 'update'), true);
    await p.page.click('[data-close="update"]');
    assert.equal(await open(p, 'update'), false);
  });

  it('offers the site for a manual update and shows nothing when no update is found', async () => {
    const note = 'Для цієї системи (linux-x64-deb) автооновлення немає — завантажте нову версію з сайту duskmere.net.';
    const p = await env.open(answers(available({ automatic: false, manualNote: note })));
    await p.page.click('#update-pill');
    await p.expectText('#update-text', `Доступна версія 0.7.0 (у вас 0.6.2). ${note}`);
    await p.expectText('#update-btn', 'Відкрити сайт');
    await p.page.click('#update-btn');
    assert.deepEqual((await p.expectCalls('open_site', 1))[0].args, { path: '/download' });
    assert.equal(await open(p, 'update'), true);
    assert.deepEqual(await p.calls('install_update'), []);

    for (const table of [{ check_update: { error: 'Сервер оновлень відповів HTTP 503' } }, { check_update: { ok: { available: false, latest: '0.6.2' } } }]) {
      const quiet = await env.open(answers(table));
      await quiet.expectVisible('#screen-main');
      assert.equal(await quiet.visible('#update-pill'), false);
      assert.equal(await quiet.page.locator('.toast').count(), 0);
    }
  });
});

describe('keyboard and motion', () => {
  it('Escape closes settings, mods, update and crash in that order, never the launch dialog', async () => {
    const p = await onSurvival({ check_update: { ok: { available: true, latest: '0.7.0', current: '0.6.2' } }, launch_game: { hold: true } });
    await p.expectCalls('api_manifest', 1);
    await p.page.evaluate(() => { openUpdate(); onGameExit({ code: 1, crashed: true }); openMods(); openSettings(); });
    const order = [];
    for (let i = 0; i < 4; i++) {
      await p.page.keyboard.press('Escape');
      order.push(await p.page.evaluate(() => ['settings', 'mods', 'update', 'crash'].filter((x) => !document.getElementById('ov-' + x).hidden).join()));
    }
    assert.deepEqual(order, ['mods,update,crash', 'update,crash', 'crash', '']);
    await p.page.click('#btn-play');
    await p.pending('launch_game');
    await p.page.keyboard.press('Escape');
    assert.equal(await open(p, 'launch'), true);
  });

  it('shows a 2-pixel accent outline on keyboard focus and stills motion when asked', async () => {
    const p = await env.open(answers({ auth_restore: { ok: null } }));
    await p.page.keyboard.press('Tab');
    const outline = await p.page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineColor];
    });
    assert.deepEqual(outline, ['login-password', 'solid', '2px', 'rgb(113, 246, 201)']);
    const motion = (page) => page.page.evaluate(() => {
      const spinner = getComputedStyle(document.querySelector('.spinner'));
      const button = getComputedStyle(document.getElementById('login-submit'));
      return [spinner.animationName, button.transitionDuration.split(',')[0].trim()];
    });
    assert.deepEqual(await motion(p), ['spin', '0.15s']);
    const still = await env.open(answers({ auth_restore: { ok: null } }), { reducedMotion: 'reduce' });
    assert.deepEqual(await motion(still), ['none', '0s']);
  });
});
