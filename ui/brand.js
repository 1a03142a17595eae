// The brand of the launcher's page: the one place for its name, domain, colours and fonts.
// Loaded before the page's styles so the style variables exist when the sheet is first applied.
(function () {
  'use strict';

  function deepFreeze(value) {
    if (value && typeof value === 'object') {
      Object.values(value).forEach(deepFreeze);
      Object.freeze(value);
    }
    return value;
  }

  const BRAND = deepFreeze({
    name: 'Duskmere',
    domain: 'duskmere.net',
    tagline: 'Мережа серверів Minecraft',
    links: {
      register: '/register',
      recover: '/login',
      rules: '/legal/rules',
      site: '/',
      download: '/download',
    },
    fonts: {
      display: "'Bahnschrift', 'DIN Alternate', 'Segoe UI Variable Display', 'Ubuntu Condensed', 'Noto Sans Display', 'Segoe UI', sans-serif",
      body: "'Segoe UI Variable Text', 'Segoe UI', 'Ubuntu', 'Noto Sans', system-ui, sans-serif",
    },
    colors: {
      bg: '#021d1f',
      surface: '#07292a',
      raised: '#0e3837',
      line: '#1f5250',
      text: '#eaf7f2',
      muted: '#a3c2ba',
      accent: '#71f6c9',
      accentInk: '#01110f',
      ok: '#34d399',
      warn: '#fbbf24',
      danger: '#ff8a97',
    },
    // Servers with built-in cover and icon pictures; the first one's cover is the default cover.
    art: ['survival', 'technica', 'skyblock', 'creative', 'odyssey'],
  });

  Object.defineProperty(window, 'BRAND', { value: BRAND, writable: false, configurable: false, enumerable: true });

  const root = document.documentElement.style;
  for (const [key, value] of Object.entries(BRAND.colors)) root.setProperty('--' + key, value);
  root.setProperty('--font-display', BRAND.fonts.display);
  root.setProperty('--font-body', BRAND.fonts.body);
  document.title = BRAND.name + ' Launcher';
})();
