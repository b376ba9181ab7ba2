// The browser peer's SFrame, written apart from ours on WebCrypto: the
// AES_128_GCM_SHA256_128 suite, the call engine's key ids (bits 0-3 epoch
// slot, 4-19 own index, 20-23 stream kind, 24-63 a random tag), empty
// metadata. It seals every frame the page sends and opens every frame it
// receives, through RTCRtpScriptTransform; the page first has it checked
// against the published test vectors.
'use strict';

const SUITE = 0x0004;
const KEY_SIZE = 16;
const SALT_SIZE = 12;
const KEY_LABEL = 'SFrame 1.0 Secret key ';
const SALT_LABEL = 'SFrame 1.0 Secret salt ';
const COUNTER_LIMIT = (1n << 64n) - 1n;
const KINDS = {audio: 0, video: 1};

const hex = bytes => Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');
const unhex = text => Uint8Array.from(text.match(/../g) || [], h => parseInt(h, 16));
const concat = (a, b) => {
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
};
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

// Bytes needed for v, at least one.
function width(v) {
  let n = 1;
  while (n < 8 && (v >> BigInt(8 * n)) !== 0n) ++n;
  return n;
}

function bigEndian(v, n) {
  const out = [];
  for (let i = n - 1; i >= 0; --i) out.push(Number((v >> BigInt(8 * i)) & 0xffn));
  return out;
}

// The shortest header: the first byte holds a KID or counter below 8 in
// place, otherwise a flag and the length of the big-endian value after it.
function encodeHeader(kid, ctr) {
  let first = 0;
  const rest = [];
  if (kid < 8n) {
    first |= Number(kid) << 4;
  } else {
    const n = width(kid);
    first |= 0x80 | ((n - 1) << 4);
    rest.push(...bigEndian(kid, n));
  }
  if (ctr < 8n) {
    first |= Number(ctr);
  } else {
    const n = width(ctr);
    first |= 0x08 | (n - 1);
    rest.push(...bigEndian(ctr, n));
  }
  return Uint8Array.from([first, ...rest]);
}

// {kid, ctr, size}, or null when the bytes end inside the header.
function parseHeader(bytes) {
  if (bytes.length === 0) return null;
  const first = bytes[0];
  let at = 1;
  const read = n => {
    if (bytes.length < at + n) return null;
    let v = 0n;
    for (let i = 0; i < n; ++i) v = (v << 8n) | BigInt(bytes[at + i]);
    at += n;
    return v;
  };
  const kid = first & 0x80 ? read(((first >> 4) & 7) + 1) : BigInt((first >> 4) & 7);
  if (kid === null) return null;
  const ctr = first & 0x08 ? read((first & 7) + 1) : BigInt(first & 7);
  if (ctr === null) return null;
  return {kid, ctr, size: at};
}

// HKDF's info for one KID: the label text, the KID and the suite, big-endian.
function labelInfo(label, kid) {
  const text = new TextEncoder().encode(label);
  return Uint8Array.from([...text, ...bigEndian(kid, 8), ...bigEndian(BigInt(SUITE), 2)]);
}

async function hkdf(baseKey, info, size) {
  const ikm = await crypto.subtle.importKey('raw', baseKey, 'HKDF', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits(
      {name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info}, ikm, size * 8);
  return new Uint8Array(bits);
}

// HKDF-Extract with an empty salt, which HMAC pads to a block of zeros.
async function extractSecret(baseKey) {
  const zeros = await crypto.subtle.importKey(
      'raw', new Uint8Array(32), {name: 'HMAC', hash: 'SHA-256'}, false, ['sign']);
  return new Uint8Array(await crypto.subtle.sign('HMAC', zeros, baseKey));
}

// Key and salt of one KID, with the AES-GCM key ready for use.
async function deriveKeyAndSalt(baseKey, kid) {
  const key = await hkdf(baseKey, labelInfo(KEY_LABEL, kid), KEY_SIZE);
  const salt = await hkdf(baseKey, labelInfo(SALT_LABEL, kid), SALT_SIZE);
  const aes = await crypto.subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt', 'decrypt']);
  return {key, salt, aes};
}

function nonce(salt, ctr) {
  const out = Uint8Array.from(salt);
  const c = bigEndian(ctr, 8);
  for (let i = 0; i < 8; ++i) out[4 + i] ^= c[i];
  return out;
}

// header || ciphertext || tag
async function seal(material, kid, ctr, metadata, payload) {
  const header = encodeHeader(kid, ctr);
  const sealed = await crypto.subtle.encrypt(
      {name: 'AES-GCM', iv: nonce(material.salt, ctr), additionalData: concat(header, metadata),
       tagLength: 128},
      material.aes, payload);
  return concat(header, new Uint8Array(sealed));
}

// The plaintext; throws when the frame does not authenticate.
async function open(material, header, frame, metadata) {
  const plain = await crypto.subtle.decrypt(
      {name: 'AES-GCM', iv: nonce(material.salt, header.ctr),
       additionalData: concat(frame.subarray(0, header.size), metadata), tagLength: 128},
      material.aes, frame.subarray(header.size));
  return new Uint8Array(plain);
}

// Checks the code above against the published vectors of this suite, given
// as the file's text; answers what was checked and every mismatch.
async function checkVectors(text) {
  // KIDs and counters up to 2^64 - 1 lose digits as JSON numbers: read them
  // as strings.
  const vectors = JSON.parse(text.replace(/"(kid|ctr)":\s*(\d+)/g, '"$1":"$2"'));
  const mismatches = [];
  const checked = {header: 0, sframe: 0};
  const expect = (what, got, want) => {
    if (got !== want) mismatches.push(`${what}: got ${got}, want ${want}`);
  };
  for (const v of vectors.header || []) {
    const kid = BigInt(v.kid);
    const ctr = BigInt(v.ctr);
    expect(`header ${v.kid}/${v.ctr}`, hex(encodeHeader(kid, ctr)), v.encoded);
    const parsed = parseHeader(unhex(v.encoded));
    const back = parsed ? `${parsed.kid}/${parsed.ctr}/${parsed.size}` : 'none';
    expect(`parsed ${v.encoded}`, back, `${kid}/${ctr}/${v.encoded.length / 2}`);
    ++checked.header;
  }
  for (const v of (vectors.sframe || []).filter(v => v.cipher_suite === SUITE)) {
    const kid = BigInt(v.kid);
    const ctr = BigInt(v.ctr);
    const base = unhex(v.base_key);
    const at = `suite ${v.cipher_suite} kid ${v.kid}`;
    expect(`${at} key label`, hex(labelInfo(KEY_LABEL, kid)), v.sframe_key_label);
    expect(`${at} salt label`, hex(labelInfo(SALT_LABEL, kid)), v.sframe_salt_label);
    expect(`${at} secret`, hex(await extractSecret(base)), v.sframe_secret);
    const material = await deriveKeyAndSalt(base, kid);
    expect(`${at} key`, hex(material.key), v.sframe_key);
    expect(`${at} salt`, hex(material.salt), v.sframe_salt);
    expect(`${at} nonce`, hex(nonce(material.salt, ctr)), v.nonce);
    const metadata = unhex(v.metadata);
    expect(`${at} aad`, hex(concat(encodeHeader(kid, ctr), metadata)), v.aad);
    const sealed = await seal(material, kid, ctr, metadata, unhex(v.pt));
    expect(`${at} ciphertext`, hex(sealed), v.ct);
    const frame = unhex(v.ct);
    let opened = 'refused';
    try {
      opened = hex(await open(material, parseHeader(frame), frame, metadata));
    } catch (e) {
    }
    expect(`${at} opened`, opened, v.pt);
    ++checked.sframe;
  }
  return {checked, mismatches};
}

// The peer's one call key, with what it sealed and opened.
const state = {
  // {base, epoch, ownIndex, label}; the label names the key, as in the call
  // engine, and enters no derivation.
  key: null,
  tag: 0n,    // 40 random bits above the stream kind
  send: new Map(),     // KID -> {material: Promise, counter}
  receive: new Map(),  // KID -> Promise of material
  counts: {sealed: {audio: 0, video: 0}, opened: {audio: 0, video: 0}, failed: {}},
  firstFailure: '',
  peerKids: new Set(),  // "slot/index/kind" of opened frames
  ownKids: new Set(),
};

function fail(reason) {
  state.counts.failed[reason] = (state.counts.failed[reason] || 0) + 1;
  if (!state.firstFailure) state.firstFailure = reason;
}

const describeKid = kid => `${kid & 0xfn}/${(kid >> 4n) & 0xffffn}/${(kid >> 20n) & 0xfn}`;

async function protectFrame(kind, frame) {
  const payload = new Uint8Array(frame.data);
  if (payload.length === 0) return frame;
  const k = state.key;
  const kid = (state.tag << 24n) | (BigInt(KINDS[kind]) << 20n) | (BigInt(k.ownIndex) << 4n) |
      (k.epoch & 0xfn);
  let entry = state.send.get(kid);
  if (!entry) {
    entry = {material: deriveKeyAndSalt(k.base, kid), counter: 0n};
    state.send.set(kid, entry);
    state.ownKids.add(describeKid(kid));
  }
  if (entry.counter === COUNTER_LIMIT) throw new Error('counter exhausted');
  const ctr = entry.counter++;
  frame.data = (await seal(await entry.material, kid, ctr, new Uint8Array(0), payload)).buffer;
  ++state.counts.sealed[kind];
  return frame;
}

// The opened frame, or null when it is refused.
async function unprotectFrame(kind, frame) {
  const bytes = new Uint8Array(frame.data);
  if (bytes.length === 0) return frame;
  const header = parseHeader(bytes);
  const k = state.key;
  let refused = '';
  if (!header) {
    refused = 'malformed';
  } else if ((header.kid & 0xfn) !== (k.epoch & 0xfn)) {
    refused = 'unknown epoch';
  } else if (((header.kid >> 4n) & 0xffffn) === BigInt(k.ownIndex)) {
    refused = 'own index';
  }
  if (refused) {
    fail(refused);
    return null;
  }
  let material = state.receive.get(header.kid);
  if (!material) {
    material = deriveKeyAndSalt(k.base, header.kid);
    state.receive.set(header.kid, material);
  }
  try {
    frame.data = (await open(await material, header, bytes, new Uint8Array(0))).buffer;
  } catch (e) {
    fail('authentication');
    return null;
  }
  state.peerKids.add(describeKid(header.kid));
  ++state.counts.opened[kind];
  return frame;
}

self.onrtctransform = event => {
  const {side, kind} = event.transformer.options;
  const step = side === 'send' ? protectFrame : unprotectFrame;
  event.transformer.readable
      .pipeThrough(new TransformStream({
        async transform(frame, out) {
          if (!state.key) return fail('no key');
          try {
            const done = await step(kind, frame);
            if (done) out.enqueue(done);
          } catch (e) {
            fail(String(e));
          }
        },
      }))
      .pipeTo(event.transformer.writable);
};

self.onmessage = async event => {
  const m = event.data;
  if (m.type === 'check') {
    postMessage({type: 'checked', result: await checkVectors(m.text)});
  } else if (m.type === 'key') {
    const random = crypto.getRandomValues(new Uint8Array(5));
    state.tag = random.reduce((v, b) => (v << 8n) | BigInt(b), 0n);
    state.key = {base: unhex(m.base_key), epoch: BigInt(m.epoch), ownIndex: m.own_index,
                 label: m.label};
    postMessage({type: 'keyed'});
  } else if (m.type === 'counts') {
    postMessage({type: 'counts', counts: state.counts, firstFailure: state.firstFailure,
                 peerKids: [...state.peerKids], ownKids: [...state.ownKids],
                 label: state.key ? state.key.label : ''});
  }
};
