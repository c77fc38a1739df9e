// The pages a person opens in a browser from a link: a share link
// (/s/ID#KEY) and a team invitation (/i/ID#SECRET). Both keep the link's
// fragment in the page: a browser never sends a fragment, and the scripts
// send no part of it either. The share page derives the link's access
// secret and manifest key from the fragment (and the password) with
// WebCrypto, asks the service for the sealed manifest and the sealed chunks
// of the files and opens them in the browser, exactly as TarnuCrypto seals
// them; the service sees the access secret only, never the key.
//
// The pages load nothing from elsewhere and run no inline script: the
// content security policy allows this origin's scripts and requests only.
#include "ServiceServer/Server/ServiceServer.h"

namespace tarnu {

namespace {

// Both pages link this one sheet. The [hidden] rule needs its !important: the form rule further
// down sets display: flex, which would otherwise beat the browser's own rule for the hidden
// attribute and show the password form on links that have no password. The scripts set no styles
// themselves but switch class names, so "message refused" and the files, name and size classes
// must keep matching what the scripts assign. The policy page() sends has no 'unsafe-inline', so a
// style attribute in the markup would be ignored and styling has to go here.
constexpr std::string_view styleSheet = R"css(
:root { color-scheme: light dark; font-family: system-ui, sans-serif; }
[hidden] { display: none !important; }
body { margin: 0; padding: 3em 1em; display: flex; justify-content: center; }
main { max-width: 36em; width: 100%; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
p.note { color: GrayText; margin-top: 0; }
.message { padding: .8em 1em; border-radius: .5em; background: rgba(128,128,128,.12); }
.message.refused { background: rgba(220,40,40,.12); }
ul.files { list-style: none; padding: 0; }
ul.files li { display: flex; align-items: center; gap: .8em; padding: .5em 0; border-bottom: 1px solid rgba(128,128,128,.25); }
ul.files .name { flex: 1; overflow-wrap: anywhere; }
ul.files .size { color: GrayText; font-variant-numeric: tabular-nums; }
button, a.button { font: inherit; padding: .35em .9em; border-radius: .4em; border: 1px solid rgba(128,128,128,.5);
  background: rgba(128,128,128,.08); color: inherit; text-decoration: none; cursor: pointer; }
button:disabled { opacity: .5; cursor: default; }
form { display: flex; gap: .6em; margin: 1em 0; }
input[type=password] { flex: 1; font: inherit; padding: .35em .5em; }
code { overflow-wrap: anywhere; }
)css";

// A fixed shell, the same for every link: it holds no id and no file names, and the script fills
// it in from the address and the service's answers. The script finds title, message, unlock,
// password, unlockButton and files by their ids, so renaming one here breaks it there. defer makes
// the script run after the markup is parsed; without it those lookups would return null. The
// password form starts hidden and is shown only when the link's info says a password is set. The
// text "Opening the link…" stays until the script's first say().
constexpr std::string_view sharePage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Tarnu shared link</title>
<link rel="stylesheet" href="/web/page.css">
<script src="/web/share.js" defer></script>
</head>
<body>
<main>
<h1 id="title">Shared with Tarnu</h1>
<p class="note" id="subtitle">Files are decrypted in this browser. The key in the link never leaves it.</p>
<div class="message" id="message">Opening the link…</div>
<form id="unlock" hidden>
<input type="password" id="password" autocomplete="off" placeholder="Password" aria-label="Password">
<button type="submit" id="unlockButton">Open</button>
</form>
<ul class="files" id="files"></ul>
</main>
</body>
</html>
)html";

// start() wants 32 bytes in the fragment, then reads the link's info. unlock() derives access and
// manifestKey from the same material under different labels, and leaves access for download(),
// which trades it for a ticket before reading. A sealed chunk is 28 bytes longer than its plain
// text: size 10 with chunkSize 4 makes three chunks, sealed at offsets 0, 32 and 64 with lengths
// 32, 32 and 30. Index and last flag are authenticated, so a chunk put in another's place fails to
// open. Size 0 reads no chunk and saves an empty file.
constexpr std::string_view shareScript = R"js('use strict';
(() => {
  const labels = {
    access: 'tarnu-share-access-v1',
    manifest: 'tarnu-share-manifest-v1',
    share: 'tarnu-share-v1',
    chunk: 'tarnu-chunk-v1',
  };
  const overhead = 28;  // 12-byte nonce, 16-byte tag
  const readPiece = 8 * 1024 * 1024;
  const utf8 = new TextEncoder();
  const $ = (id) => document.getElementById(id);
  const id = decodeURIComponent(location.pathname.split('/')[2] || '');
  const fragment = location.hash.slice(1);
  const base = '/v1/public/shares/' + encodeURIComponent(id);
  let access = null;
  let manifestKey = null;

  const texts = {
    share_not_found: 'There is no shared link at this address.',
    share_revoked: 'This link was turned off by the person who shared it.',
    share_expired: 'This link has expired.',
    share_limit_reached: 'This link has reached its download limit.',
    wrong_password: 'That password isn\'t right.',
    wrong_link: 'This link isn\'t complete. Ask for the whole link again.',
    too_many_attempts: 'Too many tries. Wait a minute and try again.',
  };

  function say(text, refused) {
    const box = $('message');
    box.textContent = text;
    box.className = refused ? 'message refused' : 'message';
    box.hidden = false;
  }

  class Refusal extends Error {
    constructor(code, message) { super(texts[code] || message || 'The link could not be opened.'); this.code = code; }
  }

  async function ask(path, options) {
    let response;
    try {
      response = await fetch(base + path, Object.assign({ cache: 'no-store', credentials: 'omit',
                                                          referrerPolicy: 'no-referrer' }, options || {}));
    } catch (error) {
      throw new Refusal('unreachable', 'Tarnu\'s service can\'t be reached. Try again.');
    }
    if (response.ok) return response;
    let body = {};
    try { body = await response.json(); } catch (error) { body = {}; }
    throw new Refusal(body.error, body.message);
  }

  function postJSON(path, body) {
    return ask(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  }

  function fromBase64(text) {
    const standard = text.replace(/-/g, '+').replace(/_/g, '/');
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(standard)) return null;
    const padded = standard + '='.repeat((4 - standard.length % 4) % 4);
    try {
      const raw = atob(padded);
      const bytes = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
      return bytes;
    } catch (error) {
      return null;
    }
  }

  function toBase64URL(bytes) {
    let raw = '';
    for (const byte of bytes) raw += String.fromCharCode(byte);
    return btoa(raw).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function concat(parts) {
    const total = parts.reduce((sum, part) => sum + part.length, 0);
    const out = new Uint8Array(total);
    let at = 0;
    for (const part of parts) { out.set(part, at); at += part.length; }
    return out;
  }

  async function hkdf(ikm, label) {
    const material = await crypto.subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
    const bits = await crypto.subtle.deriveBits(
      { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: utf8.encode(label) }, material, 256);
    return new Uint8Array(bits);
  }

  // The link's input key material: the secret, then with a password its
  // PBKDF2-SHA256 key over the canonically composed password.
  async function keyMaterial(secret, password, salt, iterations) {
    if (!password) return secret;
    const typed = await crypto.subtle.importKey('raw', utf8.encode(password.normalize('NFC')), 'PBKDF2', false,
                                                ['deriveBits']);
    const bits = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, typed, 256);
    return concat([secret, new Uint8Array(bits)]);
  }

  async function open(key, sealed, associated) {
    if (sealed.length < overhead) throw new Error('short');
    const aes = await crypto.subtle.importKey('raw', key, 'AES-GCM', false, ['decrypt']);
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: sealed.subarray(0, 12), additionalData: associated, tagLength: 128 }, aes,
      sealed.subarray(12));
    return new Uint8Array(plain);
  }

  function uuidBytes(text) {
    const hex = text.replace(/-/g, '');
    if (!/^[0-9a-fA-F]{32}$/.test(hex)) throw new Error('content id');
    const bytes = new Uint8Array(16);
    for (let i = 0; i < 16; i++) bytes[i] = parseInt(hex.substr(i * 2, 2), 16);
    return bytes;
  }

  // What each sealed chunk authenticates: the label, the content id, the
  // chunk's index (big-endian, 8 bytes) and whether it is the last.
  function chunkData(contentId, index, last) {
    const position = new Uint8Array(8);
    new DataView(position.buffer).setBigUint64(0, BigInt(index));
    return concat([utf8.encode(labels.chunk), uuidBytes(contentId), position, new Uint8Array([last ? 1 : 0])]);
  }

  function sizeText(bytes) {
    const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
    let value = bytes;
    let unit = 0;
    while (value >= 1000 && unit < units.length - 1) { value /= 1000; unit++; }
    return unit === 0 ? bytes + (bytes === 1 ? ' byte' : ' bytes') : value.toFixed(value < 10 ? 1 : 0) + ' ' + units[unit];
  }

  async function readSealed(file, position, ticket, offset, length) {
    const pieces = [];
    for (let done = 0; done < length;) {
      const take = Math.min(readPiece, length - done);
      const response = await ask('/files/' + position + '?offset=' + (offset + done) + '&length=' + take,
                                 { headers: { 'X-Tarnu-Share-Ticket': ticket } });
      const piece = new Uint8Array(await response.arrayBuffer());
      if (piece.length !== take) throw new Error('short read');
      pieces.push(piece);
      done += take;
    }
    return pieces.length === 1 ? pieces[0] : concat(pieces);
  }

  async function download(file, position, button) {
    button.disabled = true;
    const label = button.textContent;
    try {
      const started = await postJSON('/downloads', { access: toBase64URL(access), file: position });
      const ticket = (await started.json()).ticket;
      const key = fromBase64(file.key);
      const chunkSize = Number(file.chunkSize);
      const size = Number(file.size);
      if (!key || key.length !== 32 || !(chunkSize >= 1) || !(size >= 0)) throw new Error('manifest');
      const count = Math.ceil(size / chunkSize);
      const parts = [];
      for (let index = 0; index < count; index++) {
        const plainLength = index === count - 1 ? size - index * chunkSize : chunkSize;
        const sealed = await readSealed(file, position, ticket, index * (chunkSize + overhead), plainLength + overhead);
        parts.push(await open(key, sealed, chunkData(file.contentId, index, index === count - 1)));
        button.textContent = Math.floor(((index + 1) * 100) / count) + '%';
      }
      const blob = new Blob(parts, { type: file.type || 'application/octet-stream' });
      const link = document.createElement('a');
      link.href = URL.createObjectURL(blob);
      link.download = file.path.split('/').pop();
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      button.textContent = 'Downloaded';
      button.dataset.state = 'done';
    } catch (error) {
      button.textContent = label;
      button.disabled = false;
      button.dataset.state = 'failed';
      say(error instanceof Refusal ? error.message : 'That file could not be decrypted.', true);
    }
  }

  function show(manifest) {
    $('title').textContent = manifest.title || 'Shared with Tarnu';
    const count = manifest.files.length;
    say(count === 1 ? '1 file' : count + ' files', false);
    const list = $('files');
    list.textContent = '';
    manifest.files.forEach((file, position) => {
      const row = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = file.path;
      const size = document.createElement('span');
      size.className = 'size';
      size.textContent = sizeText(Number(file.size));
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Download';
      button.dataset.file = String(position);
      button.addEventListener('click', () => download(file, position, button));
      row.append(name, size, button);
      list.appendChild(row);
    });
  }

  async function unlock(info, secret, password) {
    const salt = info.password ? fromBase64(info.salt || '') : null;
    const ikm = await keyMaterial(secret, info.password ? password : null, salt, Number(info.iterations));
    access = await hkdf(ikm, labels.access);
    manifestKey = await hkdf(ikm, labels.manifest);
    const opened = await postJSON('/open', { access: toBase64URL(access) });
    const sealed = fromBase64((await opened.json()).manifest || '');
    let manifest;
    try {
      manifest = JSON.parse(new TextDecoder().decode(await open(manifestKey, sealed, utf8.encode(labels.share))));
    } catch (error) {
      throw new Refusal(info.password ? 'wrong_password' : 'wrong_link');
    }
    if (!manifest || !Array.isArray(manifest.files)) throw new Refusal('wrong_link');
    $('unlock').hidden = true;
    show(manifest);
  }

  async function start() {
    const secret = fromBase64(fragment);
    if (!id || !secret || secret.length !== 32) { say(texts.wrong_link, true); return; }
    let info;
    try {
      info = await (await ask('')).json();
    } catch (error) {
      say(error.message, true);
      return;
    }
    if (!info.password) {
      try { await unlock(info, secret, null); } catch (error) { say(error.message, true); }
      return;
    }
    say('This link is protected with a password.', false);
    const form = $('unlock');
    form.hidden = false;
    $('password').focus();
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const button = $('unlockButton');
      button.disabled = true;
      say('Opening the link…', false);
      try {
        await unlock(info, secret, $('password').value);
      } catch (error) {
        say(error.message, true);
      }
      button.disabled = false;
    });
  }

  start();
})();
)js";

constexpr std::string_view invitePage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Tarnu invitation</title>
<link rel="stylesheet" href="/web/page.css">
<script src="/web/invite.js" defer></script>
</head>
<body>
<main>
<h1>You're invited to a team on Tarnu</h1>
<p class="note">Open this invitation with Tarnu on your computer. The secret in the link stays in this page.</p>
<p><a class="button" id="open" href="#">Open with Tarnu</a></p>
<div class="message" id="message">If nothing happens, install Tarnu, then copy this link and paste it into
Tarnu:</div>
<p><code id="link"></code></p>
</main>
</body>
</html>
)html";

constexpr std::string_view inviteScript = R"js('use strict';
(() => {
  const id = location.pathname.split('/')[2] || '';
  const fragment = location.hash.slice(1);
  const open = document.getElementById('open');
  const message = document.getElementById('message');
  if (!/^[A-Za-z0-9_-]{22}$/.test(id) || (fragment && !/^[A-Za-z0-9_-]{43}$/.test(fragment))) {
    open.hidden = true;
    message.textContent = 'This invitation link isn\'t complete. Ask for the whole link again.';
    message.className = 'message refused';
    return;
  }
  open.href = 'tarnu://join/' + id + (fragment ? '#' + fragment : '');
  document.getElementById('link').textContent = location.href;
})();
)js";

// Builds the answer for pages, scripts and the style sheet alike, so the headers below go out with
// all of them. A new kind of page that needs looser rules can't get them without loosening them
// for the others as well.
ServiceResponse page(std::string_view body, std::string_view type) {
    ServiceResponse response;
    // The status is 200 whatever id the address holds. A revoked, expired or unknown share is
    // found only when the share script asks the service, and is reported in the page's message
    // box.
    response.status = 200;
    // The view only points at a literal, while the response holds a string of its own, so each
    // request copies the text.
    response.body = std::string(body);
    response.headers.emplace_back("Content-Type", std::string(type));
    // default-src 'none' blocks every kind of load that isn't listed, so a font or a frame would
    // need its own entry here. connect-src 'self' is what lets the share script fetch from
    // /v1/public/shares. base-uri, form-action and frame-ancestors don't fall back to default-src
    // and must be named. form-action 'none' doesn't hinder the password form, because its submit
    // handler calls preventDefault() and sends nothing as a form.
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                                  "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    // The page's address contains the link's id, and this keeps it out of the Referer header of
    // requests the page makes, including those for its script and style sheet.
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    // With nosniff a browser refuses a script or style sheet whose declared type doesn't fit, so a
    // wrong type in the route table stops the page from working rather than being guessed around.
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

// Wraps a fixed text as a route handler. The handler ignores both the server and the call, so it
// touches no database and can't vary its answer by id or caller. Only views are kept, so whatever
// is passed in must outlive the routes: string literals do, a temporary std::string would not.
ServiceHandler serving(std::string_view body, std::string_view type) {
    // The views are captured by value because the handler runs long after serving() has returned;
    // references to its parameters would dangle by then.
    return [body, type](ServiceServer&, ServiceCall&) { return page(body, type); };
}

}  // namespace

// The "{}" segment stands where a link carries its id, which only the page's script reads. The
// three paths under web are written out in the pages' link and script tags too, so a change here
// must be made there as well. The handlers never look at the caller, and the false in each entry
// stands where the vault's routes, whose handlers do read it, pass true.
std::vector<ServiceRoute> webPageRoutes() {
    // The charset matters: the share page and its script both contain a non-ASCII ellipsis. These
    // two views are locals, but they point at literals, so the handlers may keep copies of them
    // after this function returns.
    const std::string_view html = "text/html; charset=utf-8";
    const std::string_view script = "text/javascript; charset=utf-8";
    return {
        {"GET", {"s", "{}"}, false, 0, serving(sharePage, html)},
        {"GET", {"i", "{}"}, false, 0, serving(invitePage, html)},
        {"GET", {"web", "share.js"}, false, 0, serving(shareScript, script)},
        {"GET", {"web", "invite.js"}, false, 0, serving(inviteScript, script)},
        {"GET", {"web", "page.css"}, false, 0, serving(styleSheet, "text/css; charset=utf-8")},
    };
}

}  // namespace tarnu
