// Answers of the native side for a page that boots into a working launcher; tests override parts.
export const CONFIG = {
  apiBase: 'https://duskmere.net',
  appDir: '/home/player/.duskmere',
  version: '0.6.2',
  portable: false,
  devApiBase: 'http://10.20.0.2:8080',
  defaultApiBase: 'https://duskmere.net',
  brand: 'Duskmere',
  domain: 'duskmere.net',
};

export const SETTINGS = {
  ram_mb: 6144,
  java_path: '',
  close_on_launch: false,
  api_url: '',
  last_server: 'skyblock',
  optional_mods: {},
};

export const USER = { username: 'steve', rankName: 'Легенда', role: 'player', skinUrl: 'https://img.duskmere.net/skin/steve.png' };

export const SERVERS = [
  {
    slug: 'survival', name: 'Виживання', status: 'online', online: 42, version: '1.21.1', loader: 'neoforge',
    host: 'play.duskmere.net', port: 25565, buildId: 'survival-12',
    description: 'Класичне виживання з економікою, кланами та щотижневими подіями.',
  },
  {
    slug: 'skyblock', name: 'Небесні острови', status: 'maintenance', version: '1.20.4', loader: 'Fabric',
    host: 'sky.duskmere.net', port: 25566, tagline: 'Почніть з одного острова.',
  },
  {
    slug: 'tide', name: 'Приплив', version: '1.21', loader: 'quilt', host: 'tide.duskmere.net', port: 25570,
    heroImageUrl: 'https://img.duskmere.net/tide/hero.png',
  },
];

export const NEWS = [
  { title: 'Оновлення 1.21.1 на Виживанні', publishedAt: '2025-03-05T10:00:00Z', category: 'survival' },
  { title: 'Турнір на островах', publishedAt: '2025-02-14T10:00:00Z', serverSlug: 'skyblock' },
  { title: 'Нові правила мережі', publishedAt: '2025-01-20T10:00:00Z', category: 'general' },
  { title: 'Зимовий сезон', publishedAt: '2024-12-01T10:00:00Z', category: 'general' },
];

export const MANIFEST = {
  slug: 'survival', buildId: 'survival-12', loader: 'neoforge', files: [
    { path: 'mods/core.jar', sha256: 'a'.repeat(64) },
    { path: 'mods/sodium-fabric-0.5.8.jar', optional: true, enabledByDefault: true },
    { path: 'mods/journeymap-1.21.1-6.0.0-neoforge.jar', optional: true, description: 'Мапа світу' },
  ],
};

export function answers(overrides = {}) {
  return {
    get_config: { ok: CONFIG },
    read_settings: { ok: SETTINGS },
    check_update: { ok: { available: false, latest: '0.6.2', current: '0.6.2', automatic: true, manualNote: null } },
    auth_restore: { ok: USER },
    api_servers: { ok: SERVERS },
    api_news: { ok: NEWS },
    api_manifest: { ok: MANIFEST },
    fetch_image: { error: 'Зображення дозволено лише з нашого сервера' },
    save_settings: { ok: SETTINGS },
    open_site: { ok: null },
    open_folder: { ok: null },
    app_minimize: { ok: null },
    app_close: { ok: null },
    auth_logout: { ok: null },
    cancel_launch: { ok: null },
    ...overrides,
  };
}
