// Asks for a desktop notification and reports the click that comes back.
const w = window.__webview;

async function run() {
  const action = new Promise((resolve) => {
    w.listen('notification-action', (payload) => resolve(payload)).then(() =>
      w.invoke('notify', {}));
  });
  await w.invoke('report', { action: await action });
}

run().catch((e) => w.invoke('report', { error: String(e && e.stack ? e.stack : e) }));
