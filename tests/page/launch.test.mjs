// The launch dialog: the request, progress by stage, success, failure, cancellation and an
// expired session.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { answers, SERVERS, SETTINGS } from './fixtures.mjs';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(() => env.clean());
after(() => env.close());

const onSurvival = (table = {}, options = {}) => env.open(answers({
  read_settings: { ok: { ...SETTINGS, last_server: 'survival' } },
  launch_game: { hold: true },
  ...table,
}), { clock: true, ...options });

async function startLaunch(p) {
  await p.expectText('.srv.sel .name', 'Виживання');
  await p.page.click('#btn-play');
  await p.pending('launch_game');
}

const dialog = (p) => p.page.evaluate(() => ({
  title: document.getElementById('launch-title').innerText,
  stages: [...document.querySelectorAll('#stages .stage')].map((r) => `${r.querySelector('.mark').innerText}${r.className.replace('stage', '').trim() ? ':' + r.className.replace('stage', '').trim() : ''}`),
  msg: document.getElementById('launch-msg').innerText,
  count: document.getElementById('launch-count').innerText,
  bar: document.getElementById('launch-bar').classList.contains('indet') ? 'indet' : document.querySelector('#launch-bar > i').style.width,
  error: document.getElementById('launch-error').hidden ? null : document.getElementById('launch-error').innerText,
  folder: !document.getElementById('launch-folder').hidden,
  button: document.getElementById('launch-btn').innerText,
  open: !document.getElementById('ov-launch').hidden,
}));

describe('launch', () => {
  it('sends the launch request and follows the progress events', async () => {
    const p = await onSurvival();
    // A stray event before any launch changes nothing.
    await p.fire('launch-progress', { stage: 'java', message: 'stray', done: 1, total: 2, bytes: 0, bytesTotal: 0 });
    await startLaunch(p);
    const [{ args }] = await p.calls('launch_game');
    assert.deepEqual(args, {
      req: {
        slug: 'survival', buildId: 'survival-12', serverName: 'Виживання', host: 'play.duskmere.net', port: 25565,
        ramMb: 6144, javaPath: '', optionalMods: ['mods/sodium-fabric-0.5.8.jar'],
        servers: SERVERS.map((s) => ({ name: s.name, host: s.host, port: s.port })),
      },
    });
    assert.deepEqual(await dialog(p), {
      title: 'Підготовка: Виживання', stages: ['1:active', '2', '3', '4', '5', '6', '7', '8'], msg: 'Перевірка акаунта',
      count: '', bar: 'indet', error: null, folder: false, button: 'Скасувати', open: true,
    });
    assert.equal(await p.focusedId(), '', 'the launch dialog takes no focus');

    const cases = [
      [{ stage: 'java', message: 'Java 21', done: 1, total: 3, bytes: 0, bytesTotal: 0 }, '1 з 3', '33%'],
      [{ stage: 'game', message: 'Файли гри', done: 1, total: 10, bytes: 2147483648, bytesTotal: 3221225472 }, '2.00 ГБ з 3.00 ГБ', '67%'],
      [{ stage: 'game', message: 'Файли гри', done: 2, total: 4, bytes: 5, bytesTotal: 4 }, '2 з 4', '50%'],
      [{ stage: 'game', message: 'Файли гри', done: 0, total: 1, bytes: 1073741824, bytesTotal: 2147483648 }, '1024.0 МБ з 2.00 ГБ', '50%'],
      [{ stage: 'game', message: 'Файли гри', done: 0, total: 1, bytes: 0, bytesTotal: 1048576 }, '0 МБ з 1.0 МБ', '0%'],
      [{ stage: 'server', message: 'Чекаємо на сервер', done: 0, total: 0, bytes: 0, bytesTotal: 0 }, '', 'indet'],
    ];
    for (const [payload, count, bar] of cases) {
      await p.fire('launch-progress', payload);
      const now = await dialog(p);
      assert.deepEqual([now.msg, now.count, now.bar], [payload.message, count, bar], JSON.stringify(payload));
    }
    assert.deepEqual((await dialog(p)).stages, ['✓:done', '✓:done', '✓:done', '✓:done', '✓:done', '✓:done', '7:active', '8']);

    // A second press while preparing is ignored, and Escape leaves the dialog open.
    await p.page.evaluate(() => play());
    await p.page.keyboard.press('Escape');
    assert.equal((await p.calls('launch_game')).length, 1);
    assert.equal((await dialog(p)).open, true);

    await p.page.clock.pauseAt(Date.now() + 1000);
    await p.settle('launch_game', { ok: { pid: 4242 } });
    await p.expectText('#launch-btn', 'Готово');
    assert.deepEqual(await dialog(p), {
      title: 'Підготовка: Виживання', stages: Array(8).fill('✓:done'), msg: 'Гру запущено. Вікно Minecraft відкриється за кілька секунд.',
      count: '', bar: '100%', error: null, folder: false, button: 'Готово', open: true,
    });
    assert.deepEqual(await p.calls('app_minimize'), [], 'minimised without close_on_launch');
    await p.page.clock.runFor(2499);
    assert.equal((await dialog(p)).open, true);
    await p.page.clock.runFor(1);
    assert.equal((await dialog(p)).open, false);
    assert.equal(await p.page.evaluate(() => S.launching), false);
  });

  it('walks the stage rows through every stage of the launch', async () => {
    const p = await onSurvival();
    await startLaunch(p);
    const titles = await p.page.$$eval('#stages .stage', (rows) => rows.map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(titles, ['1 Перевірка акаунта', '2 Маніфест збірки', '3 Java', '4 Файли Minecraft', '5 NeoForge', '6 Моди й конфіги', '7 Сервер', '8 Запуск']);
    const keys = ['auth', 'manifest', 'java', 'game', 'loader', 'files', 'server', 'launch'];
    for (const [at, stage] of keys.entries()) {
      await p.fire('launch-progress', { stage, message: `етап ${stage}`, done: 0, total: 0, bytes: 0, bytesTotal: 0 });
      const expected = keys.map((_, i) => (i < at ? '✓:done' : i === at ? `${i + 1}:active` : String(i + 1)));
      assert.deepEqual((await dialog(p)).stages, expected, stage);
    }
    // A stage the page does not know leaves every row plain.
    await p.fire('launch-progress', { stage: 'mystery', message: 'інше', done: 0, total: 0, bytes: 0, bytesTotal: 0 });
    assert.deepEqual((await dialog(p)).stages, keys.map((_, i) => String(i + 1)));
    await p.expectText('#launch-msg', 'інше');
  });

  it('builds the request from the settings and minimises after the start when asked', async () => {
    const settings = { ...SETTINGS, last_server: 'survival', ram_mb: 0, java_path: '/opt/jdk/bin/java', close_on_launch: true, optional_mods: { survival: [] } };
    const p = await onSurvival({ read_settings: { ok: settings }, launch_game: { ok: {} } });
    await p.expectText('.srv.sel .name', 'Виживання');
    await p.page.click('#btn-play');
    await p.expectCalls('app_minimize', 1);
    const { req } = (await p.calls('launch_game'))[0].args;
    assert.deepEqual([req.ramMb, req.javaPath, req.optionalMods], [6144, '/opt/jdk/bin/java', []]);
  });

  it('sends no optional mods and a null build id when the manifest cannot be had', async () => {
    const servers = [{ ...SERVERS[0], buildId: undefined }];
    const p = await onSurvival({ api_servers: { ok: servers }, api_manifest: { error: 'Збірку ще не опубліковано.' } });
    await startLaunch(p);
    const { req } = (await p.calls('launch_game'))[0].args;
    assert.deepEqual([req.buildId, req.optionalMods], [null, []]);
  });

  it('cancels: shows the cancelling note, then a cancelled launch without an error box', async () => {
    const p = await onSurvival();
    await startLaunch(p);
    await p.fire('launch-progress', { stage: 'files', message: 'Моди', done: 3, total: 10, bytes: 0, bytesTotal: 0 });
    await p.page.click('#launch-btn');
    await p.expectCalls('cancel_launch', 1);
    await p.expectText('#launch-msg', 'Скасування…');
    assert.equal((await dialog(p)).open, true);
    await p.settle('launch_game', { error: 'Скасовано' });
    await p.expectText('#launch-btn', 'Закрити');
    const now = await dialog(p);
    assert.deepEqual(now, {
      ...now, title: 'Запуск скасовано', error: null, folder: true, bar: '30%',
      stages: ['✓:done', '✓:done', '✓:done', '✓:done', '✓:done', '!:failed', '7', '8'],
    });
    // Closing ends the launch, and a new one may start.
    await p.page.click('#launch-btn');
    assert.equal((await dialog(p)).open, false);
    await p.page.click('#btn-play');
    await p.expectCalls('launch_game', 2);
  });

  it('shows a native failure unchanged and marks the stage that was running', async () => {
    const p = await onSurvival();
    await startLaunch(p);
    await p.fire('launch-progress', { stage: 'files', message: 'Моди', done: 0, total: 0, bytes: 0, bytesTotal: 0 });
    const text = 'Файл mods/x.jar не збігається з контрольною сумою';
    await p.settle('launch_game', { error: text });
    await p.expectText('#launch-title', 'Не вдалося запустити гру');
    const now = await dialog(p);
    assert.deepEqual([now.stages, now.error, now.folder, now.button, now.bar],
      [['✓:done', '✓:done', '✓:done', '✓:done', '✓:done', '!:failed', '7', '8'], text, true, 'Закрити', '0%']);
    await p.page.click('#launch-folder');
    assert.deepEqual((await p.expectCalls('open_folder', 1))[0].args, { kind: 'app' });
    // A failure before any progress marks the account check.
    await p.page.click('#launch-btn');
    await p.answer({ launch_game: { error: 'Запуск уже триває.' } });
    await p.page.click('#btn-play');
    await p.expectText('#launch-error', 'Запуск уже триває.');
    assert.deepEqual((await dialog(p)).stages, ['!:failed', '2', '3', '4', '5', '6', '7', '8']);
  });

  it('returns to the login screen when the session has expired', async () => {
    const p = await onSurvival();
    await startLaunch(p);
    await p.settle('launch_game', { error: 'SESSION_EXPIRED' });
    await p.expectVisible('#screen-login');
    await p.expectText('#login-error', 'Сесія завершилась. Увійдіть знову.');
    assert.equal((await dialog(p)).open, false);
    assert.equal(await p.focusedId(), 'login-name');
    assert.equal(await p.page.evaluate(() => [S.launching, S.user]).then(JSON.stringify), '[false,null]');
  });

  it('closes only the dialog of the launch that succeeded, never a newer one', async () => {
    const p = await onSurvival();
    await startLaunch(p);
    await p.settle('launch_game', { ok: {} });
    await p.expectText('#launch-btn', 'Готово');
    await p.page.click('#launch-btn');
    await p.page.click('#btn-play');
    await p.pending('launch_game');
    await p.page.clock.runFor(2500);
    const now = await dialog(p);
    assert.deepEqual([now.open, now.button], [true, 'Скасувати']);
  });
});
