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
    if (k === 'lineedit' || k === 'textarea' || k === 'spinbox') return e.value;
    if (k === 'checkbox') return e.querySelector('input').checked;
    if (k === 'selectionbox' && e.multiple) {
      var rows = [];
      for (var i = 0; i < e.options.length; i++) if (e.options[i].selected) rows.push(i);
      return rows;
    }
    if (k === 'combobox' || k === 'selectionbox') return e.selectedIndex;
    return undefined;
  }

  function event(id, s, v) {
    var msg = { t: 'ev', id: id, s: s };
    if (v !== undefined) msg.v = v;
    var f = {}, any = false;
    // A script may have set a field's value without an input event: what differs from
    // the last value the server knows goes too.
    for (var id2 in els) {
      var el = els[id2];
      if ('_known' in el && el.value !== el._known) dirty[id2] = 1;
    }
    for (var d in dirty) {
      var val = fieldValue(d);
      if (val !== undefined) { f[d] = val; any = true; if (els[d] && '_known' in els[d]) els[d]._known = els[d].value; }
    }
    dirty = {};
    if (any) msg.f = f;
    send(msg);
  }
  Wt.emit = event;

  function mouse(e) {
    var m = (e.shiftKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);
    return { x: Math.round(e.pageX), y: Math.round(e.pageY), b: e.button, m: m };
  }

  function setText(e, t) { e.textContent = t == null ? '' : String(t); }

  // A relative resource URL ("icons/a.png", "styles.css") names a file of the document
  // root whatever the page's path: below an entry point ("/admin/host/Version") it would
  // otherwise resolve under the entry point and get the bootstrap page.
  function res(u) {
    if (u == null || u === '') return u;
    u = String(u);
    if (/^([a-z][a-z0-9+.-]*:|[\/#?])/i.test(u)) return u;
    return '/' + u.replace(/^(\.\/)+/, '');
  }
  function resCss(t) {
    return String(t).replace(/url\(\s*(['"]?)([^'")]*)\1\s*\)/g, function (m, q, u) {
      return 'url(' + q + res(u.trim()) + q + ')';
    });
  }

  function buildXhtml(parent, nodes) {
    for (var i = 0; i < nodes.length; ++i) {
      var n = nodes[i];
      if (typeof n === 'string') { parent.appendChild(document.createTextNode(n)); continue; }
      var c = document.createElement(n.tag);
      for (var a in n.a) c.setAttribute(a, a === 'src' || a === 'href' ? res(n.a[a]) : n.a[a]);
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
      case 'spinbox': return 'input';
      case 'selectionbox': return 'select';
      case 'groupbox': return 'fieldset';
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
      e._host = host; e._caption = caption; e._close = close; e._veil = veil; e._win = win;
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
    } else if (n.k === 'groupbox') {
      var legend = document.createElement('legend');
      var inner = document.createElement('div');
      e.appendChild(legend); e.appendChild(inner);
      e._legend = legend; e._host = inner;
    } else if (n.k === 'lineedit' || n.k === 'textarea' || n.k === 'spinbox') {
      e.addEventListener('input', function () { dirty[n.id] = 1; });
      e.addEventListener('change', function () { dirty[n.id] = 1; if (e._onchange) event(n.id, 'change'); });
      e.addEventListener('keydown', function (ev) {
        if (ev.key === 'Enter' && n.k !== 'textarea') { dirty[n.id] = 1; event(n.id, 'enter'); }
        else if (ev.key === 'Escape') event(n.id, 'escape');
      });
    } else if (n.k === 'combobox' || n.k === 'selectionbox') {
      e.addEventListener('change', function () {
        // A list that takes no selection shows none and tells the server nothing.
        if (e._nosel) { e.selectedIndex = -1; return; }
        dirty[n.id] = 1; event(n.id, 'change');
      });
      if (n.k === 'combobox') {
        e.addEventListener('keydown', function (ev) {
          if (ev.key === 'Enter') { ev.preventDefault(); dirty[n.id] = 1; event(n.id, 'enter'); }
          else if (ev.key === 'Escape') event(n.id, 'escape');
        });
      }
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
    } else if (n.k === 'itemview') {
      ivCreate(e, n);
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
    if (n.k === 'lineedit' || n.k === 'textarea' || n.k === 'combobox') {
      e.addEventListener('blur', function () { if (e._onblur && e.isConnected) { dirty[n.id] = 1; event(n.id, 'blur'); } });
    }
    e.addEventListener('mousedown', function (ev) {
      if (!e._ondown) return;
      ev.stopPropagation();
      event(n.id, 'mdown', mouse(ev));
    });
    e.addEventListener('mouseup', function (ev) {
      if (!e._onup) return;
      ev.stopPropagation();
      event(n.id, 'mup', mouse(ev));
    });
    e.addEventListener('dblclick', function (ev) {
      if (!e._ondbl) return;
      ev.stopPropagation();
      event(n.id, 'dblclick', mouse(ev));
    });
    e.addEventListener('contextmenu', function (ev) {
      if (e._noctx && !e._onctx) { ev.preventDefault(); return; }
      if (!e._onctx) return;
      ev.preventDefault(); ev.stopPropagation();
      event(n.id, 'ctx', mouse(ev));
    });
    apply(e, n);
    var ch = n.ch || [];
    for (var i = 0; i < ch.length; ++i) childHost(e).appendChild(create(ch[i]));
    if (e._lay) layout(e);
    if (e._iv) { ch.forEach(function (c) { e._iv.kids[c.id] = 1; }); ivArrange(e); }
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
    // A dialog's size is its window's: the dialog itself covers the viewport and centres it.
    var sized = e._win || e;
    sized.style.width = p.w || '';
    sized.style.height = p.h || '';
    e.style.margin = p.m || '';
    e._onclick = !!p.onclick; e._ondbl = !!p.ondbl; e._onctx = !!p.onctx; e._onchange = !!p.onchange;
    e._onblur = !!p.onblur; e._ondown = !!p.ondown; e._onup = !!p.onup; e._noctx = !!p.noctx;
    if (p.attr) for (var an in p.attr) e.setAttribute(an, p.attr[an]);
    if (k === 'itemview') { e.className = ('Wt-iv ' + e.className).trim(); e._p = p; ivArrange(e); }
    if (k === 'container' || k === 'groupbox') { e._lay = p.lay || null; e.style.overflow = p.ovf || ''; layout(e); }
    if (k === 'groupbox') setText(e._legend, p.title);
    switch (k) {
      case 'text':
        e._content.textContent = '';
        if (p.x) buildXhtml(e._content, p.x); else setText(e._content, p.t);
        break;
      case 'button':
        e.textContent = '';
        if (p.icon) { var im = document.createElement('img'); im.src = res(p.icon); e.appendChild(im); }
        e.appendChild(document.createTextNode(p.t || ''));
        e.disabled = !!p.dis;
        break;
      case 'image':
        e.src = res(p.src); e.alt = p.alt || '';
        break;
      case 'anchor':
        setText(e, p.t); e.href = p.href ? res(p.href) : '#'; e._ip = p.ip || null;
        if (p.blank) e.target = '_blank'; else e.removeAttribute('target');
        break;
      case 'lineedit':
      case 'textarea':
      case 'spinbox':
        if (k === 'lineedit') e.type = p.pw ? 'password' : 'text';
        if (k === 'spinbox') { e.type = 'number'; e.min = p.min; e.max = p.maxv; }
        if (e.value !== p.v) e.value = p.v;
        e._known = e.value;
        e.readOnly = !!p.ro; e.disabled = !!p.dis;
        if (p.max) e.maxLength = p.max; else e.removeAttribute('maxlength');
        if (p.ph) e.placeholder = p.ph; else e.removeAttribute('placeholder');
        if (k === 'textarea') e.rows = p.rows || 4;
        break;
      case 'checkbox':
        // A radio button is a check box of a named group: the browser unchecks the others.
        if (p.radio) { e._box.type = 'radio'; e._box.name = p.radio; }
        e._box.checked = !!p.v; e._box.disabled = !!p.dis || !!p.ro;
        setText(e._label, p.t);
        break;
      case 'selectionbox':
        e.size = p.rows || 10;
        e.multiple = !!p.multi; e._nosel = !!p.nosel;
        // falls through
      case 'combobox':
        e.textContent = '';
        (p.items || []).forEach(function (t) {
          var o = document.createElement('option'); o.textContent = t; e.appendChild(o);
        });
        if (p.multi) {
          var sel = {};
          (p.sel || []).forEach(function (r) { sel[r] = 1; });
          for (var i = 0; i < e.options.length; i++) e.options[i].selected = !!sel[i];
        } else {
          e.selectedIndex = p.v;
        }
        e.disabled = !!p.dis || !!p.ro;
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
        if (p.icon) { var mi = document.createElement('img'); mi.src = res(p.icon); e.appendChild(mi); }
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

  // Item views: a header and a scrolled body whose height is that of every row; the
  // rows of the server's window sit at their place and hold the cells' widgets. Scrolling
  // past the window asks for another one.
  function ivCreate(e, n) {
    var head = document.createElement('div'); head.className = 'Wt-iv-head';
    var body = document.createElement('div'); body.className = 'Wt-iv-body';
    var space = document.createElement('div'); space.className = 'Wt-iv-space';
    var rows = document.createElement('div'); rows.className = 'Wt-iv-rows';
    var pool = document.createElement('div'); pool.hidden = true;
    space.appendChild(rows); body.appendChild(space);
    e.appendChild(head); e.appendChild(body); e.appendChild(pool);
    e._host = pool;
    e._iv = { head: head, body: body, space: space, rows: rows, kids: {}, rowEls: [], asked: -1 };
    function cellOf(ev) {
      var t = ev.target;
      if (t.closest('.Wt-editor') || t.closest('input,select,textarea,button')) return null;
      var c = t.closest('.Wt-iv-cell'), r = t.closest('.Wt-iv-row');
      if (!c || !r || !e.contains(r)) return null;
      return { r: +r.getAttribute('data-r'), c: +c.getAttribute('data-c') };
    }
    function send(s, ev, at) {
      var v = mouse(ev); v.r = at.r; v.c = at.c; event(n.id, s, v);
    }
    body.addEventListener('click', function (ev) {
      var x = ev.target.closest('.Wt-iv-exp');
      if (x && e.contains(x)) {
        ev.stopPropagation();
        var row = x.closest('.Wt-iv-row');
        event(n.id, x.getAttribute('data-open') === '1' ? 'col' : 'exp', { r: +row.getAttribute('data-r') });
        return;
      }
      var at = cellOf(ev); if (!at) return;
      ev.stopPropagation(); send('iclick', ev, at);
    });
    body.addEventListener('dblclick', function (ev) {
      var at = cellOf(ev); if (!at) return;
      ev.stopPropagation(); send('idbl', ev, at);
    });
    body.addEventListener('mousedown', function (ev) {
      var at = cellOf(ev); if (!at || !e._p || !e._p.idown) return;
      send('idown', ev, at);
    });
    body.addEventListener('mouseup', function (ev) {
      var at = cellOf(ev); if (!at || !e._p || !e._p.iup) return;
      send('iup', ev, at);
    });
    body.addEventListener('contextmenu', function (ev) {
      // Pages that take the release of the right button show their own menu.
      if (e._p && (e._p.iup || e._p.idown)) ev.preventDefault();
    });
    head.addEventListener('click', function (ev) {
      if (ev.target.classList.contains('Wt-iv-rz')) return;
      var c = ev.target.closest('.Wt-iv-hcell'); if (!c) return;
      var v = mouse(ev); v.c = +c.getAttribute('data-c'); event(n.id, 'hclick', v);
    });
    head.addEventListener('contextmenu', function (ev) {
      // A header cell that takes the right button's release shows the page's own menu.
      var c = ev.target.closest('.Wt-iv-hcell'), w = c && c.firstChild;
      if (w && w._onup) ev.preventDefault();
    });
    head.addEventListener('mousedown', function (ev) {
      if (!ev.target.classList.contains('Wt-iv-rz')) return;
      ev.preventDefault();
      var cell = ev.target.parentNode, x0 = ev.pageX, w0 = cell.offsetWidth;
      function move(m) { cell.style.width = Math.max(10, w0 + m.pageX - x0) + 'px'; cell.style.flex = '0 0 auto'; }
      function up(m) {
        document.removeEventListener('mousemove', move); document.removeEventListener('mouseup', up, true);
        event(n.id, 'colw', { c: +cell.getAttribute('data-c'), w: Math.max(10, Math.round(w0 + m.pageX - x0)) });
      }
      document.addEventListener('mousemove', move); document.addEventListener('mouseup', up, true);
    });
    body.addEventListener('scroll', function () {
      head.scrollLeft = body.scrollLeft;
      ivScrolled(e, n.id);
    });
    if (window.ResizeObserver) {
      var last = '';
      new ResizeObserver(function () {
        if (!e._p || !e._p.lsa) return;
        var w = Math.round(e.clientWidth), h = Math.round(e.clientHeight), key = w + 'x' + h;
        if (key !== last) { last = key; event(n.id, 'size', { w: w, h: h }); }
      }).observe(e);
    }
  }

  function ivKids(e, ch) {
    var iv = e._iv, want = {};
    ch.forEach(function (c) {
      if (typeof c === 'string') { want[c] = 1; return; }
      want[c.id] = 1;
      e._host.appendChild(create(c));
    });
    for (var id in iv.kids) if (!want[id] && els[id] && e.contains(els[id])) els[id].remove();
    iv.kids = want;
    ivArrange(e);
  }

  function ivWidth(col) { return col.w ? { width: col.w, flex: '0 0 auto' } : { width: '', flex: '1 1 0' }; }

  function ivPlace(slot, el) {
    // Moves a cell's widget into its slot only when it is not there already, so that an
    // editor keeps the focus.
    if (!el) { slot.textContent = ''; return; }
    if (slot.firstChild === el && slot.childNodes.length === 1) return;
    slot.textContent = '';
    slot.appendChild(el);
  }

  function ivArrange(e) {
    var p = e._p, iv = e._iv;
    if (!p || !iv) return;
    var cols = p.cols || [], rh = p.rh || 20;
    // Header.
    iv.head.textContent = '';
    iv.head.hidden = !cols.length || p.hh === 0;  // a header height of 0 hides it
    cols.forEach(function (col, c) {
      if (col.hid) return;
      var h = document.createElement('div');
      h.className = 'Wt-iv-hcell' + (col.srt ? ' Wt-iv-sortable' : '');
      h.setAttribute('data-c', c);
      var st = ivWidth(col); h.style.width = st.width; h.style.flex = st.flex;
      if (p.hh) h.style.height = p.hh + 'px';
      var id = (p.hdr || [])[c];
      if (id && els[id]) h.appendChild(els[id]);
      if (col.o) { var o = document.createElement('span'); o.className = 'Wt-iv-sort'; o.textContent = col.o === 'a' ? '\u25b2' : '\u25bc'; h.appendChild(o); }
      if (p.rz) { var rz = document.createElement('span'); rz.className = 'Wt-iv-rz'; h.appendChild(rz); }
      iv.head.appendChild(h);
    });
    // Body: the whole height, and the window's rows at their offset.
    iv.space.style.height = ((p.rc || 0) * rh) + 'px';
    iv.rows.style.top = ((p.first || 0) * rh) + 'px';
    var rows = p.rows || [];
    while (iv.rowEls.length > rows.length) iv.rows.removeChild(iv.rowEls.pop());
    rows.forEach(function (row, i) {
      var re = iv.rowEls[i];
      if (!re) { re = document.createElement('div'); iv.rowEls.push(re); iv.rows.appendChild(re); re._cells = []; }
      var r = (p.first || 0) + i;
      re.setAttribute('data-r', r);
      re.className = 'Wt-iv-row' + (row.sel ? ' Wt-selected' : '') + (p.alt && r % 2 ? ' Wt-iv-alt' : '');
      re.style.height = rh + 'px';
      var shown = [];
      cols.forEach(function (col, c) { if (!col.hid) shown.push(c); });
      while (re._cells.length > shown.length) re.removeChild(re._cells.pop());
      shown.forEach(function (c, k) {
        var ce = re._cells[k];
        if (!ce) {
          ce = document.createElement('div'); re._cells.push(ce); re.appendChild(ce);
          ce._lead = document.createElement('span'); ce._lead.className = 'Wt-iv-lead';
          ce._slot = document.createElement('span'); ce._slot.className = 'Wt-iv-slot';
          ce.appendChild(ce._lead); ce.appendChild(ce._slot);
        }
        ce.className = 'Wt-iv-cell';
        ce.setAttribute('data-c', c);
        var st = ivWidth(cols[c]); ce.style.width = st.width; ce.style.flex = st.flex;
        ce._lead.textContent = '';
        if (p.tree && k === 0) {
          ce._lead.style.paddingLeft = ((row.d || 0) * 16) + 'px';
          if (!p.nodec || row.d) {
            var x = document.createElement('span');
            x.className = 'Wt-iv-exp';
            if (row.x) { x.textContent = row.x === 2 ? '\u25be' : '\u25b8'; x.setAttribute('data-open', row.x === 2 ? '1' : '0'); }
            else x.classList.add('Wt-iv-leaf');
            ce._lead.appendChild(x);
          }
        } else {
          ce._lead.style.paddingLeft = '';
        }
        var id = (row.c || [])[c];
        ivPlace(ce._slot, id ? els[id] : null);
      });
    });
    iv.asked = -1;
    ivScrolled(e, e.id);
  }

  function ivScrolled(e, id) {
    var p = e._p, iv = e._iv;
    if (!p || !p.rc) return;
    var rh = p.rh || 20, n = (p.rows || []).length, first = p.first || 0;
    var top = Math.floor(iv.body.scrollTop / rh), bottom = Math.ceil((iv.body.scrollTop + iv.body.clientHeight) / rh);
    if (top >= first && (bottom <= first + n || first + n >= p.rc)) return;
    // Rows before the visible ones too, so that a small scroll back needs no new window.
    var f = Math.max(0, top - Math.floor(Math.max(n - (bottom - top), 0) / 3));
    if (f === iv.asked) return;
    iv.asked = f;
    event(id, 'win', { f: f });
  }

  // Layouts: boxes as flex, grids as CSS grid; stretch 0 takes its own size.
  function layout(e) {
    var l = e._lay;
    // A group box's children lie in the box below its legend: the layout arranges that box,
    // which fills the frame.
    var frame = e;
    e = childHost(e);
    var kids = Array.prototype.slice.call(e.children);
    if (!l) {
      if (e._hadLay) {
        e.style.display = ''; e._hadLay = false; kids.forEach(function (c) { c.style.cssText = c.style.cssText; });
        if (frame !== e) { frame.style.display = ''; e.style.flex = ''; e.style.minHeight = ''; e.style.minWidth = ''; }
      }
      return;
    }
    e._hadLay = true;
    if (frame !== e) {
      frame.style.display = 'flex'; frame.style.flexDirection = 'column';
      e.style.flex = '1 1 auto'; e.style.minHeight = '0'; e.style.minWidth = '0';
    }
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
        // Only a stretched row or column may make a cell smaller than its content: an
        // automatic one keeps it whole (a cut-off caption, a hidden calendar button).
        var sc = l.colStretch && l.colStretch[c.c] > 0, sr = l.rowStretch && l.rowStretch[c.r] > 0;
        x.style.minWidth = sc ? '0' : ''; x.style.minHeight = sr ? '0' : '';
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
        // A stretched item starts from its own size and takes its share of the space left:
        // from a basis of 0 it would collapse in a box as tall (or wide) as its content.
        x.style.flex = it.s > 0 ? it.s + ' 1 auto' : '0 0 auto';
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
      var l = document.createElement('link'); l.rel = 'stylesheet'; l.href = res(u); document.head.appendChild(l);
    });
  }
  function addRules(rules) {
    if (!rules || !rules.length) return;
    if (!styleEl) { styleEl = document.createElement('style'); document.head.appendChild(styleEl); }
    rules.forEach(function (r) { styleEl.appendChild(document.createTextNode(r[0] + '{' + resCss(r[1]) + '}\n')); });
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
      } else if (op.op === 'kids' && e._iv) {
        ivKids(e, op.ch);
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
    // A field being typed in tells its change first, as a click elsewhere would: the page
    // then counts as edited when the path arrives and asks before it goes.
    var a = document.activeElement;
    if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT') && a.blur) a.blur();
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

  // How this page came: 'reload' when the user reloaded it; a reload the layer makes itself
  // (after its session is gone) is marked first and tells 'layer'.
  function ownReload() {
    try { sessionStorage.setItem('wt-own-reload', '1'); } catch (err) { /* storage off */ }
  }
  function navigationKind() {
    var own = false;
    try { own = sessionStorage.getItem('wt-own-reload') === '1'; sessionStorage.removeItem('wt-own-reload'); } catch (err) { /* storage off */ }
    if (own) return 'layer';
    var n = performance && performance.getEntriesByType ? performance.getEntriesByType('navigation')[0] : null;
    return n && typeof n.type === 'string' ? n.type : '';
  }

  // The token of the page this tab showed before this one (kept in the tab's own storage), or
  // '': a reload tells the server which page it replaces.
  function previousPage() {
    var prev = '';
    try {
      prev = sessionStorage.getItem('wt-page') || '';
      sessionStorage.setItem('wt-page', token);
    } catch (err) { /* storage off */ }
    return prev !== token ? prev : '';
  }

  function connect() {
    Wt.state = 'connecting';
    ws = new WebSocket('wss://' + location.host + '/_wt/ws');
    ws.onopen = function () { retry = 0; send({ t: 'hello', nav: navigationKind(), prev: previousPage() }); };
    ws.onmessage = function (ev) {
      var m;
      try { m = JSON.parse(ev.data); } catch (err) { return; }
      if (m.t === 'snap') { connectedOnce = true; snapshot(m); Wt.state = 'live'; }
      else if (m.t === 'upd') update(m);
      else if (m.t === 'gone') {
        gone = true; Wt.state = 'gone';
        // The session is gone: a fresh page makes a new one.
        setTimeout(function () { ownReload(); location.reload(); }, connectedOnce ? 300 : 3000);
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
