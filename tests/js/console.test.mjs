// The flag console in a real browser against a service that requires a client key, which the
// console has not got: each action in the page is checked at its effect, through the admin API,
// the OFREP endpoints (with the key) or a host program watching the same service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, renameSync } from 'node:fs';

import { launchBrowser, outputPath } from './support/browser.mjs';
import { startFlagService, startQoFlags } from './support/service.mjs';

// The key qo-flags sends for its default environment (cmake/BuildSettings.cmake's demo value).
const kKey = 'qo-demo-production-7f3a9c2e41d84b6a';
const kPatience = 10000;
const kFlags = {
    flags: {
        'new-editor': { value: false },
        'max-open-tabs': { value: 8, targets: { alice: 12 } },
        'sidebar-layout': {
            variants: { compact: 'compact', wide: 'wide' },
            rollout: { compact: 50, wide: 50 },
        },
        'legacy-export': { disabled: true, value: false },
    },
};

let service;
let browser;
let page;

async function admin(path, init = {}) {
    const response = await fetch(service.url + path, init);
    return { status: response.status, body: await response.json().catch(() => null) };
}

async function ofrepBulk(targetingKey) {
    return fetch(`${service.url}/ofrep/v1/evaluate/flags`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${kKey}` },
        body: JSON.stringify({ context: { targetingKey } }),
    });
}

const definitions = async () => (await admin('/admin/flags')).body.flags;
const rowText = (key) => page.$eval(`#flags tr[data-key="${key}"]`, (row) => row.innerText);
const waitFor = (fn, ...args) => page.waitForFunction(fn, { timeout: kPatience }, ...args);
const waitForRow = (key, pattern) =>
    waitFor((k, p) => new RegExp(p).test(document.querySelector(`#flags tr[data-key="${k}"]`)?.innerText ?? ''),
            key, pattern.source);

// Clears a field and types `text` into it, as a user would; an empty text still tells the page.
async function replaceText(selector, text) {
    await page.$eval(selector, (node) => {
        node.value = '';
        node.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.type(selector, text);
}

// Writes the data file the way editors do: a new file renamed over the old one.
function saveDataFile(text) {
    writeFileSync(`${service.dataFile}.new`, text);
    renameSync(`${service.dataFile}.new`, service.dataFile);
}

before(async () => {
    service = await startFlagService({ flags: kFlags, args: ['--client-key', kKey] });
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.setViewport({ width: 1100, height: 800 });
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(`${service.url}/console`, { waitUntil: 'domcontentloaded' });
    await waitFor(() => document.getElementById('live').textContent === 'live'
        && document.querySelectorAll('#flags tbody tr').length === 4);
    // Gone after a reload: every later check of it shows the page was updated in place.
    await page.evaluate(() => { window.loadedOnce = true; });
});

after(async () => {
    await browser?.close();
    // A service that ends otherwise than with 0 (a sanitizer's report, say) fails the suite.
    if (service) assert.deepEqual(await service.stop(), { code: 0, signal: null }, service.stderr.join('\n'));
});

test('the page is served whole from the service, and every control has a name', async () => {
    assert.equal(new URL(page.url()).pathname, '/console/');
    const unnamed = await page.$$eval('input, select, textarea, button', (controls) => controls
        .filter((c) => !(c.labels?.length || c.getAttribute('aria-label') || (c.tagName === 'BUTTON' && c.textContent.trim())))
        .map((c) => c.outerHTML));
    assert.deepEqual(unnamed, []);
    assert.match(await rowText('max-open-tabs'), /int[\s\S]*8[\s\S]*alice → 12/);
    assert.match(await rowText('sidebar-layout'), /string[\s\S]*compact = "compact" \(50%\)/);
    assert.match(await rowText('legacy-export'), /disabled/);
});

test('a boolean switched from the keyboard reaches a host watching the flag', async () => {
    const host = startQoFlags(['--service', service.url, '--user', 'bob', 'watch', 'new-editor']);
    try {
        // The program says on stderr once its listener is in place; bounded in count and time.
        for (let i = 0; i < 200 && !host.stderr.some((line) => /watching 1 flag/.test(line)); i += 1)
            await new Promise((resolve) => setTimeout(resolve, 50));
        assert.ok(host.stderr.some((line) => /watching 1 flag/.test(line)), host.stderr.join('\n'));
        // Tab to the switch, as a keyboard user would: bounded, the page has a few dozen controls.
        await page.focus('#filter');
        for (let i = 0; i < 60; i += 1) {
            const label = await page.evaluate(() => document.activeElement.getAttribute('aria-label'));
            if (label === 'Switch new-editor') break;
            await page.keyboard.press('Tab');
        }
        assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Switch new-editor');
        await page.keyboard.press('Space');
        await host.waitForLine(/new-editor\s+bool\s+true\s+\(changed\)/);
        await waitFor(() => document.querySelector('[aria-label="Switch new-editor"]').getAttribute('aria-pressed') === 'true');
        assert.equal((await definitions())['new-editor'].value, true);
    } finally {
        await host.stop();
    }
});

test('an edit the service refuses shows its reason and changes nothing', async () => {
    const cases = [
        { text: '{"value": 1, "defaultVariant": "x"}', reason: /400: .*more than one of/ },
        { text: '{"value": 1, "rules": {}}', reason: /400: "rules" must be an array/ },
        { text: '{"value": ', reason: /not valid JSON/ },
    ];
    await page.click('[aria-label="Edit max-open-tabs"]');
    for (const c of cases) {
        await replaceText('[aria-label="Definition of max-open-tabs (JSON)"]', c.text);
        await page.click('[aria-label="Save max-open-tabs"]');
        await waitFor((p) => new RegExp(p).test(document.querySelector('tr[data-editor="max-open-tabs"] [role=alert]')?.textContent), c.reason.source);
        assert.deepEqual((await definitions())['max-open-tabs'], kFlags.flags['max-open-tabs'], c.text);
    }
    // A valid edit of the same editor goes through.
    await replaceText('[aria-label="Definition of max-open-tabs (JSON)"]', '{"value": 10, "targets": {"alice": 12}}');
    await page.click('[aria-label="Save max-open-tabs"]');
    await waitForRow('max-open-tabs', /int[\s\S]*10/);
    assert.equal((await definitions())['max-open-tabs'].value, 10);
    assert.equal(await page.$('tr[data-editor="max-open-tabs"]'), null);
});

test('a saved edit of the data file, and a refused one, appear without a reload', async () => {
    const current = { flags: await definitions() };
    current.flags['max-open-tabs'] = { value: 30, targets: { alice: 12 } };
    saveDataFile(JSON.stringify(current));
    await waitForRow('max-open-tabs', /int\s+30\s+targets: alice → 12/);
    await waitFor(() => /file edit max-open-tabs → version/.test(document.querySelector('#changes li')?.innerText));

    saveDataFile('{"flags": ');
    await waitFor(() => /reload refused/.test(document.querySelector('#changes li')?.innerText));
    assert.match(await rowText('max-open-tabs'), /int\s+30\s/);
    assert.equal(await page.evaluate(() => window.loadedOnce), true);
});

test('each outage button makes the OFREP endpoints answer as staged', async () => {
    const cases = [
        {
            name: 'a status with Retry-After',
            press: async () => {
                await replaceText('#outage-status', '503');
                await replaceText('#outage-retry', '7');
                await page.click('#status-form button');
            },
            shown: 'status 503, Retry-After 7 s',
            check: async () => {
                const answer = await ofrepBulk('alice');
                assert.equal(answer.status, 503);
                assert.equal(answer.headers.get('retry-after'), '7');
            },
        },
        {
            name: 'drop',
            press: () => page.click('[data-outage=\'{"mode":"drop"}\']'),
            shown: 'drop',
            check: () => assert.rejects(ofrepBulk('alice')),
        },
        {
            name: 'hang',
            press: () => page.click('[data-outage=\'{"mode":"hang"}\']'),
            shown: 'hang',
            check: async () => assert.deepEqual((await admin('/admin/status')).body.outage, { mode: 'hang' }),
        },
        {
            name: 'none',
            press: () => page.click('[data-outage=\'{"mode":"none"}\']'),
            shown: 'none',
            check: async () => assert.equal((await ofrepBulk('alice')).status, 200),
        },
    ];
    for (const c of cases) {
        await c.press();
        await waitFor((s) => document.getElementById('outage-current').textContent === s
            && document.getElementById('outage').textContent === s, c.shown);
        await c.check();
    }
});

test('a preview shows the value, variant and reason the OFREP evaluation gives', async () => {
    const expected = (await (await ofrepBulk('alice')).json()).flags;
    await replaceText('#preview-key', 'alice');
    await replaceText('#preview-attributes', '{"plan": "beta"}');
    await page.click('#preview-form button');
    await waitFor(() => document.querySelectorAll('#preview tbody tr').length === 4);
    const shown = await page.$$eval('#preview tbody tr', (rows) => rows.map((row) => [...row.cells].map((c) => c.innerText)));
    const byKey = Object.fromEntries(shown.map(([key, ...rest]) => [key, rest]));
    const rollout = expected.find((flag) => flag.key === 'sidebar-layout');
    assert.deepEqual(byKey['sidebar-layout'], [JSON.stringify(rollout.value), rollout.variant, 'SPLIT']);
    assert.deepEqual(byKey['legacy-export'], ['–', '–', 'DISABLED']);
});

test('a flag is added, refused when invalid, and deleted', async () => {
    const cases = [
        { key: 'broken', definition: '{"variants": {"a": 1}, "rollout": {"a": 90}}', error: /add up to 90/ },
        { key: 'checkout-copy', definition: '{"value": "Pay now"}', error: null },
    ];
    for (const c of cases) {
        await replaceText('#add-key', c.key);
        await replaceText('#add-definition', c.definition);
        await page.click('#add-form button');
        if (c.error) {
            await waitFor((p) => new RegExp(p).test(document.getElementById('add-error').textContent), c.error.source);
            assert.equal(c.key in (await definitions()), false);
        } else {
            await waitForRow(c.key, /string/);
            assert.deepEqual((await definitions())[c.key], JSON.parse(c.definition));
        }
    }
    await page.click('[aria-label="Delete checkout-copy"]');
    await waitFor(() => !document.querySelector('#flags tr[data-key="checkout-copy"]'));
    assert.equal('checkout-copy' in (await definitions()), false);
});

test('the flags are filtered and sorted by key', async () => {
    const keys = () => page.$$eval('#flags tbody tr[data-key]', (rows) => rows.map((row) => row.dataset.key));
    const cases = [
        { filter: 'TABS', sort: 'asc', keys: ['max-open-tabs'] },
        { filter: '-e', sort: 'asc', keys: ['legacy-export', 'new-editor'] },
        { filter: '', sort: 'desc', keys: ['sidebar-layout', 'new-editor', 'max-open-tabs', 'legacy-export'] },
        { filter: 'nothing-like-it', sort: 'asc', keys: [] },
        { filter: '', sort: 'asc', keys: ['legacy-export', 'max-open-tabs', 'new-editor', 'sidebar-layout'] },
    ];
    for (const c of cases) {
        await replaceText('#filter', c.filter);
        await page.select('#sort', c.sort);
        assert.deepEqual(await keys(), c.keys, JSON.stringify(c));
    }
});

test('a screenshot of the console with flags, a preview and the live list', async () => {
    await waitFor(() => document.querySelectorAll('#changes li').length >= 3
        && document.querySelectorAll('#preview tbody tr').length > 0);
    await page.evaluate(() => document.activeElement.blur());
    await page.screenshot({ path: outputPath('console.png') });
});
