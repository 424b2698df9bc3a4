// A real browser (Debian's chromium) runs @openfeature/web-sdk with
// @openfeature/ofrep-web-provider in a page of another loopback origin than the service's, which
// allows it with --cors-origin and takes a client key: values, a context change, a change pushed
// through the change stream (opened with the token its URL carries, as an EventSource sends no
// header), polling answered 304 by entity tag, and an outage the provider reports and recovers
// from. The page's script is bundled from the installed packages at test time; nothing is fetched.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { startFlagService, scratchFolder } from './support/service.mjs';
import { launchBrowser } from './support/browser.mjs';

const kKey = 'js-web-key-8a40';
const kPatience = 10000;
const kFlags = {
    flags: {
        'new-editor': { value: false, targets: { alice: true } },
        'max-open-tabs': { value: 8, targets: { alice: 12, bob: 4 } },
        'welcome-banner': { value: 'Welcome', rules: [{ attribute: 'country', in: ['DE'], value: 'Willkommen' }] },
        'editor-theme': { value: { name: 'light' } },
        ratio: { value: 2.5 },
    },
};

let scratch;
let pageServer;
let pageUrl;
let service;
let browser;

// Resolves once `check` holds, polling every 50 ms for at most `millis`.
async function waitFor(what, check, millis = kPatience) {
    const end = Date.now() + millis;
    while (!check()) {
        if (Date.now() > end) throw new Error(`${what}: not within ${millis} ms`);
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

// How many lines of the service's log hold `text`.
const countLogged = (text) => service.stderr.filter((line) => line.includes(text)).length;
// A check that holds once the log has more lines with `text` than it has now.
function loggedAgain(text) {
    const now = countLogged(text);
    return () => countLogged(text) > now;
}

async function admin(method, path, body) {
    const response = await fetch(service.url + path, { method, body: JSON.stringify(body) });
    assert.equal(response.status, 200, await response.text());
}

// One script with both packages, for the page.
async function bundle(outfile) {
    const here = dirname(fileURLToPath(import.meta.url));
    await build({
        stdin: {
            contents: `import { OpenFeature, ProviderEvents } from '@openfeature/web-sdk';
                       import { OFREPWebProvider } from '@openfeature/ofrep-web-provider';
                       window.OF = { OpenFeature, ProviderEvents, OFREPWebProvider };`,
            resolveDir: here,
            loader: 'js',
        },
        bundle: true,
        format: 'iife',
        platform: 'browser',
        outfile,
        logLevel: 'silent',
    });
}

before(async () => {
    scratch = scratchFolder('qo-js-web-');
    const script = join(scratch.dir, 'bundle.js');
    await bundle(script);
    pageServer = createServer((request, response) => {
        if (request.url === '/bundle.js') {
            response.writeHead(200, { 'Content-Type': 'text/javascript' });
            response.end(readFileSync(script));
        } else {
            response.writeHead(200, { 'Content-Type': 'text/html' });
            response.end('<!doctype html><title>flags</title><script src="/bundle.js"></script>');
        }
    });
    await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));
    pageUrl = `http://127.0.0.1:${pageServer.address().port}`;
    service = await startFlagService({
        flags: kFlags,
        args: ['--client-key', kKey, '--cors-origin', pageUrl, '--heartbeat-ms', '1000'],
    });
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await new Promise((resolve) => (pageServer ? pageServer.close(resolve) : resolve()));
    if (service) {
        const { code } = await service.stop();
        assert.equal(code, 0, service.stderr.join('\n'));
    }
    scratch?.remove();
});

// A fresh page of the page's origin with a ready provider for `context`; `options` go to the
// provider. The page keeps the provider's events in window.heard.
async function openPage(context, options = {}) {
    const page = await browser.newPage();
    await page.goto(pageUrl + '/');
    await page.evaluate(
        async (baseUrl, key, context, options) => {
            const { OpenFeature, ProviderEvents, OFREPWebProvider } = window.OF;
            window.heard = [];
            for (const event of [ProviderEvents.Stale, ProviderEvents.Error, ProviderEvents.ConfigurationChanged])
                OpenFeature.addHandler(event, () => window.heard.push(event));
            await OpenFeature.setContext(context);
            await OpenFeature.setProviderAndWait(
                new OFREPWebProvider({
                    baseUrl,
                    headers: [['Authorization', `Bearer ${key}`]],
                    cacheMode: 'disabled',
                    ...options,
                }),
            );
            window.client = OpenFeature.getClient();
        },
        service.url,
        kKey,
        context,
        options,
    );
    return page;
}

const readAll = (page) =>
    page.evaluate(() => ({
        editor: window.client.getBooleanValue('new-editor', false),
        tabs: window.client.getNumberValue('max-open-tabs', 0),
        banner: window.client.getStringValue('welcome-banner', ''),
        theme: window.client.getObjectValue('editor-theme', {}),
    }));

const ratioIs = (page, value) =>
    page.waitForFunction((value) => window.client.getNumberValue('ratio', 0) === value, { timeout: kPatience }, value);

test('values of every type, and a context change', async () => {
    const page = await openPage({ targetingKey: 'alice', country: 'DE' });
    try {
        assert.deepEqual(await readAll(page), {
            editor: true,
            tabs: 12,
            banner: 'Willkommen',
            theme: { name: 'light' },
        });
        await page.evaluate(() => window.OF.OpenFeature.setContext({ targetingKey: 'bob' }));
        assert.deepEqual(await readAll(page), { editor: false, tabs: 4, banner: 'Welcome', theme: { name: 'light' } });
    } finally {
        await page.close();
    }
});

test('an admin change reaches the page through the change stream', async () => {
    const opened = loggedAgain('GET /ofrep/v1/events 200 stream');
    const page = await openPage({ targetingKey: 'alice' }, { pollInterval: 0 });
    try {
        await waitFor('the page opens the stream', opened);
        await admin('PUT', '/admin/flags/ratio', { value: 3.75 });
        await ratioIs(page, 3.75);
        assert.ok(await page.evaluate(() => window.heard.includes('PROVIDER_CONFIGURATION_CHANGED')));
    } finally {
        await page.close();
    }
});

test('a polling page is answered 304 while nothing changed', async () => {
    const notModified = loggedAgain('POST /ofrep/v1/evaluate/flags 304');
    const page = await openPage({ targetingKey: 'alice' }, { changeDetection: 'polling', pollInterval: 200 });
    try {
        await waitFor('a 304 for the page', notModified);
    } finally {
        await page.close();
    }
});

test('an outage is reported stale, and the page recovers the values changed meanwhile', async () => {
    const page = await openPage({ targetingKey: 'alice' }, { changeDetection: 'polling', pollInterval: 200 });
    try {
        await admin('POST', '/admin/outage', { mode: 'status', status: 503 });
        try {
            await page.waitForFunction(() => window.heard.includes('PROVIDER_STALE'), { timeout: kPatience });
            await admin('PUT', '/admin/flags/ratio', { value: 9.5 });
        } finally {
            await admin('POST', '/admin/outage', { mode: 'none' });
        }
        await ratioIs(page, 9.5);
        const heard = await page.evaluate(() => window.heard);
        assert.ok(heard.lastIndexOf('PROVIDER_CONFIGURATION_CHANGED') > heard.indexOf('PROVIDER_STALE'), heard.join());
        assert.ok(service.stderr.some((line) => / POST \/ofrep\/v1\/evaluate\/flags 503 /.test(line)));
    } finally {
        await page.close();
    }
});
