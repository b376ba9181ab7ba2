// Calls table commands through the bridge and hands what came back to quit_app.
const w = window.__webview;

async function caught(promise) {
  try {
    return { resolved: await promise };
  } catch (e) {
    return { rejected: e };
  }
}

async function run() {
  const out = {};
  out.status = await caught(w.invoke('update_status', { any: 1 }));
  out.voice = await caught(w.invoke('voice_message_available', {}));
  out.config = await caught(w.invoke('get_app_config', {}));
  out.missing = await caught(w.invoke('update_app_config', {}));
  out.unknown = await caught(w.invoke('Get_room', {}));
  out.unserved = await caught(w.invoke('ringtone_stop', {}));
  await w.invoke('quit_app', { report: out });
}

run();
