// Takes a screenshot of every screen and dialog at the window's size, for a person to look at:
//   node tests/page/shoot.mjs OUT_DIR [reduce]
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { answers, MANIFEST, SERVERS } from './fixtures.mjs';
import { setup } from './harness.mjs';

const out = process.argv[2] || 'build/page-shots';
const reducedMotion = process.argv[3] === 'reduce' ? 'reduce' : 'no-preference';
mkdirSync(out, { recursive: true });
const env = await setup();
const shot = async (p, name) => {
  await p.page.waitForTimeout(400);
  await p.page.screenshot({ path: join(out, name + '.png') });
};

try {
  let p = await env.open(answers({ auth_restore: { hold: true } }), { wait: false, reducedMotion });
  await shot(p, '01-boot');

  p = await env.open(answers({ auth_restore: { ok: null } }), { reducedMotion });
  await p.page.fill('#login-name', 'steve');
  await shot(p, '02-login');
  await p.answer({ auth_login: { error: 'Не вдалося встановити з\'єднання з сервером duskmere.net. Перевірте інтернет.' } });
  await p.page.fill('#login-password', 'x');
  await p.page.click('#login-submit');
  await shot(p, '03-login-error');

  p = await env.open(answers({ api_news: { ok: [] } }), { reducedMotion });
  await shot(p, '04-main-maintenance');
  await p.page.click('.srv[data-slug="survival"]');
  await p.answer({ api_news: { ok: [{ title: 'Оновлення 1.21.1 на Виживанні', publishedAt: '2025-03-05T10:00:00Z', category: 'survival' }, { title: 'Турнір вихідного дня з призами для кожного клану', publishedAt: '2025-02-14T10:00:00Z', category: 'survival' }, { title: 'Нові правила', publishedAt: '2025-01-20T10:00:00Z', category: 'survival' }] } });
  await p.page.click('.srv[data-slug="skyblock"]');
  await p.page.click('.srv[data-slug="survival"]');
  await shot(p, '05-main-online');

  await p.answer({ launch_game: { hold: true } });
  await p.page.click('#btn-play');
  await p.fire('launch-progress', { stage: 'game', message: 'Завантаження файлів Minecraft', done: 140, total: 3000, bytes: 2147483648, bytesTotal: 3221225472 });
  await shot(p, '06-launch-progress');
  await p.settle('launch_game', { error: 'Не вдалося завантажити libraries/x.jar: HTTP 404' });
  await shot(p, '07-launch-failed');
  await p.page.click('#launch-btn');

  await p.page.click('#btn-settings');
  await shot(p, '08-settings');
  await p.page.keyboard.press('Escape');

  await p.page.click('#btn-mods');
  await shot(p, '09-mods');
  await p.page.keyboard.press('Escape');

  await p.fire('game-exit', { code: 1, crashed: true, crashReport: '/x/crash.txt', logTail: Array.from({ length: 60 }, (_, i) => `[12:00:${String(i).padStart(2, '0')}] [Render thread/INFO]: line ${i}`).join('\n') });
  await shot(p, '10-crash');
  await p.page.keyboard.press('Escape');

  p = await env.open(answers({ check_update: { ok: { available: true, latest: '0.7.0', current: '0.6.2', automatic: true, manualNote: null } }, api_servers: { ok: [] } }), { reducedMotion });
  await p.page.click('#update-pill');
  await shot(p, '11-update');
  await p.page.click('[data-close="update"]');
  await shot(p, '12-main-empty');

  p = await env.open(answers({ api_servers: { error: 'Не вдалося встановити з\'єднання з сервером duskmere.net. Перевірте інтернет.' } }), { reducedMotion });
  await shot(p, '13-main-servers-failed');
  void SERVERS; void MANIFEST;
} finally {
  await env.close();
}
