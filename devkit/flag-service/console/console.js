// The flag console: reads and changes the flags through the service's admin API, previews them
// through its key-less evaluation, and follows its status stream. Every text from the service is
// put in the page as text, never as markup.
'use strict';

const state = {
    flags: {},        // key to definition, as GET /admin/flags answers
    version: 0,       // the version those flags are
    editing: new Map(),  // key to the text of its open editor, kept across live updates
    preview: null,    // the context last previewed, evaluated again on every change
};

const $ = (id) => document.getElementById(id);

function el(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
        if (name === 'onclick') node.addEventListener('click', value);
        else if (value !== undefined && value !== null) node.setAttribute(name, value);
    }
    for (const child of children)
        if (child !== undefined && child !== null)
            node.append(child instanceof Node ? child : String(child));
    return node;
}

const compact = (value) => (value === undefined ? '–' : JSON.stringify(value));

// The service's reason for a refusal, or the status when it gave none.
async function call(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
        init.body = typeof body === 'string' ? body : JSON.stringify(body);
        init.headers['Content-Type'] = 'application/json';
    }
    const response = await fetch(path, init);
    const text = await response.text();
    let parsed = null;
    try { parsed = text ? JSON.parse(text) : null; } catch { /* not JSON: keep the text */ }
    if (!response.ok) {
        const reason = parsed?.errorDetails ?? (text || response.statusText);
        throw new Error(`${response.status}: ${reason}`);
    }
    return parsed;
}

function typeOf(value) {
    if (value === null) return 'null';
    if (Array.isArray(value)) return 'array';
    if (typeof value === 'number') return Number.isInteger(value) ? 'int' : 'number';
    if (typeof value === 'boolean') return 'bool';
    return typeof value;
}

// A flag of named variants is of the type of the variant it falls back to.
function flagType(definition) {
    if ('value' in definition) return typeOf(definition.value);
    const variants = definition.variants ?? {};
    const fallback = definition.defaultVariant ?? Object.keys(definition.rollout ?? {})[0];
    return fallback in variants ? typeOf(variants[fallback]) : '–';
}

function valueCell(definition) {
    if ('value' in definition && !definition.variants) return el('code', {}, compact(definition.value));
    const list = el('ul', { class: 'rules' });
    for (const [name, value] of Object.entries(definition.variants ?? {})) {
        const notes = [];
        if (definition.defaultVariant === name) notes.push('default');
        if (definition.rollout && name in definition.rollout) notes.push(`${definition.rollout[name]}%`);
        list.append(el('li', {}, el('code', {}, `${name} = ${compact(value)}`),
                       notes.length ? ` (${notes.join(', ')})` : ''));
    }
    if ('value' in definition) list.append(el('li', {}, el('code', {}, `value = ${compact(definition.value)}`)));
    return list;
}

function targetingCell(definition) {
    const list = el('ul', { class: 'rules' });
    for (const [name, member] of [['targets', 'targets'], ['variantTargets', 'variant targets']]) {
        const targets = definition[name] ?? {};
        for (const [user, value] of Object.entries(targets))
            list.append(el('li', {}, `${member}: `, el('code', {}, `${user} → ${compact(value)}`)));
    }
    (definition.rules ?? []).forEach((rule, i) =>
        list.append(el('li', {}, `rule ${i + 1}: `, el('code', {}, compact(rule)))));
    return list.childElementCount ? list : '–';
}

function visibleKeys() {
    const filter = $('filter').value.trim().toLowerCase();
    const keys = Object.keys(state.flags).filter((key) => key.toLowerCase().includes(filter));
    keys.sort();
    if ($('sort').value === 'desc') keys.reverse();
    return keys;
}

function renderFlags() {
    const body = $('flags').tBodies[0];
    const rows = [];
    const keys = visibleKeys();
    for (const key of keys) {
        const definition = state.flags[key];
        const disabled = definition.disabled === true;
        const actions = el('div', { class: 'actions' });
        if (typeof definition.value === 'boolean' && !definition.variants) {
            actions.append(el('button', {
                type: 'button', class: 'switch', 'aria-pressed': String(definition.value),
                'aria-label': `Switch ${key}`,
                onclick: () => change(key, () => call('PUT', `/admin/flags/${encodeURIComponent(key)}`,
                                                     { ...definition, value: !definition.value })),
            }, definition.value ? 'on' : 'off'));
        }
        actions.append(
            el('button', { type: 'button', 'aria-label': `Edit ${key}`, 'aria-expanded': String(state.editing.has(key)),
                           onclick: () => toggleEditor(key) }, 'Edit'),
            el('button', { type: 'button', 'aria-label': `Delete ${key}`, onclick: () => remove(key) }, 'Delete'));
        rows.push(el('tr', { 'data-key': key },
            el('th', { scope: 'row' }, key),
            el('td', {}, flagType(definition)),
            el('td', {}, valueCell(definition)),
            el('td', {}, targetingCell(definition)),
            el('td', disabled ? { class: 'disabled' } : {}, disabled ? 'disabled' : 'enabled'),
            el('td', {}, actions)));
        if (state.editing.has(key)) rows.push(editorRow(key));
    }
    // A live update must not take the focus from a control the user is on.
    const focused = body.contains(document.activeElement) ? document.activeElement.getAttribute('aria-label') : null;
    body.replaceChildren(...rows);
    if (focused) body.querySelector(`[aria-label="${CSS.escape(focused)}"]`)?.focus();
    $('flag-count').textContent = `${keys.length} of ${Object.keys(state.flags).length} flags`;
}

function editorRow(key) {
    const entry = state.editing.get(key);
    const area = el('textarea', { rows: '6', spellcheck: 'false', 'aria-label': `Definition of ${key} (JSON)` });
    area.value = entry.text;
    area.addEventListener('input', () => { entry.text = area.value; });
    const error = el('p', { class: 'error', role: 'alert' }, entry.error ?? '');
    const save = async () => {
        let definition;
        try {
            definition = JSON.parse(entry.text);
        } catch (e) {
            entry.error = `not valid JSON: ${e.message}`;
            error.textContent = entry.error;
            return;
        }
        try {
            await call('PUT', `/admin/flags/${encodeURIComponent(key)}`, definition);
            state.editing.delete(key);
            await loadFlags();
        } catch (e) {
            entry.error = e.message;
            error.textContent = entry.error;
        }
    };
    return el('tr', { class: 'editor', 'data-editor': key },
        el('td', { colspan: '6' }, area,
           el('div', { class: 'actions' },
              el('button', { type: 'button', 'aria-label': `Save ${key}`, onclick: save }, 'Save'),
              el('button', { type: 'button', 'aria-label': `Cancel editing ${key}`, onclick: () => toggleEditor(key) }, 'Cancel')),
           error));
}

function toggleEditor(key) {
    if (state.editing.has(key)) state.editing.delete(key);
    else state.editing.set(key, { text: JSON.stringify(state.flags[key], null, 2), error: null });
    renderFlags();
    document.querySelector(`[aria-label="${CSS.escape(`Definition of ${key} (JSON)`)}"]`)?.focus();
}

// A change whose refusal is shown under the table, and the flags read again either way.
async function change(key, request) {
    $('flags-error').textContent = '';
    try {
        await request();
    } catch (e) {
        $('flags-error').textContent = `${key}: ${e.message}`;
    }
    await loadFlags();
}

async function remove(key) {
    if (!window.confirm(`Delete the flag ${key}?`)) return;
    state.editing.delete(key);
    await change(key, () => call('DELETE', `/admin/flags/${encodeURIComponent(key)}`));
}

async function loadFlags() {
    try {
        const answer = await call('GET', '/admin/flags');
        if (answer.version < state.version) return;  // an older answer that came late
        state.flags = answer.flags;
        state.version = answer.version;
        renderFlags();
    } catch (e) {
        $('flags-error').textContent = `cannot read the flags: ${e.message}`;
    }
}

async function addFlag(event) {
    event.preventDefault();
    const key = $('add-key').value.trim();
    $('add-error').textContent = '';
    let definition;
    try {
        definition = JSON.parse($('add-definition').value);
    } catch (e) {
        $('add-error').textContent = `not valid JSON: ${e.message}`;
        return;
    }
    if (key in state.flags) {
        $('add-error').textContent = `there is a flag ${key} already: edit it in the table`;
        return;
    }
    try {
        await call('PUT', `/admin/flags/${encodeURIComponent(key)}`, definition);
        $('add-key').value = '';
        await loadFlags();
    } catch (e) {
        $('add-error').textContent = e.message;
    }
}

async function preview(event) {
    event?.preventDefault();
    $('preview-error').textContent = '';
    let context;
    try {
        const attributes = JSON.parse($('preview-attributes').value || '{}');
        if (typeof attributes !== 'object' || attributes === null || Array.isArray(attributes))
            throw new Error('the attributes must be a JSON object');
        context = { ...attributes, targetingKey: $('preview-key').value };
    } catch (e) {
        $('preview-error').textContent = e.message;
        return;
    }
    state.preview = context;
    await evaluatePreview();
}

async function evaluatePreview() {
    if (!state.preview) return;
    try {
        const answer = await call('POST', '/admin/evaluate', { context: state.preview });
        $('preview').tBodies[0].replaceChildren(...answer.flags.map((flag) => el('tr', { 'data-key': flag.key },
            el('th', { scope: 'row' }, flag.key),
            el('td', {}, el('code', {}, 'value' in flag ? compact(flag.value) : flag.errorCode ?? '–')),
            el('td', {}, flag.variant ?? '–'),
            el('td', {}, flag.reason ?? flag.errorCode ?? '–'))));
    } catch (e) {
        $('preview-error').textContent = e.message;
    }
}

function outageText(outage) {
    if (outage.mode === 'status')
        return `status ${outage.status}` + ('retryAfter' in outage ? `, Retry-After ${outage.retryAfter} s` : '');
    return outage.mode === 'none' ? 'none' : outage.mode;
}

async function stage(outage) {
    $('outage-error').textContent = '';
    try {
        const staged = await call('POST', '/admin/outage', outage);
        showOutage(staged);
    } catch (e) {
        $('outage-error').textContent = e.message;
    }
}

function showOutage(outage) {
    $('outage').textContent = outageText(outage);
    $('outage-current').textContent = outageText(outage);
}

function renderChanges(changes) {
    $('changes').replaceChildren(...changes.map((c) => {
        const when = new Date(c.time);
        const what = c.source === 'refused'
            ? el('span', { class: 'refused' }, ` reload refused: ${c.reason}`)
            : ` ${c.keys.length ? c.keys.join(', ') : 'no flag'} → version ${c.version}` +
              (c.reason ? ` (refused: ${c.reason})` : '');
        const source = { admin: 'admin', file: 'file edit', refused: 'file edit' }[c.source] ?? c.source;
        return el('li', { 'data-source': c.source },
            el('time', { datetime: when.toISOString() }, when.toLocaleTimeString()), ' ',
            el('span', { class: 'source' }, source), what);
    }));
}

function showStatus(status) {
    $('version').textContent = status.version;
    $('streams').textContent = status.streams;
    showOutage(status.outage);
    renderChanges(status.changes);
    if (status.version !== state.version) {
        loadFlags();
        evaluatePreview();
    }
}

function follow() {
    const events = new EventSource('/admin/events');
    events.onopen = () => { $('live').textContent = 'live'; };
    events.onmessage = (event) => showStatus(JSON.parse(event.data));
    // The browser reconnects by itself; the page says so meanwhile.
    events.onerror = () => { $('live').textContent = 'reconnecting'; };
}

document.addEventListener('DOMContentLoaded', () => {
    $('filter').addEventListener('input', renderFlags);
    $('sort').addEventListener('change', renderFlags);
    $('add-form').addEventListener('submit', addFlag);
    $('preview-form').addEventListener('submit', preview);
    for (const button of document.querySelectorAll('[data-outage]'))
        button.addEventListener('click', () => stage(JSON.parse(button.dataset.outage)));
    $('status-form').addEventListener('submit', (event) => {
        event.preventDefault();
        const outage = { status: Number($('outage-status').value) };
        if ($('outage-retry').value !== '') outage.retryAfter = Number($('outage-retry').value);
        stage(outage);
    });
    loadFlags();
    follow();
});
