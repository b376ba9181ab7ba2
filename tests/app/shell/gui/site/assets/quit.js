// Answers the quit's request as a page that saves its work for a moment
// first, telling the app which document answered; says when it listens.
const w = window.__webview;
const page = `${performance.timeOrigin}-${Math.random()}`;
w.listen('app:quit-requested', () => {
  setTimeout(() => w.invoke('quit_app', { page }), 300);
}).then(() => w.invoke('ready', { page }));
