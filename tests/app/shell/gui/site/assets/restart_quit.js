// Asks for a restart, then for the app's quit `quit_after` ms later (as the
// page's Quit would), once, and says that it asked.
const w = window.__webview;
const after = Number(new URLSearchParams(location.search).get('quit_after') || 0);
w.invoke('plugin:process|restart').catch((e) => w.invoke('refused', { why: String(e) }));
setTimeout(() => {
  w.invoke('quit_app').catch(() => {});
  console.info('quit asked');
}, after);
