// The page's renderer: mirrors the server's widget tree and sends the user's events.
// Outside text reaches the page only through textContent and attribute values.
(function () {
  'use strict';
  var token = document.querySelector('meta[name="wt-token"]').getAttribute('content');
  var base = document.querySelector('meta[name="wt-base"]').getAttribute('content');
  var els = {};          // widget id -> element
  var dirty = {};        // ids of fields changed by the user since the last event
  var ws = null, retry = 0, gone = false, connectedOnce = false;
  var styleEl = null;

  var Wt = window.Wt = {
    el: function (id) { return els[id] || null; },
    state: 'connecting'
  };

  function send(obj) {
    obj.tok = token;
    if (ws && ws.readyState === 1) ws.send(JSON.stringify(obj));
  }

  function fieldValue(id) {
    var e = els[id];
    if (!e) return undefined;
    var k = e.getAttribute('data-kind');
    if (k === 'lineedit' || k === 'textarea') return e.value;
    if (k === 'checkbox') return e.querySelector('input').checked;
    if (k === 'combobox') return e.selectedIndex;
    return undefined;
  }

  function event(id, s, v) {
    var msg = { t: 'ev', id: id, s: s };
    if (v !== undefined) msg.v = v;
    var f = {}, any = false;
    for (var d in dirty) {
      var val = fieldValue(d);
      if (val !== undefined) { f[d] = val; any = true; }
    }
    dirty = {};
    if (any) msg.f = f;
    send(msg);
  }
  Wt.emit = event;

  function mouse(e) {
    return { x: Math.round(e.pageX), y: Math.round(e.pageY), b: e.button };
  }

  function setText(e, t) { e.textContent = t == null ? '' : String(t); }

  function buildXhtml(parent, nodes) {
    for (var i = 0; i < nodes.length; ++i) {
      var n = nodes[i];
      if (typeof n === 'string') { parent.appendChild(document.createTextNode(n)); continue; }
      var c = document.createElement(n.tag);
      for (var a in n.a) c.setAttribute(a, n.a[a]);
      if (n.c) buildXhtml(c, n.c);
      parent.appendChild(c);
    }
  }

  function tagOf(k) {
    switch (k) {
      case 'text': return 'span';
      case 'button': return 'button';
      case 'image': return 'img';
      case 'anchor': return 'a';
      case 'lineedit': return 'input';
      case 'textarea': return 'textarea';
      case 'combobox': return 'select';
      case 'fileupload': return 'input';
      case 'checkbox': return 'label';
      case 'menuitem': return 'li';
      case 'menu': return 'ul';
      default: return 'div';
    }
  }

  function childHost(e) { return e._host || e; }

  function create(n) {
    var e = document.createElement(tagOf(n.k));
    e.id = n.id;
    e.setAttribute('data-kind', n.k);
    els[n.id] = e;
    if (n.k === 'dialog' || n.k === 'messagebox') {
      e.className = 'Wt-dialog';
      var veil = document.createElement('div');
      veil.className = 'Wt-veil';
      var win = document.createElement('div');
      win.className = 'Wt-window';
      win.setAttribute('role', 'dialog');
      var title = document.createElement('div');
      title.className = 'Wt-title';
      var caption = document.createElement('span');
      caption.className = 'Wt-caption';
      title.appendChild(caption);
      var close = document.createElement('span');
      close.className = 'Wt-close';
      close.textContent = '\u00d7';
      close.addEventListener('click', function () { event(n.id, 'close'); });
      title.appendChild(close);
      win.appendChild(title);
      if (n.k === 'messagebox') {
        var body = document.createElement('div');
        body.className = 'Wt-msg';
        var icon = document.createElement('span');
        icon.className = 'Wt-icon';
        var txt = document.createElement('span');
        txt.className = 'Wt-msg-text';
        body.appendChild(icon);
        body.appendChild(txt);
        win.appendChild(body);
        e._icon = icon; e._text = txt;
      }
      var host = document.createElement('div');
      host.className = 'Wt-dialog-parts';
      win.appendChild(host);
      e.appendChild(veil);
      e.appendChild(win);
      e._host = host; e._caption = caption; e._close = close; e._veil = veil;
      e.addEventListener('keydown', function (ev) {
        if (ev.key === 'Enter' && ev.target.tagName !== 'TEXTAREA' && ev.target.tagName !== 'BUTTON') {
          ev.preventDefault(); event(n.id, 'enter');
        } else if (ev.key === 'Escape') {
          ev.preventDefault(); event(n.id, 'escape');
        }
      });
    } else if (n.k === 'checkbox') {
      var box = document.createElement('input');
      box.type = 'checkbox';
      var lab = document.createElement('span');
      e.appendChild(box); e.appendChild(lab);
      e._label = lab; e._box = box;
      box.addEventListener('change', function () { dirty[n.id] = 1; event(n.id, 'change'); });
    } else if (n.k === 'lineedit' || n.k === 'textarea') {
      e.addEventListener('input', function () { dirty[n.id] = 1; });
      e.addEventListener('change', function () { dirty[n.id] = 1; if (e._onchange) event(n.id, 'change'); });
      e.addEventListener('keydown', function (ev) {
        if (ev.key === 'Enter' && n.k === 'lineedit') { dirty[n.id] = 1; event(n.id, 'enter'); }
        else if (ev.key === 'Escape') event(n.id, 'escape');
      });
    } else if (n.k === 'combobox') {
      e.addEventListener('change', function () { dirty[n.id] = 1; event(n.id, 'change'); });
    } else if (n.k === 'fileupload') {
      e.type = 'file';
      e.addEventListener('change', function () {
        if (e._onchange && e.files.length) event(n.id, 'change', e.files[0].name);
      });
    } else if (n.k === 'menuitem') {
      e.addEventListener('click', function (ev) {
        ev.stopPropagation();
        if (!e.classList.contains('Wt-separator') && !e.classList.contains('Wt-disabled')) event(n.id, 'select');
      });
    } else if (n.k === 'page') {
      e.className = 'Wt-page';
    }
    if (n.k === 'text') { var sp = document.createElement('span'); e.appendChild(sp); e._content = sp; }
    if (n.k !== 'menuitem') {
      e.addEventListener('click', function (ev) {
        if (n.k === 'anchor' && e._ip) ev.preventDefault();
        if (!e._onclick || (n.k === 'anchor' && !e._ip)) return;
        ev.stopPropagation();
        event(n.id, 'click', mouse(ev));
      });
    }
    e.addEventListener('dblclick', function (ev) {
      if (!e._ondbl) return;
      ev.stopPropagation();
      event(n.id, 'dblclick', mouse(ev));
    });
    e.addEventListener('contextmenu', function (ev) {
      if (!e._onctx) return;
      ev.preventDefault(); ev.stopPropagation();
      event(n.id, 'ctx', mouse(ev));
    });
    apply(e, n);
    var ch = n.ch || [];
    for (var i = 0; i < ch.length; ++i) childHost(e).appendChild(create(ch[i]));
    if (e._lay) layout(e);
    return e;
  }

  function apply(e, p) {
    var k = p.k;
    var cls = p.cls || '';
    if (k === 'dialog' || k === 'messagebox') cls = 'Wt-dialog ' + (p.modal ? 'Wt-modal ' : '') + cls;
    if (k === 'page') cls = 'Wt-page ' + cls;
    if (k === 'overlay') cls = 'Wt-overlay ' + cls;
    if (k === 'menu') cls = 'Wt-menu ' + cls;
    if (p.dis) cls += ' Wt-disabled';
    if (p.inv) cls += ' Wt-invalid';
    if (p.row) cls += ' Wt-row';
    e.className = cls.trim();
    e.hidden = !!p.hid;
    if (p.tip) e.title = p.tip; else e.removeAttribute('title');
    e.style.width = p.w || '';
    e.style.height = p.h || '';
    e.style.margin = p.m || '';
    e._onclick = !!p.onclick; e._ondbl = !!p.ondbl; e._onctx = !!p.onctx; e._onchange = !!p.onchange;
    if (k === 'container') { e._lay = p.lay || null; e.style.overflow = p.ovf || ''; layout(e); }
    switch (k) {
      case 'text':
        e._content.textContent = '';
        if (p.x) buildXhtml(e._content, p.x); else setText(e._content, p.t);
        break;
      case 'button':
        e.textContent = '';
        if (p.icon) { var im = document.createElement('img'); im.src = p.icon; e.appendChild(im); }
        e.appendChild(document.createTextNode(p.t || ''));
        e.disabled = !!p.dis;
        break;
      case 'image':
        e.src = p.src; e.alt = p.alt || '';
        break;
      case 'anchor':
        setText(e, p.t); e.href = p.href || '#'; e._ip = p.ip || null;
        if (p.blank) e.target = '_blank'; else e.removeAttribute('target');
        break;
      case 'lineedit':
      case 'textarea':
        if (k === 'lineedit') e.type = p.pw ? 'password' : 'text';
        if (e.value !== p.v) e.value = p.v;
        e.readOnly = !!p.ro; e.disabled = !!p.dis;
        if (p.max) e.maxLength = p.max; else e.removeAttribute('maxlength');
        if (p.ph) e.placeholder = p.ph; else e.removeAttribute('placeholder');
        if (k === 'textarea') e.rows = p.rows || 4;
        break;
      case 'checkbox':
        e._box.checked = !!p.v; e._box.disabled = !!p.dis || !!p.ro;
        setText(e._label, p.t);
        break;
      case 'combobox':
        e.textContent = '';
        (p.items || []).forEach(function (t) {
          var o = document.createElement('option'); o.textContent = t; e.appendChild(o);
        });
        e.selectedIndex = p.v; e.disabled = !!p.dis || !!p.ro;
        break;
      case 'dialog':
      case 'messagebox':
        setText(e._caption, p.title);
        e._close.hidden = !p.closable;
        e._veil.hidden = !p.modal;
        if (k === 'messagebox') {
          setText(e._text, p.text);
          e._icon.className = 'Wt-icon' + (p.icon ? ' Wt-icon-' + p.icon : '');
        }
        if (!p.hid) setTimeout(function () {
          var f = e.querySelector('input:not([disabled]),select:not([disabled]),textarea:not([disabled]),button:not([disabled])');
          if (f && !e.contains(document.activeElement)) f.focus();
        }, 0);
        break;
      case 'menu':
        e.style.left = p.x + 'px'; e.style.top = p.y + 'px';
        break;
      case 'fileupload':
        e.disabled = !!p.dis;
        if (p.up && p.up !== e._up) { e._up = p.up; sendFile(e, p.up); }
        break;
      case 'menuitem':
        e.textContent = '';
        if (p.icon) { var mi = document.createElement('img'); mi.src = p.icon; e.appendChild(mi); }
        if (p.chk !== undefined) {
          var mark = document.createElement('span'); mark.className = 'Wt-check';
          mark.textContent = p.chk ? '\u2713' : ''; e.appendChild(mark);
          e.setAttribute('aria-checked', p.chk ? 'true' : 'false');
        }
        e.appendChild(document.createTextNode(p.t || ''));
        break;
    }
  }

  // An upload the server asked for: the chosen file as multipart/form-data, with the
  // page's token. The result arrives over the WebSocket.
  function sendFile(e, url) {
    var form = new FormData();
    if (e.files && e.files.length) form.append('data', e.files[0], e.files[0].name);
    fetch(url, { method: 'POST', body: form, credentials: 'same-origin',
                 headers: { 'X-Wt-Token': token } }).catch(function () {});
  }

  // Layouts: boxes as flex, grids as CSS grid; stretch 0 takes its own size.
  function layout(e) {
    var l = e._lay;
    var kids = Array.prototype.slice.call(e.children);
    if (!l) { if (e._hadLay) { e.style.display = ''; e._hadLay = false; kids.forEach(function (c) { c.style.cssText = c.style.cssText; }); } return; }
    e._hadLay = true;
    var pad = l.pad || [0, 0, 0, 0];
    e.style.padding = pad[1] + 'px ' + pad[2] + 'px ' + pad[3] + 'px ' + pad[0] + 'px';
    e.style.boxSizing = 'border-box';
    var byId = {};
    kids.forEach(function (c) { byId[c.id] = c; });
    if (l.type === 'grid') {
      e.style.display = 'grid';
      var tr = function (n, st) {
        var out = [];
        for (var i = 0; i < n; ++i) out.push(st && st[i] > 0 ? st[i] + 'fr' : 'auto');
        return out.join(' ');
      };
      e.style.gridTemplateRows = tr(l.rows, l.rowStretch);
      e.style.gridTemplateColumns = tr(l.cols, l.colStretch);
      e.style.gap = l.gap[0] + 'px ' + l.gap[1] + 'px';
      (l.cells || []).forEach(function (c) {
        var x = byId[c.id];
        if (!x) return;
        x.style.gridRow = (c.r + 1) + ' / span ' + c.rs;
        x.style.gridColumn = (c.c + 1) + ' / span ' + c.cs;
        x.style.minWidth = '0'; x.style.minHeight = '0';
        var rr = l.rowResizable && l.rowResizable[c.r], cr = l.colResizable && l.colResizable[c.c];
        if (rr || cr) { x.style.resize = rr && cr ? 'both' : (cr ? 'horizontal' : 'vertical'); x.style.overflow = 'auto'; }
      });
    } else {
      e.style.display = 'flex';
      e.style.flexDirection = l.type === 'hbox' ? 'row' : 'column';
      e.style.gap = l.gap + 'px';
      (l.items || []).forEach(function (it) {
        var x = byId[it.id];
        if (!x) return;
        x.style.flex = it.s > 0 ? it.s + ' 1 0' : '0 0 auto';
        x.style.minWidth = '0'; x.style.minHeight = '0';
        if (it.r) { x.style.resize = l.type === 'hbox' ? 'horizontal' : 'vertical'; x.style.overflow = 'auto'; }
      });
    }
  }

  function collect() {
    for (var id in els) if (!els[id].isConnected) delete els[id];
  }

  function setPath(path, push) {
    var url = base.replace(/\/$/, '') + (path === '/' ? '' : path);
    if (url === '') url = '/';
    if (location.pathname !== url) {
      if (push) history.pushState({ wt: path }, '', url); else history.replaceState({ wt: path }, '', url);
    }
  }

  function addCss(list) {
    (list || []).forEach(function (u) {
      var l = document.createElement('link'); l.rel = 'stylesheet'; l.href = u; document.head.appendChild(l);
    });
  }
  function addRules(rules) {
    if (!rules || !rules.length) return;
    if (!styleEl) { styleEl = document.createElement('style'); document.head.appendChild(styleEl); }
    rules.forEach(function (r) { styleEl.appendChild(document.createTextNode(r[0] + '{' + r[1] + '}\n')); });
  }
  function runJs(list) {
    (list || []).forEach(function (code) {
      try { (new Function(code))(); } catch (err) { if (window.console) console.error(err); }
    });
  }

  function snapshot(m) {
    var host = document.getElementById('wt');
    host.textContent = '';
    els = {};
    document.title = m.title || '';
    if (m.base) base = m.base;
    addCss(m.css);
    if (styleEl) { styleEl.remove(); styleEl = null; }
    addRules(m.rules);
    document.body.className = m.body || '';
    host.appendChild(create(m.root));
    setPath(m.path, false);
    runJs(m.js);
  }

  function update(m) {
    (m.ops || []).forEach(function (op) {
      var e = els[op.id];
      if (!e) return;
      if (op.op === 'set') {
        apply(e, op.p);
      } else if (op.op === 'kids') {
        var host = childHost(e);
        var want = [];
        op.ch.forEach(function (c) {
          var x = typeof c === 'string' ? els[c] : create(c);
          if (x) want.push(x);
        });
        var keep = new Set(want);
        Array.prototype.slice.call(host.children).forEach(function (c) {
          if (!keep.has(c)) host.removeChild(c);
        });
        want.forEach(function (x, i) {
          if (host.children[i] !== x) host.insertBefore(x, host.children[i] || null);
        });
        if (e._lay) layout(e);
      }
    });
    collect();
    if (m.title !== undefined) document.title = m.title;
    addCss(m.css);
    addRules(m.rules);
    if (m.body !== undefined) document.body.className = m.body;
    if (m.path !== undefined) setPath(m.path, true);
    runJs(m.js);
    if (m.redirect) location.href = m.redirect;
    if (m.quit) { gone = true; Wt.state = 'quit'; }
  }

  window.addEventListener('popstate', function () {
    var p = location.pathname;
    var b = base.replace(/\/$/, '');
    var ip = p.indexOf(b) === 0 ? p.substring(b.length) : '/';
    event('', 'path', ip || '/');
  });

  document.addEventListener('click', function (ev) {
    // A click outside an open menu dismisses it.
    var menus = document.querySelectorAll('.Wt-menu:not([hidden])');
    menus.forEach(function (mn) { if (!mn.contains(ev.target)) event(mn.id, 'dismiss'); });
  }, true);

  function connect() {
    Wt.state = 'connecting';
    ws = new WebSocket('wss://' + location.host + '/_wt/ws');
    ws.onopen = function () { retry = 0; send({ t: 'hello' }); };
    ws.onmessage = function (ev) {
      var m;
      try { m = JSON.parse(ev.data); } catch (err) { return; }
      if (m.t === 'snap') { connectedOnce = true; snapshot(m); Wt.state = 'live'; }
      else if (m.t === 'upd') update(m);
      else if (m.t === 'gone') {
        gone = true; Wt.state = 'gone';
        // The session is gone: a fresh page makes a new one.
        setTimeout(function () { location.reload(); }, connectedOnce ? 300 : 3000);
      }
      Wt.seq = (Wt.seq || 0) + 1;
    };
    ws.onclose = function () {
      ws = null;
      if (gone) return;
      Wt.state = 'reconnecting';
      var delay = Math.min(10000, 500 * Math.pow(2, retry++));
      setTimeout(connect, delay);
    };
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', connect);
  else connect();
})();
