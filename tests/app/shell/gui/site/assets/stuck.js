// A main page that gets stuck when the test presses a key in its window: on
// S it sticks, on R it asks for a restart first, in the same script. Stuck,
// its main thread never gets back to its event loop: each turn of its loop
// makes a synchronous request (to its own address, or to one the app does
// not have), whose wait returns, or writes a kilobyte to its storage (its
// main thread waits now and then as the writes go out, and they flood the
// network process). It listens for the quit's request and never answers, so
// that a quit waits for it, and says when it listens and when it sticks.
const w = window.__webview;
const how = document.documentElement.dataset.stuck;

function requests(address) {
  for (;;) {
    const request = new XMLHttpRequest();
    request.open('GET', address, false);
    try {
      request.send();
    } catch {
      // the app has ended: the request fails at once, and the loop goes on
    }
  }
}

function stick() {
  console.info(`page sticks: ${how}`);
  if (how === 'requests_to_itself') requests(location.href);
  if (how === 'requests_to_a_missing_page') requests('/no-such-page');
  const value = 'x'.repeat(1024);
  for (let i = 0; ; ++i) localStorage.setItem(`stuck${i % 1000}`, value + i);
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'r') w.invoke('plugin:process|restart').catch(() => {});
  if (event.key === 'r' || event.key === 's') stick();
});
w.listen('app:quit-requested', () => {}).then(() => console.info('page listens'));
