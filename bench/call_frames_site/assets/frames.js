// Receives the call frame streams of each round and reports how late the
// frames arrived: the 8-byte number of every message is its send time in
// microseconds since the epoch.
const invoke = window.__webview.invoke;
const STREAMS = 3;

function nowMicros() {
  return (performance.timeOrigin + performance.now()) * 1000;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  const i = Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1);
  return sorted[Math.max(0, i)];
}

async function round(mode) {
  const delays = [];
  let bytes = 0;
  const args = { mode };
  for (let i = 0; i < STREAMS; i++) {
    const channel = new window.__webview.Channel();
    channel.onmessage = (message) => {
      const view = new DataView(message);
      const sent = Number(view.getBigUint64(1));
      delays.push((nowMicros() - sent) / 1000);
      bytes += message.byteLength;
    };
    args["stream" + i] = channel;
  }
  await invoke("frames_round", args);
  delays.sort((a, b) => a - b);
  await invoke("frames_report", {
    mode,
    frames: delays.length,
    bytes,
    p50_ms: percentile(delays, 50),
    p95_ms: percentile(delays, 95),
    max_ms: delays.length ? delays[delays.length - 1] : null,
  });
}

async function main() {
  const modes = await invoke("frames_modes", {});
  for (const mode of modes) await round(mode);
  await invoke("frames_done", {});
}

main().catch((e) => invoke("frames_failed", { error: String(e) }));
