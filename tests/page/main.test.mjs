// The main screen: the server rail, the selected server's content, its news and its manifest.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { answers, NEWS, SERVERS } from './fixtures.mjs';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(() => env.clean());
after(() => env.close());

// Without skins the avatar asks for no picture, so every fetch_image here is a banner's.
const PLAYER = { auth_restore: { ok: { username: 'steve' } } };
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

async function content(p) {
  return p.page.evaluate(() => {
    const t = (id) => document.getElementById(id).innerText.trim();
    return {
      name: t('srv-name'), status: t('srv-status'), statusDot: document.querySelector('#srv-status .dot')?.className ?? '',
      version: t('srv-version'), desc: t('srv-desc'), note: t('play-note'),
      news: [...document.querySelectorAll('#news > *')].map((n) => n.innerText.trim().replace(/\s*\n\s*/g, ' | ')),
      banner: document.getElementById('banner-img').getAttribute('src'),
      play: !document.getElementById('btn-play').disabled, mods: !document.getElementById('btn-mods').disabled,
    };
  });
}

async function select(p, slug) {
  await p.page.click(`.srv[data-slug="${slug}"]`);
  await p.page.waitForFunction(() => !document.querySelector('#news .note'));
}

describe('main screen', () => {
  it('lists the servers in order with version, loader, status dot and player count', async () => {
    const p = await env.open(answers());
    await p.expectText('.srv.sel .name', 'Небесні острови');
    const rows = await p.page.$$eval('.srv', (nodes) => nodes.map((n) => ({
      name: n.querySelector('.name').innerText, sub: n.querySelector('.sub').innerText,
      dot: n.querySelector('.count .dot').className, count: n.querySelector('.count span').innerText,
      icon: n.querySelector('img').getAttribute('src'), sel: n.classList.contains('sel'),
    })));
    assert.deepEqual(rows, [
      { name: 'Виживання', sub: '1.21.1 NeoForge', dot: 'dot ok', count: '42', icon: 'art/icon-survival.webp', sel: false },
      { name: 'Небесні острови', sub: '1.20.4 Fabric', dot: 'dot warn', count: '—', icon: 'art/icon-skyblock.webp', sel: true },
      { name: 'Приплив', sub: '1.21 quilt', dot: 'dot', count: '—', icon: 'art/logo.webp', sel: false },
    ]);
  });

  it('shows the selected server, saves the choice and takes its news from the shared feed', async () => {
    const p = await env.open(answers({ ...PLAYER, fetch_image: { ok: PIXEL } }));
    await p.expectText('.srv.sel .name', 'Небесні острови');
    assert.deepEqual(await content(p), {
      name: 'Небесні острови', status: 'Технічні роботи', statusDot: 'dot warn', version: 'Minecraft 1.20.4, Fabric',
      desc: 'Почніть з одного острова.', note: 'На сервері технічні роботи — вхід може бути закритий.',
      news: ['Турнір на островах | 14 лютого'], banner: 'art/cover-skyblock.webp', play: true, mods: true,
    });

    await select(p, 'survival');
    assert.deepEqual(await content(p), {
      name: 'Виживання', status: 'Онлайн: 42', statusDot: 'dot ok', version: 'Minecraft 1.21.1, NeoForge',
      desc: 'Класичне виживання з економікою, кланами та щотижневими подіями.', note: 'Адреса: play.duskmere.net:25565',
      news: ['Оновлення 1.21.1 на Виживанні | 5 березня'], banner: 'art/cover-survival.webp', play: true, mods: true,
    });
    assert.deepEqual((await p.expectCalls('save_settings', 1))[0].args, { settings: { last_server: 'survival' } });

    // No status, an unknown loader, no built-in art, no news of its own: the first three of all.
    await select(p, 'tide');
    await p.page.waitForFunction((src) => document.getElementById('banner-img').getAttribute('src') === src, PIXEL);
    assert.deepEqual(await content(p), {
      name: 'Приплив', status: 'Вимкнений', statusDot: 'dot danger', version: 'Minecraft 1.21, quilt',
      desc: 'Опис сервера ще не додано.', note: 'Сервер вимкнений. Він може прокинутися, коли ви підключитесь.',
      news: NEWS.slice(0, 3).map((n, i) => `${n.title} | ${['5 березня', '14 лютого', '20 січня'][i]}`), banner: PIXEL, play: true, mods: true,
    });
    assert.deepEqual((await p.calls('fetch_image')).map((c) => c.args.url), ['https://img.duskmere.net/tide/hero.png']);
    // One manifest request per build id, whatever the number of selections.
    await select(p, 'survival');
    await select(p, 'skyblock');
    assert.deepEqual((await p.calls('api_manifest')).map((c) => c.args.buildId), ['skyblock', 'survival-12', 'tide']);
  });

  it('drops a banner and news that arrive after another server was selected', async () => {
    const p = await env.open(answers({ ...PLAYER, fetch_image: { hold: true }, api_news: { hold: true } }), { wait: false });
    await p.pending('api_news');
    await p.settle('api_news', { ok: NEWS });
    await p.page.click('.srv[data-slug="tide"]');
    await p.pending('fetch_image');
    await p.pending('api_news');
    await p.answer({ api_news: { ok: NEWS } });
    await select(p, 'survival');
    await p.settle('fetch_image', { ok: PIXEL });
    await p.settle('api_news', { ok: [] });
    // Let the page run what those answers set off before looking.
    await p.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const now = await content(p);
    assert.equal(now.banner, 'art/cover-survival.webp');
    assert.deepEqual(now.news, ['Оновлення 1.21.1 на Виживанні | 5 березня']);
  });

  it('shows a server\'s own news in full and a note when there is none', async () => {
    const own = Array.from({ length: 5 }, (_, i) => ({ title: `Новина ${i + 1}`, publishedAt: i === 4 ? 'не дата' : `2025-0${i + 1}-10T12:00:00Z` }));
    const servers = [{ ...SERVERS[0], news: own }, { ...SERVERS[1], news: [] }];
    const p = await env.open(answers({ api_servers: { ok: servers }, read_settings: { ok: { last_server: 'survival' } } }));
    await p.expectText('#news', /Новина 5/);
    const news = (await content(p)).news;
    assert.deepEqual(news, ['Новина 1 | 10 січня', 'Новина 2 | 10 лютого', 'Новина 3 | 10 березня', 'Новина 4 | 10 квітня', 'Новина 5']);
    await select(p, 'skyblock');
    assert.deepEqual((await content(p)).news, ['Новин для цього сервера поки немає. Вони з’являться тут, щойно їх опублікують на сайті.']);
    assert.deepEqual(await p.calls('api_news'), []);
  });

  it('with no published servers disables play and mods and shows no server', async () => {
    const p = await env.open(answers({ api_servers: { ok: { not: 'a list' } } }));
    await p.expectText('#server-list', 'Опублікованих серверів поки немає.');
    assert.deepEqual(await content(p), {
      name: 'Сервер не вибрано', status: '', statusDot: '', version: '', desc: '', note: '', news: [],
      banner: 'art/cover-survival.webp', play: false, mods: false,
    });
    await p.expectText('#conn-text', "На зв'язку");
  });

  it('keeps the rail\'s error with a retry link when the list cannot be loaded', async () => {
    const error = "Не вдалося встановити з'єднання з сервером duskmere.net. Перевірте інтернет.";
    const p = await env.open(answers({ api_servers: { error } }));
    await p.expectText('#server-list', `${error} Спробувати ще`);
    await p.expectText('#conn-text', "Немає з'єднання");
    assert.equal((await content(p)).name, 'Сервер не вибрано');
    await p.answer({ api_servers: { ok: SERVERS } });
    await p.page.click('#server-list .link');
    await p.expectText('.srv.sel .name', 'Небесні острови');
    await p.expectText('#conn-text', "На зв'язку");
  });
});
