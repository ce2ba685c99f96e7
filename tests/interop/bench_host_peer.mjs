// Baseline figures of js-libp2p for bench/host: two js nodes in this process on 127.0.0.1 TCP.
//   node bench_host_peer.mjs <megabytes>
// Prints one JSON line: throughput of one yamux stream over Noise, connection set-up to
// identify done, the process's RSS with one idle listening node, and with two nodes and one
// connection open.
import { makeNode } from './lib/node.mjs'
import { ping } from '@libp2p/ping'

const megabytes = Number(process.argv[2] ?? 64)
const make = () => makeNode({ services: { ping: ping() } })
const a = await make()
await new Promise((resolve) => setTimeout(resolve, 200))
const rssIdle = process.memoryUsage().rss
const b = await make()

// Set-up: dial until identify has run on the dialer's side.
const identified = new Promise((resolve) => a.addEventListener('peer:identify', resolve, { once: true }))
const t0 = process.hrtime.bigint()
await a.dial(b.getMultiaddrs()[0])
await identified
const setupMs = Number(process.hrtime.bigint() - t0) / 1e6
const rssOneConnection = process.memoryUsage().rss

// Throughput: b sinks one stream; a writes `megabytes` MiB in 64 KiB chunks.
const PROTO = '/bench/sink/1.0.0'
let received = 0
const done = Promise.withResolvers()
await b.handle(PROTO, async ({ stream }) => {
  for await (const chunk of stream.source) received += chunk.byteLength
  done.resolve()
})
const total = megabytes * 1024 * 1024
const chunk = new Uint8Array(64 * 1024)
const stream = await a.dialProtocol(b.peerId, PROTO)
const t1 = process.hrtime.bigint()
await stream.sink((async function * () { for (let sent = 0; sent < total; sent += chunk.length) yield chunk })())
await done.promise
const seconds = Number(process.hrtime.bigint() - t1) / 1e9
process.stdout.write(JSON.stringify({ mib_per_s: received / 1048576 / seconds, setup_ms: setupMs, rss_bytes: rssOneConnection, idle_rss_bytes: rssIdle }) + '\n')
await a.stop()
await b.stop()
process.exit(0)
