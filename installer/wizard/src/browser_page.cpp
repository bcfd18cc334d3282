// The page the browser loads: it draws the wizard's tree from the states the wizard pushes
// over the page's WebSocket and sends the user's events back. Texts go in as text, never as
// markup; only the tags and attributes the wizard sends are made.
#include "instwizard/browser_front.h"

namespace setup {

// Returns one constant page holding no session data; everything shown arrives later as states.
// Each state replaces the whole wizard tree, so whatever the user changed locally is lost unless
// an event reported it, except the text and focus of the active field, which draw() carries over
// by uid. Stylesheets are added once per address and stay. A change event is sent when a field is
// left, not at each key. Messages sent while the socket is not open are dropped, not queued.
const char* BrowserShellPage() {
  return R"PAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Setup</title>
<style>
#shell-frame { width: 640px; min-height: 480px; margin: 16px auto; border: 1px solid #999; box-sizing: border-box; }
[hidden] { display: none !important; }
.shell-disabled { opacity: 0.5; }
#shell-status { text-align: center; color: #666; font: 10pt sans-serif; }
#box { position: fixed; inset: 0; background: rgba(0,0,0,0.3); display: flex; align-items: center; justify-content: center; }
#box > div { background: #fff; padding: 16px; min-width: 320px; max-width: 520px; border: 1px solid #666; font: 10pt sans-serif; }
#box-text { white-space: pre-wrap; margin: 12px 0; }
#print-frame { position: fixed; left: -10000px; top: 0; width: 800px; height: 600px; border: 0; }
</style></head>
<body><div id="shell-frame"><div id="wizard"></div></div><div id="shell-status"></div>
<div id="box" hidden><div role="dialog"><b id="box-caption"></b><div id="box-text"></div><div id="box-buttons"></div></div></div>
<script>
'use strict';
const KIND = { button: 1, check: 2, radio: 3, edit: 4, password: 5, selector: 6, link: 7 };
let ws = null;
let seq = 0;
let delay = 250;
const sheets = new Set();

function send(msg) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return;
  msg.n = ++seq;
  ws.send(JSON.stringify(msg));
}
function event(u, e, v) { const m = { t: 'event', u, e }; if (v !== undefined) m.v = v; send(m); }

function build(n) {
  if (n.x !== undefined) return document.createTextNode(n.x);
  const el = document.createElement(n.t);
  for (const [k, v] of Object.entries(n.a)) el.setAttribute(k, v);
  el.dataset.uid = n.u;
  if (n.h) el.hidden = true;
  if (n.d) { el.classList.add('shell-disabled'); if ('disabled' in el) el.disabled = true; }
  if (n.w === KIND.check || n.w === KIND.radio) {
    if (n.t === 'input') {
      el.checked = !!n.c;
      el.addEventListener('change', () => event(n.u, 'check', el.checked ? 'yes' : 'no'));
    } else {
      el.setAttribute('aria-pressed', n.c ? 'true' : 'false');
      el.addEventListener('click', (ev) => { ev.preventDefault(); event(n.u, 'check', n.c ? 'no' : 'yes'); });
    }
  } else if (n.w === KIND.selector) {
    for (const [value, text] of n.o || []) {
      const o = document.createElement('option');
      o.value = value;
      o.textContent = text;
      if (value === n.v) o.selected = true;
      el.appendChild(o);
    }
    el.addEventListener('change', () => event(n.u, 'choose', el.value));
  } else if (n.w === KIND.button || n.w === KIND.link) {
    if (n.t === 'a') el.setAttribute('href', '#');
    el.addEventListener('click', (ev) => { ev.preventDefault(); ev.stopPropagation(); event(n.u, 'click'); });
  } else if (n.w === KIND.edit || n.w === KIND.password) {
    if (n.v !== undefined) el.value = n.v;
    el.addEventListener('change', () => event(n.u, 'value', el.value));
  }
  for (const k of n.k || []) el.appendChild(build(k));
  return el;
}

const BUTTONS = { 0: [[1, 'OK']], 1: [[1, 'OK'], [2, 'Cancel']], 3: [[6, 'Yes'], [7, 'No'], [2, 'Cancel']],
                  4: [[6, 'Yes'], [7, 'No']], 5: [[4, 'Retry'], [2, 'Cancel']] };

function draw(s) {
  for (const href of s.sheets || []) {
    if (sheets.has(href)) continue;
    sheets.add(href);
    const l = document.createElement('link');
    l.rel = 'stylesheet';
    l.href = href;
    document.head.insertBefore(l, document.head.querySelector('style'));
  }
  const w = document.getElementById('wizard');
  // the field being typed in keeps its text and focus across a redraw
  const active = document.activeElement;
  const keep = active && active.dataset && active.dataset.uid && (active.tagName === 'INPUT' || active.tagName === 'TEXTAREA')
    ? { uid: active.dataset.uid, value: active.value } : null;
  if (s.tree) {
    document.body.id = s.tree.a.id || '';
    document.body.className = s.tree.a.class || '';
    w.replaceChildren(...s.tree.k.map(build));
  } else {
    w.replaceChildren();
  }
  w.hidden = !!s.hidden;
  document.getElementById('shell-status').textContent = s.hidden ? 'Please wait\u2026' : '';
  if (keep) {
    const again = w.querySelector('[data-uid="' + keep.uid + '"]');
    if (again && !again.disabled) { if (again.type !== 'checkbox' && again.type !== 'radio') again.value = keep.value; again.focus(); }
  }
  const box = document.getElementById('box');
  if (s.box) {
    document.getElementById('box-caption').textContent = s.box.caption;
    document.getElementById('box-text').textContent = s.box.text;
    const b = document.getElementById('box-buttons');
    b.replaceChildren();
    for (const [answer, label] of BUTTONS[s.box.flags & 15] || BUTTONS[0]) {
      const btn = document.createElement('button');
      btn.textContent = label;
      btn.dataset.answer = answer;
      btn.addEventListener('click', () => send({ t: 'answer', id: s.box.id, a: answer }));
      b.appendChild(btn);
    }
    box.hidden = false;
  } else {
    box.hidden = true;
  }
}

function openLink(url) {
  let u;
  try { u = new URL(url); } catch (e) { return; }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return;
  window.open(u.href, '_blank', 'noopener,noreferrer');
}

function printDocument(n) {
  let f = document.getElementById('print-frame');
  if (f) f.remove();
  f = document.createElement('iframe');
  f.id = 'print-frame';
  f.addEventListener('load', () => {
    f.contentWindow.focus();
    f.contentWindow.print();
    document.body.dataset.printed = String(n);
  });
  f.src = '/print?n=' + encodeURIComponent(n);
  document.body.appendChild(f);
}

function connect() {
  ws = new WebSocket('ws://' + location.host + '/ws');
  ws.onopen = () => { delay = 250; document.getElementById('shell-status').textContent = ''; };
  ws.onmessage = (ev) => {
    let m;
    try { m = JSON.parse(ev.data); } catch (e) { return; }
    if (m.t === 'state') draw(m);
    else if (m.t === 'open') openLink(m.url);
    else if (m.t === 'print') printDocument(m.n);
    else if (m.t === 'reply' && !m.ok) console.warn('refused: ' + m.error);
  };
  ws.onclose = () => {
    // the wizard keeps running: try again, and draw the state it then sends
    ws = null;
    document.getElementById('shell-status').textContent = 'Not connected to the setup wizard.';
    setTimeout(connect, delay);
    delay = Math.min(delay * 2, 5000);
  };
}
connect();
</script></body></html>
)PAGE";
}

}  // namespace setup
