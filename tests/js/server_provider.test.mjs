// @openfeature/server-sdk with @openfeature/ofrep-provider against qo-flag-service with a client
// key: every value type, a list and a null as the service answers them, a change through the
// admin API seen on the next evaluation, and the error answers the provider must turn into the
// caller's default.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { OpenFeature } from '@openfeature/server-sdk';
import { OFREPProvider } from '@openfeature/ofrep-provider';
import { startFlagService } from './support/service.mjs';

const kKey = 'js-server-key-31c9';
const kFlags = {
    flags: {
        'new-editor': { value: false, targets: { alice: true } },
        'max-open-tabs': { value: 8, targets: { alice: 12 } },
        ratio: { value: 2.5 },
        'welcome-banner': {
            value: 'Welcome',
            rules: [{ attribute: 'country', in: ['DE'], value: 'Willkommen' }],
        },
        'editor-theme': { value: { name: 'light' } },
        'recent-files': { value: ['a.txt', 'b.txt'] },
        'no-value-yet': { value: null },
        switched: { value: true, disabled: true },
    },
};

let service;
let client;

async function admin(method, path, body) {
    const response = await fetch(service.url + path, { method, body: JSON.stringify(body) });
    assert.equal(response.status, 200, await response.text());
}

before(async () => {
    service = await startFlagService({ flags: kFlags, args: ['--client-key', kKey] });
    await OpenFeature.setProviderAndWait(
        new OFREPProvider({ baseUrl: service.url, headers: { Authorization: `Bearer ${kKey}` } }),
    );
    client = OpenFeature.getClient();
});

after(async () => {
    await OpenFeature.close();
    const { code } = await service.stop();
    assert.equal(code, 0, service.stderr.join('\n'));
});

test('values of every type, as the context targets them', async () => {
    const alice = { targetingKey: 'alice', country: 'DE' };
    const bob = { targetingKey: 'bob' };
    const rows = [
        ['boolean', 'new-editor', false, alice, true, 'TARGETING_MATCH'],
        ['boolean', 'new-editor', true, bob, false, 'UNKNOWN'],
        ['number', 'max-open-tabs', 0, alice, 12, 'TARGETING_MATCH'],
        ['number', 'ratio', 0, bob, 2.5, 'STATIC'],
        ['string', 'welcome-banner', '', alice, 'Willkommen', 'TARGETING_MATCH'],
        ['object', 'editor-theme', {}, bob, { name: 'light' }, 'STATIC'],
        // A list is read as the object-typed value it is.
        ['object', 'recent-files', {}, bob, ['a.txt', 'b.txt'], 'STATIC'],
    ];
    const read = {
        boolean: (...a) => client.getBooleanDetails(...a),
        number: (...a) => client.getNumberDetails(...a),
        string: (...a) => client.getStringDetails(...a),
        object: (...a) => client.getObjectDetails(...a),
    };
    for (const [type, key, fallback, context, value, reason] of rows) {
        const details = await read[type](key, fallback, context);
        assert.deepEqual([details.value, details.reason, details.errorCode], [value, reason, undefined], key);
    }
});

test('a value OFREP cannot carry, a disabled flag, a wrong type and a missing flag give the default', async () => {
    const bob = { targetingKey: 'bob' };
    const fallback = { fallback: true };
    const rows = [
        // A null is answered without a value: read as null, it would be taken for an object.
        ['object', 'no-value-yet', fallback],
        ['object', 'switched', fallback],
        ['string', 'recent-files', 'none'],
        ['boolean', 'ratio', true],
        ['boolean', 'no-such-flag', true],
    ];
    for (const [type, key, value] of rows) {
        const details =
            type === 'object'
                ? await client.getObjectDetails(key, value, bob)
                : type === 'string'
                  ? await client.getStringDetails(key, value, bob)
                  : await client.getBooleanDetails(key, value, bob);
        assert.deepEqual(details.value, value, key);
    }
    const missing = await client.getBooleanDetails('no-such-flag', true, bob);
    assert.equal(missing.errorCode, 'FLAG_NOT_FOUND');
    const mismatch = await client.getStringDetails('recent-files', 'none', bob);
    assert.equal(mismatch.errorCode, 'TYPE_MISMATCH');
});

test('an admin change is seen on the next evaluation', async () => {
    const bob = { targetingKey: 'bob' };
    assert.equal(await client.getNumberValue('ratio', 0, bob), 2.5);
    await admin('PUT', '/admin/flags/ratio', { value: 4.25 });
    assert.equal(await client.getNumberValue('ratio', 0, bob), 4.25);
});

test('a staged 401 and a context without a targeting key give the default with an error', async () => {
    await admin('POST', '/admin/outage', { mode: 'status', status: 401 });
    try {
        const refused = await client.getNumberDetails('ratio', -1, { targetingKey: 'bob' });
        assert.equal(refused.value, -1);
        assert.equal(refused.reason, 'ERROR');
        assert.ok(refused.errorCode, JSON.stringify(refused));
    } finally {
        await admin('POST', '/admin/outage', { mode: 'none' });
    }
    const invalid = await client.getNumberDetails('ratio', -1, { country: 'DE' });
    assert.equal(invalid.value, -1);
    assert.equal(invalid.reason, 'ERROR');
    assert.equal(await client.getNumberValue('ratio', -1, { targetingKey: 'bob' }), 4.25);
});
