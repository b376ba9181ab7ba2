// A healthy main page at work as the app ends: idle, running short tasks
// back to back, in 300 ms tasks with a moment between (whose loop's wait
// the end finds), laying itself out every frame, or storing a quarter of a
// megabyte every few milliseconds (its network process busy writing it).
// Each turn of its work
// stores its count and says so; loaded, it says what it found stored. It
// answers the quit's request at once; on Q it asks the app to quit, on R to
// restart.
const w = window.__webview;
const how = document.documentElement.dataset.healthy;
console.info(`page found: ${localStorage.getItem('healthy') ?? 'nothing'}`);

let count = 0;
function store() {
  localStorage.setItem('healthy', String(++count));
  console.info(`page stored: ${count}`);
}

function busy(ms) {
  const until = performance.now() + ms;
  while (performance.now() < until) {
    // a task's own work
  }
}

function work() {
  if (how === 'idle') store();
  if (how === 'between_tasks') {
    const turn = () => {
      busy(2);
      store();
      setTimeout(turn, 1);
    };
    turn();
  }
  if (how === 'a_300_ms_task') {
    const turn = () => {
      busy(300);
      store();
      setTimeout(turn, 50);
    };
    turn();
  }
  if (how === 'stores_much') {
    const much = 'x'.repeat(256 * 1024);
    const turn = () => {
      localStorage.setItem('much', much + count);
      store();
      setTimeout(turn, 5);
    };
    turn();
  }
  if (how === 'laying_out') {
    const box = document.getElementById('box');
    box.style.height = '20px';
    const frame = () => {
      for (let i = 0; i < 200; ++i) {
        box.style.width = `${100 + ((count + i) % 400)}px`;
        void box.offsetHeight;
      }
      store();
      requestAnimationFrame(frame);
    };
    frame();
  }
}

// The quit asked for, or answered: a page of 300 ms tasks is in one as the
// end comes.
function quits() {
  w.invoke('quit_app').catch(() => {});
  if (how === 'a_300_ms_task') busy(300);
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'q') quits();
  if (event.key === 'r') w.invoke('plugin:process|restart').catch(() => {});
});
w.listen('app:quit-requested', quits).then(() => {
  console.info('page listens');
  work();
});
