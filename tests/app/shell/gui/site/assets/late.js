// A main page that turns busy right after it answered the app: the
// milliseconds its document says after it answered the quit's request, or
// the restart's last round trip (asked for on R), it loops for good or runs
// a 3 s task, and says so as it starts. The round trip holds the page's
// calls from then on: the first of them held (a harmless call, made every
// few milliseconds) tells.
const w = window.__webview;
const how = document.documentElement.dataset.late;
const after = Number(document.documentElement.dataset.after);

function busy() {
  console.info(`page turns busy: ${how}`);
  const until = performance.now() + 3000;
  while (how === 'loop' || performance.now() < until) {
    // the page's own work
  }
}

function answered() {
  setTimeout(busy, after);
}

let held = false;
const info = console.info.bind(console);
console.info = (...args) => {
  if (!held && String(args[0]).startsWith('webview: the app restarts;')) {
    held = true;
    answered();
  }
  info(...args);
};

function probe() {
  if (held) return;
  w.invoke('plugin:event|unlisten', { event: 'none', eventId: 0 }).catch(() => {});
  setTimeout(probe, 1);
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'r') {
    w.invoke('plugin:process|restart').catch(() => {});
    probe();
  }
});
w.listen('app:quit-requested', () => {
  w.invoke('quit_app').catch(() => {});
  answered();
}).then(() => console.info(`page listens: it turns busy ${after} ms after its answer`));
