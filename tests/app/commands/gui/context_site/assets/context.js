// The main window opens the context window for one file, then asks again
// for another file and reports the update the open window is told about:
// its copy reaches the main window as the context window's page, which
// listens for it as the app's own page does, takes it.
const w = window.__webview;

async function run() {
  const update = new Promise((resolve) => {
    w.listen('context-file-update', (payload) => resolve(payload)).then(async () => {
      await w.invoke('open_context_window', { fileHash: 'h0', filePath: '/a/b.pdf' });
      await w.invoke('open_context_window', { fileHash: 'h1', fileName: 'n' });
    });
  });
  await w.invoke('quit_app', { report: { update: await update } });
}

if (!new URLSearchParams(location.search).has('view')) {
  run().catch((e) => w.invoke('quit_app', { report: { error: String(e && e.stack ? e.stack : e) } }));
} else {
  w.listen('context-file-update', () => {});
}
