// The start page: connection state and versions, the restart notice, a
// notice naming where the app looked when the service does not answer, a
// console for any command, and a log of events, starting with what the first
// launch queued before the page listened.
import { available, invoke, listen, errorText } from './bridge.js';

const MAX_LOG = 200;
// What the list shows of one payload: a calendar file's text may be 32 MiB.
const MAX_SHOWN_STRING = 300;
const MAX_SHOWN_PAYLOAD = 2000;
// How often the page asks about the service while the link is down: after
// 5 s, then at doubling waits up to a minute while it stays down, and at
// once again when the link's state changes.
const SERVICE_CHECK_MS = 5000;
const SERVICE_CHECK_MAX_MS = 60000;
// One formatter for every entry's time: each toLocaleTimeString() builds a
// new one, an ICU formatter of some 55 KB that the web process keeps long
// after, and every event the page hears is given a time.
const TIME_FORMAT = new Intl.DateTimeFormat(undefined,
  { hour: 'numeric', minute: 'numeric', second: 'numeric' });

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (key === 'class') node.className = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

const VIEW = new URLSearchParams(location.search).get('view') ?? 'main';

function render() {
  const app = document.getElementById('app');
  app.replaceChildren(
    ...(VIEW === 'context' ? [el('section', { class: 'card context' },
      el('h2', {}, 'Context file'), el('p', { id: 'context-file' }, '—'))] : []),
    el('header', { class: 'top' },
      el('img', { src: '/tavrin.svg', alt: '', class: 'mark' }),
      el('h1', {}, 'Tavrin'),
      el('span', { id: 'desktop-version', class: 'muted' }, '')),
    el('section', { id: 'restart', class: 'notice', hidden: '' },
      el('strong', {}, 'Restart required. '),
      el('span', { id: 'restart-text' }, ''),
      el('button', { id: 'restart-now', type: 'button' }, 'Restart now')),
    el('section', { id: 'service-down', class: 'notice bad', hidden: '' },
      el('div', {},
        el('p', { id: 'service-down-text' }, ''),
        el('p', {}, 'To use another, start the app with ', el('code', {}, 'TAVRIN_SOCKET'),
          ' set to the service\'s socket, or ', el('code', {}, 'TAVRIN_HTTP'),
          ' set to its HTTP endpoint.'))),
    el('section', { class: 'card status' },
      el('h2', {}, 'Service'),
      el('dl', {},
        el('dt', {}, 'Connection'), el('dd', {}, el('span', { id: 'ws-state', class: 'pill' }, 'unknown')),
        el('dt', {}, 'Service version'), el('dd', { id: 'service-version' }, '—'),
        el('dt', {}, 'Desktop version'), el('dd', { id: 'desktop-version-detail' }, '—'))),
    el('section', { class: 'card console' },
      el('h2', {}, 'Console'),
      el('form', { id: 'console-form' },
        el('label', { for: 'command' }, 'Command'),
        el('input', { id: 'command', name: 'command', autocomplete: 'off', spellcheck: 'false',
                      placeholder: 'ws_connection_status', required: '' }),
        el('label', { for: 'args' }, 'Arguments (JSON object)'),
        el('textarea', { id: 'args', name: 'args', rows: '4', spellcheck: 'false' }, '{}'),
        el('div', { class: 'row' },
          el('button', { type: 'submit' }, 'Invoke'),
          el('span', { id: 'console-status', class: 'muted' }, ''))),
      el('pre', { id: 'console-output', class: 'output' }, '')),
    el('section', { class: 'card events' },
      el('div', { class: 'row' },
        el('h2', {}, 'Events'),
        el('button', { id: 'clear-log', type: 'button', class: 'link' }, 'Clear')),
      el('ol', { id: 'event-log', class: 'log' })));
}

let linkState = null;

// The page changes only what changed: each change is painted again, and
// while the service is down the same state comes every few seconds.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setState(state) {
  const pill = document.getElementById('ws-state');
  setText(pill, String(state));
  const kind = String(state).split(':')[0];
  if (pill.dataset.state !== kind) pill.dataset.state = kind;
  // Each (re)connection may meet another service: ask for its version again.
  if (state === 'connected' && linkState !== 'connected') refreshRestartStatus();
  linkState = state;
}

function refreshRestartStatus() {
  invoke('get_restart_status').then(showVerdict, () => {});
}

// Each (re)connection brings the verdict again, mostly the same one.
function showVerdict(verdict) {
  if (!verdict || typeof verdict !== 'object') return;
  if (verdict.daemon_version) setText(document.getElementById('service-version'), String(verdict.daemon_version));
  const notice = document.getElementById('restart');
  if (verdict.required) {
    setText(document.getElementById('restart-text'),
      `The service (${verdict.daemon_version ?? '?'}) and this app (${verdict.desktop_version ?? '?'}) ` +
      `do not match${verdict.reason ? ` (${verdict.reason})` : ''}.`);
  }
  if (notice.hidden !== !verdict.required) notice.hidden = !verdict.required;
}

// The context window's file: the one its address names as it loads, then
// each update's.
function showContextFile(file) {
  const node = document.getElementById('context-file');
  if (!node || !file || typeof file !== 'object') return;
  const path = typeof file.file_path === 'string' ? file.file_path : null;
  setText(node, file.file_name ?? (path ? path.split('/').pop() : null) ?? file.file_hash ?? 'none');
  node.title = path ?? '';
  console.info(`context file: ${JSON.stringify(file)}`);
}

// Long strings are cut before the payload is written out, so a huge one is
// never copied whole into the list.
function shownPayload(payload) {
  const text = JSON.stringify(payload, (key, value) =>
    typeof value === 'string' && value.length > MAX_SHOWN_STRING
      ? `${value.slice(0, MAX_SHOWN_STRING)}… (${value.length} characters)`
      : value);
  if (text === undefined) return String(payload);
  return text.length > MAX_SHOWN_PAYLOAD
    ? `${text.slice(0, MAX_SHOWN_PAYLOAD)}… (${text.length} characters)`
    : text;
}

function logEvent(name, payload, from = '') {
  const log = document.getElementById('event-log');
  const time = TIME_FORMAT.format(Date.now());
  const shown = shownPayload(payload);
  const top = log.firstElementChild;
  // The same event again, as each reconnect attempt while the service is
  // down: its entry counts it. A new entry each time would fill the list
  // with one line, and every entry the list holds costs the page memory to
  // draw.
  if (top && top.dataset.name === name && top.dataset.from === from &&
      top.dataset.shown === shown) {
    const times = Number(top.dataset.times) + 1;
    top.dataset.times = String(times);
    top.querySelector('time').textContent = time;
    top.querySelector('.times').textContent = ` ×${times}`;
    console.info(`event listed again: ${JSON.stringify([name, from, shown, times])}`);
    return;
  }
  const entry = el('li', {}, el('time', {}, time), el('code', {}, name), ' ',
    ...(from ? [el('span', { class: 'muted' }, from), ' '] : []),
    el('span', { class: 'payload' }, shown), el('span', { class: 'times muted' }, ''));
  Object.assign(entry.dataset, { name, from, shown, times: '1' });
  log.prepend(entry);
  while (log.children.length > MAX_LOG) {
    log.lastElementChild.remove();
    console.info(`event list dropped its oldest entry: it keeps ${MAX_LOG}`);
  }
  // The list as a line each, for whoever reads the page's console
  // (TAVRIN_PAGE_CONSOLE=1 puts it on the app's standard error).
  console.info(`event listed: ${JSON.stringify([name, from, shown])}`);
}

// What the first launch carried before the page listened, as the events it
// stands for. A take hands this page what its queue holds; the same take
// again says the page has listed that, and hands whatever came since: until
// then the app keeps it for a page that loads after this one ends.
const LAUNCH_QUEUES = [
  ['take_pending_launch_view', (view) => (view == null ? [] : [['set-view', view]])],
  ['take_pending_launch_links', (links) => (Array.isArray(links) ? links : [links]).map((entry) =>
    entry && typeof entry.event === 'string' ? [entry.event, entry.payload] : ['launch link', entry])],
  ['take_pending_ics_open', (ics) => (ics == null ? [] : [['ics-file-opened', ics]])],
];

// Events heard while the launch's own items are being taken wait for them,
// so the launch's items come first. Not for ever: a take that has not
// answered by this bound (a file on a stalled mount) lists its items when
// they come. Each waits unanswered until it is listed: the app counts an
// event heard only then, and keeps it for the next page should this one end.
const LAUNCH_TAKE_BOUND_MS = 5000;
const heardEarly = [];
let launchListed = false;

function hearEvent(name, payload) {
  if (launchListed) return logEvent(name, payload);
  return new Promise((listed) => heardEarly.push([name, payload, listed]));
}

function listHeardEarly() {
  for (const [name, payload, listed] of heardEarly.splice(0)) {
    logEvent(name, payload);
    listed();
  }
}

function listAll(items) {
  for (const [name, payload, from] of items) logEvent(name, payload, from);
}

// The items of one queue, as [name, payload, from] entries.
function takeQueue([command, events]) {
  return invoke(command).then(
    (value) => ({ queue: [command, events],
      items: events(value).map(([name, payload]) => [name, payload, 'at launch']) }),
    (error) => ({ items: [[`${command} failed`, errorText(error), '']] }));
}

// Lists what a take handed, then takes again: that says the page has it.
function listTaken(taken) {
  listAll(taken.items);
  if (taken.queue && taken.items.length) takeQueue(taken.queue).then(listTaken);
}

async function listLaunchItems() {
  const takes = LAUNCH_QUEUES.map(takeQueue);
  let late = false;
  const bound = new Promise((resolve) => setTimeout(() => {
    late = true;
    resolve(null);
  }, LAUNCH_TAKE_BOUND_MS));
  // In queue order, each once the ones before it are listed.
  for (const take of takes) {
    const taken = late ? null : await Promise.race([take, bound]);
    if (taken) listTaken(taken);
    else take.then(listTaken);
  }
  launchListed = true;
  listHeardEarly();
  // For a reader of the page: what follows in the list came later.
  document.documentElement.dataset.launchItems = 'listed';
}

// Whether the service answers is asked, never only heard: its events may
// have gone out before the page listened. They only make the page ask again.
const service = { asking: false, again: false, timer: 0, wait: SERVICE_CHECK_MS };

function serviceAddress(config) {
  if (config && config.mode === 'unix' && typeof config.socket === 'string') return config.socket;
  // The endpoint only: the token stays out of the page.
  if (config && config.mode === 'http' && typeof config.endpoint === 'string') return config.endpoint;
  return null;
}

// How long the socket path is and how long one may be, when the app cannot
// connect there at all.
function socketTooLong(config) {
  const given = config && config.mode === 'unix' ? config.socket_too_long : null;
  if (!given || !Number.isInteger(given.bytes) || !Number.isInteger(given.limit)) return null;
  return { bytes: given.bytes, limit: given.limit };
}

function showServiceDown(down, address, tooLong = null) {
  const notice = document.getElementById('service-down');
  const shown = down ? `silent ${address ?? ''} ${tooLong ? tooLong.bytes : ''}` : 'answers';
  if (notice.dataset.shown === shown) return;
  notice.dataset.shown = shown;
  if (down) {
    const text = document.getElementById('service-down-text');
    if (tooLong && address) {
      text.replaceChildren('The local service ', el('code', {}, 'tavrin-serviced'),
        ' cannot be reached at ', el('code', {}, address),
        `: the path is ${tooLong.bytes} bytes long, and a socket address holds at most ${tooLong.limit}.`);
    } else {
      text.replaceChildren('The local service ', el('code', {}, 'tavrin-serviced'), ' does not answer',
        ...(address ? [' at ', el('code', {}, address)] : []), '.');
    }
    // TAVRIN_PAGE_CONSOLE=1 puts it on the app's standard error.
    console.info(`service notice: ${text.textContent}`);
  }
  notice.hidden = !down;
  notice.dataset.service = down ? 'silent' : 'answers';
}

// True when the link is connected, which ends the asking until it drops.
async function askService() {
  const status = await invoke('ws_connection_status').catch(() => null);
  if (status === 'connected') {
    showServiceDown(false);
    return true;
  }
  const answers = await invoke('check_daemon_health').catch(() => false);
  if (answers === true) {
    showServiceDown(false);
  } else {
    const config = await invoke('get_connectivity_config').catch(() => null);
    showServiceDown(true, serviceAddress(config), socketTooLong(config));
  }
  return false;
}

async function checkService() {
  if (service.asking) {
    service.again = true;
    return;
  }
  clearTimeout(service.timer);
  service.asking = true;
  let connected = false;
  try {
    do {
      service.again = false;
      connected = await askService();
    } while (service.again);
  } finally {
    service.asking = false;
  }
  if (connected) {
    service.wait = SERVICE_CHECK_MS;
    return;
  }
  service.timer = setTimeout(checkService, service.wait);
  service.wait = Math.min(service.wait * 2, SERVICE_CHECK_MAX_MS);
}

// A new state of the link: ask at once, and from the shortest wait again.
function linkChanged(state) {
  // "reconnecting:3" and "reconnecting" are one state: the attempt is no change.
  const kind = (value) => String(value).split(':')[0];
  const changed = kind(state) !== kind(linkState);
  setState(state);
  if (!changed) return;
  service.wait = SERVICE_CHECK_MS;
  checkService();
}

async function runConsole(event) {
  event.preventDefault();
  const command = document.getElementById('command').value.trim();
  const status = document.getElementById('console-status');
  const output = document.getElementById('console-output');
  let args;
  try {
    args = JSON.parse(document.getElementById('args').value || '{}');
    if (args === null || typeof args !== 'object' || Array.isArray(args)) throw new Error('not an object');
  } catch (e) {
    status.textContent = 'Arguments must be a JSON object.';
    output.className = 'output error';
    return;
  }
  status.textContent = 'Running…';
  const started = performance.now();
  try {
    const result = await invoke(command, args);
    output.className = 'output ok';
    output.textContent = JSON.stringify(result, null, 2);
    status.textContent = `Resolved in ${Math.round(performance.now() - started)} ms`;
  } catch (error) {
    output.className = 'output error';
    output.textContent = typeof error === 'string' ? error : JSON.stringify(error, null, 2);
    status.textContent = `Rejected: ${errorText(error)}`;
  }
}

async function start() {
  // A reader of the console can tell each page of the window, a reload too.
  console.info(`page loaded: ${VIEW}`);
  render();
  if (VIEW === 'context') {
    const query = new URLSearchParams(location.search);
    showContextFile({ file_hash: query.get('file_hash'), file_path: query.get('file_path'),
      file_name: query.get('file_name') });
  }
  document.getElementById('console-form').addEventListener('submit', runConsole);
  document.getElementById('clear-log').addEventListener('click', () => {
    document.getElementById('event-log').replaceChildren();
  });
  document.getElementById('restart-now').addEventListener('click', () => {
    invoke('restart_serviced').catch((e) => logEvent('restart_serviced failed', errorText(e)));
  });
  if (!available) {
    setState('no bridge');
    return;
  }
  // Nothing here needs saving before a quit (tray "Quit", SIGTERM), so the
  // page answers at once rather than leaving the app to its watchdog; what it
  // heard while its launch's items were being taken is listed first, since
  // the app was told the page has it.
  await listen('app:quit-requested', () => {
    if (!launchListed) listHeardEarly();
    // After the answers for what it just listed, which settle first: the
    // app counts those heard before it ends.
    setTimeout(() => invoke('quit_app').catch(() => {}), 0);
  });
  // Before the listener of every event: an update kept for this page comes
  // as soon as one listens.
  if (VIEW === 'context') await listen('context-file-update', showContextFile);
  await listen('*', (payload, name) => hearEvent(name, payload));
  await listen('daemon:ws_state', (state) => {
    if (state === 'connected') showServiceDown(false);
    linkChanged(state);
  });
  await listen('daemon:unreachable', () => linkChanged('unreachable'));
  await listen('app:restart_required', showVerdict);

  invoke('plugin:app|version').then((v) => {
    document.getElementById('desktop-version').textContent = `v${v}`;
    document.getElementById('desktop-version-detail').textContent = v;
  }, () => {});
  invoke('ws_connection_status').then(setState, (e) => setState(errorText(e)));
  document.documentElement.dataset.ready = 'true';
  checkService();
  listLaunchItems();
}

start();
