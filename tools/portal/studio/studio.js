// The support desk's pages: data comes from /studio/api/ as JSON and goes into the page as text
// (textContent), never as markup, so whatever a player's log holds is shown as it is.
'use strict';

(function () {
  const kNumber = /^KR-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}$/i;
  let csrf = '';

  function element(tag, text, attributes) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    for (const [key, value] of Object.entries(attributes || {})) e.setAttribute(key, value);
    return e;
  }

  async function api(path, params) {
    const query = params ? '?' + new URLSearchParams(params).toString() : '';
    const answer = await fetch(path + query, { credentials: 'same-origin' });
    if (answer.status === 401) {
      location.assign('/studio/login/');
      throw new Error('logged out');
    }
    const data = await answer.json();
    if (!answer.ok) throw new Error(data.error || answer.statusText);
    return data;
  }

  async function post(path, fields) {
    const body = new URLSearchParams(Object.assign({ csrf: csrf }, fields));
    const answer = await fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: body.toString(),
    });
    const data = await answer.json();
    if (!answer.ok) throw new Error(data.error || answer.statusText);
    return data;
  }

  function bytes(n) {
    if (n === null || n === undefined) return '—';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let u = 0;
    while (n >= 1000 && u < units.length - 1) {
      n /= 1000;
      u++;
    }
    return (u === 0 ? n : n.toFixed(1)) + ' ' + units[u];
  }

  // The filter as the list API and the address bar take it.
  function filterParams(form, page) {
    const params = {};
    const q = form.q.value.trim();
    if (q) {
      if (kNumber.test(q)) params.number = q.toUpperCase();
      else params.text = q;
    }
    for (const key of ['launcher', 'client', 'from', 'to', 'state'])
      if (form[key].value.trim()) params[key] = form[key].value.trim();
    if (page > 1) params.page = String(page);
    return params;
  }

  async function reportsPage() {
    const form = document.getElementById('filter');
    const body = document.querySelector('#reports tbody');
    const summary = document.getElementById('summary');
    const previous = document.getElementById('previous');
    const next = document.getElementById('next');
    const exportLink = document.getElementById('export');
    const start = new URLSearchParams(location.search);
    form.q.value = start.get('number') || start.get('text') || '';
    for (const key of ['launcher', 'client', 'from', 'to', 'state']) form[key].value = start.get(key) || '';
    let page = Math.max(1, parseInt(start.get('page') || '1', 10) || 1);

    async function load() {
      const params = filterParams(form, page);
      history.replaceState(null, '', '?' + new URLSearchParams(params).toString());
      const csv = Object.assign({}, params);
      delete csv.page;
      exportLink.href = '/studio/api/export/?' + new URLSearchParams(csv).toString();
      let data;
      try {
        data = await api('/studio/api/reports/', params);
      } catch (e) {
        summary.textContent = 'The list could not be loaded: ' + e.message;
        return;
      }
      body.replaceChildren();
      for (const r of data.reports) {
        const row = element('tr');
        const cell = element('td');
        cell.appendChild(element('a', r.tracking_number,
          { href: '/studio/report/?number=' + encodeURIComponent(r.tracking_number) }));
        row.appendChild(cell);
        row.appendChild(element('td', r.received.replace('T', ' ').replace('Z', '')));
        row.appendChild(element('td', r.launcher));
        row.appendChild(element('td', r.client));
        row.appendChild(element('td', r.state, { class: 'state state-' + r.state.replace(' ', '-') }));
        row.appendChild(element('td', r.text.split('\n')[0], { class: 'excerpt' }));
        body.appendChild(row);
      }
      const pages = Math.max(1, Math.ceil(data.total / data.page_size));
      summary.textContent = data.total === 1 ? '1 report' : data.total + ' reports';
      document.getElementById('page').textContent = 'Page ' + data.page + ' of ' + pages;
      previous.disabled = data.page <= 1;
      next.disabled = data.page >= pages;
    }
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      page = 1;
      load();
    });
    previous.addEventListener('click', () => { page = Math.max(1, page - 1); load(); });
    next.addEventListener('click', () => { page += 1; load(); });
    await load();
  }

  function showLog(pre, text, term, found) {
    pre.replaceChildren();
    const lines = text.split('\n');
    let hits = 0;
    const needle = term.toLowerCase();
    lines.forEach((line, i) => {
      const hit = needle !== '' && line.toLowerCase().includes(needle);
      if (hit) hits++;
      const span = element('span', line + (i + 1 < lines.length ? '\n' : ''), hit ? { class: 'hit' } : {});
      pre.appendChild(span);
    });
    found.textContent = needle === '' ? '' : hits + (hits === 1 ? ' line' : ' lines');
    const first = pre.querySelector('.hit');
    if (first) first.scrollIntoView({ block: 'nearest' });
  }

  async function reportPage() {
    const number = new URLSearchParams(location.search).get('number') || '';
    document.getElementById('number').textContent = number;
    let report;
    try {
      report = await api('/studio/api/report/', { number: number });
    } catch (e) {
      const missing = document.getElementById('missing');
      missing.textContent = e.message;
      missing.hidden = false;
      return;
    }
    const meta = document.getElementById('meta');
    for (const [label, value] of [['Received (UTC)', report.received], ['Launcher', report.launcher],
      ['Client', report.client], ['State', report.state]]) {
      meta.appendChild(element('dt', label));
      meta.appendChild(element('dd', value, label === 'State' ? { id: 'current-state' } : {}));
    }
    const form = document.getElementById('state-form');
    form.state.value = report.state;
    form.note.value = report.note;
    const saved = document.getElementById('saved');
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      try {
        const result = await post('/studio/api/state/',
          { number: report.tracking_number, state: form.state.value, note: form.note.value });
        document.getElementById('current-state').textContent = result.state;
        saved.textContent = 'Saved: ' + result.state;
      } catch (e) {
        saved.textContent = 'Not saved: ' + e.message;
      }
    });
    const pre = document.getElementById('log');
    const find = document.getElementById('find');
    const found = document.getElementById('found');
    showLog(pre, report.text, '', found);
    find.addEventListener('input', () => showLog(pre, report.text, find.value, found));
  }

  const kColours = ['#1f5fa8', '#b5470b', '#2e7d32', '#7b1fa2', '#00838f', '#ad1457', '#5d4037'];

  // A torrent's swarm as the tracker counted it, or "unknown" while it has not told.
  function swarm(s) {
    if (!s || s.seeders === null) return 'unknown';
    return s.seeders + ' seeding, ' + s.leechers + ' downloading, ' + s.completed + ' completed';
  }

  async function releasesPage() {
    const data = await api('/studio/api/releases/');
    const root = document.getElementById('apps');
    for (const app of data.apps) {
      const section = element('section', null, { 'aria-labelledby': 'app-' + app.app, class: 'app' });
      section.appendChild(element('h2', app.app + ' (' + app.folder + ')', { id: 'app-' + app.app }));
      const box = element('div', null, { class: 'chart' });
      const canvas = element('canvas', null,
        { role: 'img', 'aria-label': 'Patch size against full size per version of ' + app.app });
      box.appendChild(canvas);
      section.appendChild(box);
      const scroll = element('div', null,
        { class: 'scroll', tabindex: '0', role: 'region', 'aria-label': 'Versions of ' + app.app });
      const table = element('table');
      const head = element('tr');
      const titles = ['Version', 'Full data', 'Patch', 'Patch / full'];
      if (data.tracker) titles.push('Swarm of the full data', 'Swarm of the patch');
      for (const title of titles)
        head.appendChild(element('th', title, { scope: 'col' }));
      table.appendChild(element('thead')).appendChild(head);
      const body = table.appendChild(element('tbody'));
      for (const v of app.versions) {
        const row = element('tr');
        row.appendChild(element('th', v.version, { scope: 'row' }));
        row.appendChild(element('td', bytes(v.full_bytes)));
        row.appendChild(element('td', bytes(v.patch_bytes)));
        row.appendChild(element('td', v.patch_bytes === null || !v.full_bytes ? '—'
          : (100 * v.patch_bytes / v.full_bytes).toFixed(1) + ' %'));
        if (data.tracker) {
          row.appendChild(element('td', swarm(v.full_swarm), { class: 'swarm' }));
          row.appendChild(element('td', v.patch_swarm === null ? '—' : swarm(v.patch_swarm), { class: 'swarm' }));
        }
        body.appendChild(row);
      }
      scroll.appendChild(table);
      section.appendChild(scroll);
      root.appendChild(section);
      new Chart(canvas, {
        type: 'bar',
        data: {
          labels: app.versions.map((v) => v.version),
          datasets: [
            { label: 'Full data (MB)', data: app.versions.map((v) => v.full_bytes / 1e6), backgroundColor: kColours[0] },
            { label: 'Patch (MB)', data: app.versions.map((v) => (v.patch_bytes || 0) / 1e6), backgroundColor: kColours[1] },
          ],
        },
        options: { animation: false, maintainAspectRatio: false, scales: { y: { beginAtZero: true } } },
      });
    }
    if (data.apps.length === 0) root.appendChild(element('p', 'Nothing is published yet.'));
  }

  async function trendsPage() {
    const data = await api('/studio/api/trends/');
    new Chart(document.getElementById('daily'), {
      type: 'line',
      data: {
        labels: data.days.map((d) => d.slice(5)),
        datasets: data.clients.map((c, i) => ({
          label: 'Client ' + c.client,
          data: c.counts,
          borderColor: kColours[i % kColours.length],
          backgroundColor: kColours[i % kColours.length],
          tension: 0.2,
        })),
      },
      options: { animation: false, maintainAspectRatio: false, scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } },
    });
    const body = document.querySelector('#totals tbody');
    for (const c of data.clients) {
      const row = element('tr');
      row.appendChild(element('th', c.client, { scope: 'row' }));
      row.appendChild(element('td', c.counts.reduce((a, b) => a + b, 0)));
      body.appendChild(row);
    }
  }

  async function start() {
    const page = document.body.dataset.page;
    if (!page) return;
    try {
      const session = await api('/studio/api/session/');
      csrf = session.csrf;
      document.getElementById('account').textContent = session.account;
      for (const input of document.querySelectorAll('input[name=csrf]')) input.value = csrf;
    } catch (e) {
      return;
    }
    const pages = { reports: reportsPage, report: reportPage, releases: releasesPage, trends: trendsPage };
    await pages[page]();
    document.body.dataset.ready = 'true';
  }

  document.addEventListener('DOMContentLoaded', start);
})();
