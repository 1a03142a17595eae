// The login form: its own checks, the native errors and the connection indicator rule.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { answers, USER } from './fixtures.mjs';
import { setup } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(() => env.clean());
after(() => env.close());

const loginPage = (table = {}) => env.open(answers({ auth_restore: { ok: null }, ...table }));

async function submit(p, name, password) {
  await p.page.fill('#login-name', name);
  await p.page.fill('#login-password', password);
  await p.page.click('#login-submit');
}

describe('login', () => {
  it('refuses an empty name or password without calling the native side', async () => {
    const p = await loginPage();
    for (const [name, password] of [['', 'secret'], ['  \u00a0\u2003 ', 'secret'], ['steve', '']]) {
      await p.page.evaluate(() => { document.getElementById('login-error').textContent = 'stale'; });
      await submit(p, name, password);
      await p.expectText('#login-error', 'Введіть нікнейм або пошту і пароль.');
    }
    assert.deepEqual(await p.calls('auth_login'), []);
  });

  it('shows native errors unchanged; only connection and time-out texts turn the indicator red', async () => {
    const cases = [
      ['Невірний логін або пароль.', 'dot'],
      ['Сервер не відповідає (тайм-аут). Спробуйте пізніше.', 'dot danger'],
      ["Не вдалося встановити з'єднання з сервером duskmere.net. Перевірте інтернет.", 'dot danger'],
      ['ТАЙМ-АУТ', 'dot danger'],
      ["Помилка З'ЄДНАННЯ: reset", 'dot danger'],
    ];
    for (const [text, dot] of cases) {
      const p = await loginPage({ auth_login: { error: text } });
      await submit(p, 'steve', 'secret');
      await p.expectText('#login-error', text);
      assert.equal(await p.page.getAttribute('#conn-dot', 'class'), dot, text);
      assert.equal(await p.page.inputValue('#login-password'), '', 'password kept after a failure');
      assert.equal(await p.focusedId(), 'login-password');
      await p.expectText('#login-submit', 'Увійти');
      assert.equal(await p.page.isEnabled('#login-submit'), true);
    }
  });

  it('submits with Enter, trims the name but not the password, and enters the main screen', async () => {
    const p = await loginPage({ auth_login: { hold: true } });
    await p.page.fill('#login-name', '  steve  ');
    await p.page.fill('#login-password', ' pa ss ');
    await p.page.press('#login-password', 'Enter');
    await p.pending('auth_login');
    await p.expectText('#login-submit', 'Вхід…');
    assert.equal(await p.page.isDisabled('#login-submit'), true);
    assert.deepEqual((await p.calls('auth_login'))[0].args, { login: 'steve', password: ' pa ss ' });
    await p.settle('auth_login', { ok: USER });
    await p.expectVisible('#screen-main');
    await p.expectText('#user-name', 'steve');
    assert.equal(await p.page.inputValue('#login-password'), '');
    await p.expectText('#login-submit', 'Увійти');
  });

  it('treats a login without a user record as a player with no details', async () => {
    const p = await loginPage({ auth_login: { ok: null } });
    await submit(p, 'steve', 'secret');
    await p.expectVisible('#screen-main');
    await p.expectText('#user-name', 'Гравець');
    await p.expectText('#user-rank', 'Гравець');
  });
});
