// Walks to every screen and dialog and saves a picture of each at the window's size, for a person
// to look at (nothing is compared): QL_PAGE_SHOTS names the folder, build/page-shots by default.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { answers, SETTINGS } from './fixtures.mjs';
import { root, setup, uiDir } from './harness.mjs';

const out = process.env.QL_PAGE_SHOTS || join(root, 'build', 'page-shots');
const CONN_LOST = "Не вдалося встановити з'єднання з сервером duskmere.net. Перевірте інтернет.";
const REMOTE_BANNER = 'data:image/webp;base64,' + readFileSync(join(uiDir, 'art', 'cover-odyssey.webp')).toString('base64');

let env;
before(async () => {
  mkdirSync(out, { recursive: true });
  env = await setup();
});
afterEach(() => env.clean());
after(() => env.close());

// Waits for the element that the picture is about and for every picture on the page, then takes
// the shot with animations at their end state so that it shows what a player sees at rest.
async function shot(p, name, selector) {
  await p.expectVisible(selector);
  await p.page.waitForFunction(() => [...document.images].every((i) => i.complete));
  await p.page.screenshot({ path: join(out, name + '.png'), animations: 'disabled' });
}

const onSurvival = (table = {}) => env.open(answers({ read_settings: { ok: { ...SETTINGS, last_server: 'survival' } }, ...table }));

describe('screenshots', () => {
  it('of the boot and login screens', async () => {
    const boot = await env.open(answers({ auth_restore: { hold: true } }), { wait: false });
    await boot.pending('auth_restore');
    await shot(boot, '01-boot', '#screen-boot .spinner');
    await shot(await env.open({}, { api: false }), '02-boot-failed', '#boot-text.alert-line');

    const p = await env.open(answers({ auth_restore: { ok: null }, auth_login: { error: CONN_LOST } }));
    await p.page.fill('#login-name', 'steve');
    await shot(p, '03-login', '#screen-login');
    await p.page.fill('#login-password', 'secret');
    await p.page.click('#login-submit');
    await p.expectText('#login-error', CONN_LOST);
    await shot(p, '04-login-error', '#login-error');
  });

  it('of the main screen in its states', async () => {
    const news = [
      { title: 'Оновлення 1.21.1 на Виживанні', publishedAt: '2025-03-05T10:00:00Z', category: 'survival' },
      { title: 'Турнір вихідного дня з призами для кожного клану', publishedAt: '2025-02-14T10:00:00Z', category: 'survival' },
      { title: 'Нові правила мережі', publishedAt: '2025-01-20T10:00:00Z', category: 'survival' },
    ];
    // No skin, so the only picture fetched is the banner and the avatar shows its letter.
    const p = await onSurvival({ api_news: { ok: news }, fetch_image: { ok: REMOTE_BANNER }, auth_restore: { ok: { username: 'steve', rankName: 'Легенда' } } });
    await p.expectText('#news', /Нові правила мережі/);
    await shot(p, '05-main-online', '.srv.sel');
    await p.answer({ api_news: { ok: [] } });
    await p.page.click('.srv[data-slug="skyblock"]');
    await p.expectText('#news', /Новин для цього сервера поки немає/);
    await shot(p, '06-main-maintenance', '#news .framed');
    await p.page.click('.srv[data-slug="tide"]');
    await p.page.waitForFunction((src) => document.getElementById('banner-img').src === src, REMOTE_BANNER);
    await shot(p, '07-main-remote-banner', '.srv.sel');

    await shot(await env.open(answers({ api_servers: { ok: [] } })), '08-main-no-servers', '#server-list .note');
    await shot(await env.open(answers({ api_servers: { error: CONN_LOST } })), '09-main-servers-failed', '#server-list .link');
  });

  it('of the launch dialog from start to end', async () => {
    const p = await onSurvival({ launch_game: { hold: true } });
    await p.page.click('#btn-play');
    await p.pending('launch_game');
    await p.fire('launch-progress', { stage: 'game', message: 'Завантаження файлів Minecraft', done: 140, total: 3000, bytes: 2147483648, bytesTotal: 3221225472 });
    await shot(p, '10-launch-progress', '#ov-launch');
    await p.settle('launch_game', { error: 'Не вдалося завантажити libraries/x.jar: HTTP 404' });
    await shot(p, '11-launch-failed', '#launch-error');
    await p.page.click('#launch-btn');

    await p.page.click('#btn-play');
    await p.pending('launch_game');
    await p.fire('launch-progress', { stage: 'server', message: 'Будимо сервер…', done: 0, total: 0, bytes: 0, bytesTotal: 0 });
    await p.page.click('#launch-btn');
    await p.settle('launch_game', { error: 'Скасовано' });
    await p.expectText('#launch-title', 'Запуск скасовано');
    await shot(p, '12-launch-cancelled', '#launch-folder');
    await p.page.click('#launch-btn');

    await p.answer({ launch_game: { ok: {} } });
    await p.page.click('#btn-play');
    await p.expectText('#launch-btn', 'Готово');
    await shot(p, '13-launch-started', '#ov-launch');
  });

  it('of the settings and mods dialogs', async () => {
    const p = await onSurvival();
    await p.page.click('#btn-settings');
    await shot(p, '14-settings', '#ov-settings');
    await p.page.fill('#set-api', 'https://');
    await p.page.click('#set-save');
    await shot(p, '15-settings-refused', '.toast.bad');
    await p.page.keyboard.press('Escape');
    await p.page.click('#btn-mods');
    await shot(p, '16-mods', '#mods-list .mod');

    const files = [{ path: 'mods/sodium-fabric-0.5.8.jar', optional: true, enabledByDefault: true }, { path: 'mods/iris-1.7.jar', optional: true }];
    const plain = await onSurvival({ api_manifest: { ok: { loader: 'vanilla', files } } });
    await plain.page.click('#btn-mods');
    await shot(plain, '17-mods-plain-build', '#mods-list .mod');
    const failed = await onSurvival({ api_manifest: { error: 'Збірку ще не опубліковано.' } });
    await failed.page.click('#btn-mods');
    await failed.expectText('#mods-intro', 'Збірку ще не опубліковано.');
    await shot(failed, '18-mods-manifest-error', '#ov-mods');
  });

  it('of the crash dialog', async () => {
    const p = await env.open(answers({ send_crash_report: { ok: null } }));
    await p.expectVisible('#screen-main');
    const logTail = Array.from({ length: 60 }, (_, i) => `[12:00:${String(i).padStart(2, '0')}] [Render thread/INFO]: line ${i}`).join('\n');
    await p.fire('game-exit', { code: 1, crashed: true, crashReport: '/home/player/.duskmere/instances/survival/crash-reports/c.txt', logTail });
    await shot(p, '19-crash', '#ov-crash');
    await p.fire('game-exit', { code: 137, crashed: true, logTail: '' });
    await p.page.fill('#crash-note', 'Відкрив інвентар біля порталу.');
    await p.page.click('#crash-send');
    await shot(p, '20-crash-sent', '#crash-result');
  });

  it('of the update dialog', async () => {
    const update = { available: true, latest: '0.7.0', current: '0.6.2' };
    const p = await env.open(answers({ check_update: { ok: update }, install_update: { hold: true } }));
    await p.page.click('#update-pill');
    await shot(p, '21-update', '#ov-update');
    await p.page.click('#update-btn');
    await p.pending('install_update');
    await p.fire('update-progress', { done: 0, total: 1, bytes: 30000000, bytesTotal: 80000000 });
    await shot(p, '22-update-progress', '#update-bar');
    await p.settle('install_update', { error: 'Немає прав замінити /opt/duskmere/duskmere-launcher: Permission denied (os error 13)' });
    await shot(p, '23-update-failed', '#update-error');

    const manualNote = 'Для цієї системи (linux-x64-deb) автооновлення немає — завантажте нову версію з сайту duskmere.net.';
    const manual = await env.open(answers({ check_update: { ok: { ...update, automatic: false, manualNote } }, auth_restore: { ok: null } }));
    await manual.page.click('#update-pill');
    await shot(manual, '24-update-manual', '#ov-update');
  });
});
