'use strict';
// End to end against the stand-in server, with TLS and without.
const { after, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { BUILDS, load, options, collectGarbage, useFreshEmulationRoot, StandInServerProcess, EventLog } = require('./support');

const root = useFreshEmulationRoot();
after(() => {
  collectGarbage();
  fs.rmSync(root, { recursive: true, force: true });
});

function keysOf(text) {
  return Object.keys(JSON.parse(text));
}

for (const build of BUILDS) {
  for (const tls of [true, false]) {
    describe(`${build} build, TLS ${tls ? 'on' : 'off'}: a client and the server`, () => {
      const { VornIpcClient } = load(build);
      let server;
      let client;
      const log = new EventLog();

      after(async () => {
        client?.stop();
        client = null;
        await server?.exit();
      });

      test('connecting reports connecting, rpc-connected, connected in that order', async () => {
        server = await StandInServerProcess.start({ platform: build, root, tls, features: ['alpha', 'beta'] });
        client = new VornIpcClient(options({ features: ['alpha', 'beta', 'gamma'], tlsEnabled: tls }), log.callback);
        assert.equal(client.start(), undefined);
        await log.state('connected');
        assert.deepEqual(log.events.slice(0, 3).map((e) => [e.name, e.payload]), [
          ['connection-state-changed', '{"status":"connecting"}'],
          ['rpc-connected', '{}'],
          ['connection-state-changed', '{"status":"connected"}'],
        ]);
        assert.equal(await client.getConnectionState(), '{"status":"connected"}');
        assert.deepEqual(client.getAcceptedFeatures(), ['alpha', 'beta']);
        const connected = await server.waitFor('client-connected');
        if (tls) assert.equal(connected.fingerprint, (await server.waitFor('bootstrap')).fingerprint);
      });

      test('a request resolves with the response message text', async () => {
        const text = await client.sendRequest('ping', '{"b":1,"a":["\u00e9"]}');
        assert.deepEqual(keysOf(text), ['id', 'action', 'type', 'data']);
        const response = JSON.parse(text);
        assert.equal(response.action, 'ping');
        assert.equal(response.type, 'response');
        assert.deepEqual(response.data, { status: 'success', data: { a: ['\u00e9'], b: 1 } });
        // Objects inside "data" travel with their keys in byte order.
        assert.match(text, /"data":\{"data":\{"a":\["\u00e9"\],"b":1\},"status":"success"\}\}$/);
        const seen = await server.waitFor('request', { predicate: (e) => e.message.action === 'ping' });
        assert.equal(seen.message.id, response.id);
      });

      test('a large request and the small ones made after it go out in call order, answered whole', async () => {
        // Data this long is read and written away from the connection's
        // thread; the calls made after it must not overtake it.
        const long = 'x'.repeat(100000);
        const calls = [
          client.sendRequest('order-long', `{"z":"${long}","m":{"b":1,"a":2},"a":[1,2.5,"\u00e9"]}`),
          client.sendRequest('order-1', '{"b":1,"a":2}'),
          client.sendResponse('order-id', 'order-2', `["${long}"]`),
          client.sendRequest('order-3', 'null'),
        ];
        const [longText, shortText] = await Promise.all(calls);
        const id = JSON.parse(longText).id;
        assert.equal(longText, `{"id":"${id}","action":"order-long","type":"response",`
          + `"data":{"data":{"a":[1,2.5,"\u00e9"],"m":{"a":2,"b":1},"z":"${long}"},"status":"success"}}`);
        assert.deepEqual(JSON.parse(shortText).data, { status: 'success', data: { a: 2, b: 1 } });
        await server.waitFor('response', { predicate: (e) => e.message.action === 'order-2' });
        const seen = server.events.filter((e) => (e.event === 'request' || e.event === 'response')
          && e.message.action.startsWith('order-')).map((e) => e.message.action);
        assert.deepEqual(seen, ['order-long', 'order-1', 'order-2', 'order-3']);
      });

      test('a server request arrives as rpc-request and is answered with sendResponse', async () => {
        const answered = server.request('lookup', { q: 'vorn', n: 2 });
        const event = await log.next('rpc-request');
        assert.deepEqual(keysOf(event.payload), ['action', 'data', 'id', 'type']);
        const request = JSON.parse(event.payload);
        assert.deepEqual([request.action, request.type, request.data], ['lookup', 'request', { n: 2, q: 'vorn' }]);
        assert.equal(await client.sendResponse(request.id, request.action, '{"found":true}'), undefined);
        const response = await answered;
        assert.deepEqual(response, { id: request.id, action: 'lookup', type: 'response', data: { found: true } });
      });

      test('server requests of every length and script arrive whole, in order', async () => {
        // Long before short and non-ASCII beside ASCII: an event must never
        // show what an earlier one left behind.
        const sent = [{ s: 'x'.repeat(5000) }, { s: '\u00e9\u20ac\u{1F600}' }, { s: '' }, { s: 'ab' }, { s: '\u00fc'.repeat(40) }];
        const answered = sent.map((data, i) => server.request(`burst-${i}`, data));
        const events = [];
        for (let i = 0; i < sent.length; i++) events.push(await log.next('rpc-request', (p) => p.action.startsWith('burst-')));
        const requests = events.map((e) => JSON.parse(e.payload));
        assert.deepEqual(requests.map((r) => r.data), sent);
        for (const r of requests) await client.sendResponse(r.id, r.action, 'null');
        await Promise.all(answered);
      });

      test('the client follows the server to its new port after a restart', async () => {
        const oldPort = server.port;
        server.clearEvents();
        const before = log.events.length;
        await server.restart();
        assert.notEqual(server.port, oldPort);
        await log.next('rpc-disconnected');
        await log.state('connected');
        // What the README's lifecycle promises: the old connection's end,
        // "connecting" for the server gone (unless the registration was
        // rewritten before the discovery saw it missing) and for the server
        // back, then the new connection.
        const seen = log.events.slice(before).map((e) => (e.name === 'connection-state-changed' ? JSON.parse(e.payload).status : e.name));
        assert.match(seen.join(' '), /^(rpc-disconnected ){1,2}(connecting ){1,2}rpc-connected connected$/);
        await server.waitFor('client-connected');
        const response = JSON.parse(await client.sendRequest('again', 'null'));
        assert.deepEqual(response.data, { status: 'success', data: null });
      });

      test('stop returns, the accepted features stay and the connection stays open until the next start', async () => {
        const conn = (await server.status()).clients.at(-1);
        server.clearEvents();
        assert.equal(client.stop(), undefined);
        assert.deepEqual(client.getAcceptedFeatures(), ['alpha', 'beta']);
        assert.equal(await client.getConnectionState(), '{"status":"connected"}');
        // The connection's I/O ended with the loop: a request fails at once,
        // not at its limit, and after what the loop's end left to do.
        await assert.rejects(client.sendRequest('late', 'null'),
          { code: 'GenericFailure', message: "Network error: the connection's runtime has shut down" });
        // But stop does not disconnect: the server's end is still open.
        const status = await server.status();
        assert.ok(status.clients.includes(conn), `connection ${conn} is gone: ${JSON.stringify(status)}`);
        assert.ok(!status.endedClients.includes(conn), 'the client closed its end at stop');
        // The next loop's first event disconnects it.
        client.start();
        await log.next('rpc-disconnected');
        const gone = await server.waitFor('client-disconnected', { predicate: (e) => e.conn === conn });
        assert.equal(gone.reason, undefined);
        await log.state('connected');
      });
    });
  }
}
