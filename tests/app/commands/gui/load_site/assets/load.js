// Puts many calls in flight at once: inline and task commands, answers the
// service delays, bad arguments, unknown and unserved names. Every call's
// settlements are counted, and what each got goes to quit_app.
const w = window.__webview;
const N = 240;

function call(i) {
  switch (i % 6) {
    case 0: return w.invoke('get_identifier_kel', { id: 'k' + i });
    case 1: return w.invoke('voice_message_available', {});
    case 2: return w.invoke('update_app_config', {});
    case 3: return w.invoke('Get_room', {});
    case 4: return w.invoke('ringtone_stop', {});
    default: return w.invoke('get_identifier_kel', { id: i });
  }
}

async function run() {
  const settled = new Array(N).fill(0);
  const got = new Array(N).fill(null);
  const calls = [];
  for (let i = 0; i < N; i++) {
    calls.push(call(i).then(
      (v) => { settled[i]++; got[i] = { resolved: v }; },
      (e) => { settled[i]++; got[i] = { rejected: e }; }));
  }
  await Promise.all(calls);
  // Late second answers would show here.
  await new Promise((r) => setTimeout(r, 200));
  await w.invoke('quit_app', { report: { settled, got } });
}

run();
