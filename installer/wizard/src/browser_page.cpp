// The page the browser loads: it draws the wizard's tree from the snapshots the wizard
// serves and sends the user's events back. Texts go in as text, never as markup.
#include "instwizard/browser_front.h"

namespace setup {

const char* BrowserShellPage() {
  return R"PAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Setup</title>
<style>
body { font-family: sans-serif; margin: 0; }
#wizard { width: 640px; min-height: 480px; margin: 16px auto; border: 1px solid #999; padding: 12px; box-sizing: border-box; }
.disabled, [disabled] { opacity: 0.5; }
#box { position: fixed; inset: 0; background: rgba(0,0,0,0.3); display: flex; align-items: center; justify-content: center; }
#box[hidden] { display: none; }
#box > div { background: #fff; padding: 16px; min-width: 320px; border: 1px solid #666; }
#box-text { white-space: pre-wrap; margin: 12px 0; }
</style></head>
<body><div id="wizard"></div>
<div id="box" hidden><div role="dialog"><b id="box-caption"></b><div id="box-text"></div><div id="box-buttons"></div></div></div>
<script>
'use strict';
const KIND = { button: 1, check: 2, radio: 3, edit: 4, password: 5, selector: 6, link: 7 };
let last = '';
let pending = false;

async function send(path, data) {
  pending = true;
  try {
    await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(data) });
  } catch (e) {}
  pending = false;
  last = '';
  poll(false);
}

function build(n) {
  if (n.x !== undefined) return document.createTextNode(n.x);
  const el = document.createElement(n.t);
  for (const [k, v] of Object.entries(n.a)) el.setAttribute(k, v);
  el.dataset.uid = n.u;
  if (n.h) el.hidden = true;
  if (n.d) { el.classList.add('disabled'); if ('disabled' in el) el.disabled = true; }
  if (n.w === KIND.check || n.w === KIND.radio) {
    if (n.t === 'input') {
      el.checked = !!n.c;
      el.addEventListener('change', () => send('/event', { u: n.u, e: 'check', v: el.checked ? 'yes' : 'no' }));
    } else {
      el.setAttribute('aria-pressed', n.c ? 'true' : 'false');
      el.addEventListener('click', (ev) => { ev.preventDefault(); send('/event', { u: n.u, e: 'check', v: n.c ? 'no' : 'yes' }); });
    }
  } else if (n.w === KIND.button || n.w === KIND.link || n.w === KIND.selector) {
    if (n.t === 'a') el.setAttribute('href', '#');
    el.addEventListener('click', (ev) => { ev.preventDefault(); ev.stopPropagation(); send('/event', { u: n.u, e: 'click' }); });
  } else if (n.w === KIND.edit || n.w === KIND.password) {
    if (n.v !== undefined) el.value = n.v;
    el.addEventListener('change', () => send('/event', { u: n.u, e: 'value', v: el.value }));
  }
  for (const k of n.k || []) el.appendChild(build(k));
  return el;
}

const BUTTONS = { 0: [[1, 'OK']], 1: [[1, 'OK'], [2, 'Cancel']], 3: [[6, 'Yes'], [7, 'No'], [2, 'Cancel']],
                  4: [[6, 'Yes'], [7, 'No']], 5: [[4, 'Retry'], [2, 'Cancel']] };

function draw(s) {
  const w = document.getElementById('wizard');
  if (s.tree) {
    w.replaceChildren(build(s.tree));
    w.hidden = !!s.hidden;
  } else if (s.hidden) {
    w.replaceChildren();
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
      btn.addEventListener('click', () => send('/answer', { id: s.box.id, answer }));
      b.appendChild(btn);
    }
    box.hidden = false;
  } else {
    box.hidden = true;
  }
}

async function poll(again) {
  try {
    if (!pending) {
      const r = await fetch('/state', { cache: 'no-store' });
      if (r.ok) {
        const t = await r.text();
        if (t !== last) { last = t; draw(JSON.parse(t)); }
      }
    }
  } catch (e) {}
  if (again) setTimeout(() => poll(true), 200);
}
poll(true);
</script></body></html>
)PAGE";
}

}  // namespace setup
