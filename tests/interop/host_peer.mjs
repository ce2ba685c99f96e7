// A js-libp2p peer for the host interop tests, driven over stdin/stdout with one JSON object a
// line. It listens on 127.0.0.1 over TCP and WebSocket, speaks Noise, Yamux, identify, ping and
// the job protocol, and reports what it sees.
//
// Job requests it receives are answered by their first byte: 1 = answer with the bytes
// reversed, 2 = never answer, 3 = reset the stream after reading the request.
//
// Commands: {"cmd":"dial","addr"} {"cmd":"ping","peer"} {"cmd":"request","peer","data":hex,
// "timeout_ms"} {"cmd":"request_reset","peer"} {"cmd":"exit"}

import { JOB_PROTOCOL as JOB, frame, hex, makeNode, print as out } from './lib/node.mjs'
import { tcp } from '@libp2p/tcp'
import { webSockets } from '@libp2p/websockets'
import * as wsFilters from '@libp2p/websockets/filters'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { byteStream } from 'it-byte-stream'
import readline from 'node:readline'

const node = await makeNode({
  start: false,
  listen: ['/ip4/127.0.0.1/tcp/0', '/ip4/127.0.0.1/tcp/0/ws'],
  transports: [tcp(), webSockets({ filter: wsFilters.all })],
  userAgent: 'js-interop/1.0.0',
  // A short inbound ping timeout: js resets its side of a ping stream that long after the
  // stream's first read began, so the worker's reused ping streams get reset between pings.
  services: { ping: ping({ timeout: 1500 }) }
})
node.services.identify.host.protocolVersion = '/js-interop/id/1.0.0'

node.addEventListener('peer:identify', (evt) => {
  const d = evt.detail
  out({
    event: 'identify',
    peer: d.peerId.toString(),
    agent: d.agentVersion,
    protocolVersion: d.protocolVersion,
    protocols: d.protocols,
    listenAddrs: d.listenAddrs.map((a) => a.toString()),
    observedAddr: d.observedAddr?.toString() ?? null
  })
})
node.addEventListener('connection:open', (evt) => {
  out({ event: 'connection', peer: evt.detail.remotePeer.toString(), addr: evt.detail.remoteAddr.toString(), direction: evt.detail.direction })
})

async function readFrameFrom (bs, signal) {
  const head = (await bs.read({ bytes: 4, signal })).subarray()
  const n = Buffer.from(head).readUInt32BE(0)
  if (n === 0) return new Uint8Array(0)
  return (await bs.read({ bytes: n, signal })).subarray()
}

await node.handle(JOB, async ({ stream, connection }) => {
  try {
    const bs = byteStream(stream)
    const req = await readFrameFrom(bs)
    out({ event: 'request', peer: connection.remotePeer.toString(), data: hex(req) })
    const mode = req[0]
    if (mode === 2) return // hold the stream open; never answer
    if (mode === 3) { stream.abort(new Error('reset by test')); return }
    await bs.write(frame(Uint8Array.from(req).reverse()))
    await stream.close()
    out({ event: 'response_sent', peer: connection.remotePeer.toString() })
  } catch (e) {
    out({ event: 'inbound_error', error: String(e?.message ?? e) })
  }
})

await node.start()
out({ event: 'listening', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const target = (peer) => peerIdFromString(peer)

async function handle (cmd) {
  switch (cmd.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(cmd.addr))
      out({ event: 'dialed', peer: conn.remotePeer.toString() })
      break
    }
    case 'ping': {
      const rtt = await node.services.ping.ping(target(cmd.peer))
      out({ event: 'pong', rtt })
      break
    }
    case 'request': {
      const signal = AbortSignal.timeout(cmd.timeout_ms ?? 10000)
      let stream
      try {
        stream = await node.dialProtocol(target(cmd.peer), JOB, { signal })
        const bs = byteStream(stream)
        await bs.write(frame(Buffer.from(cmd.data, 'hex')), { signal })
        await stream.closeWrite()
        const resp = await readFrameFrom(bs, signal)
        await stream.close()
        out({ event: 'response', data: hex(resp) })
      } catch (e) {
        stream?.abort(e)
        out({ event: 'request_failed', error: String(e?.message ?? e), timeout: signal.aborted })
      }
      break
    }
    case 'request_reset': {
      const stream = await node.dialProtocol(target(cmd.peer), JOB)
      await byteStream(stream).write(Buffer.from([0, 0, 0, 10, 1, 2]))
      stream.abort(new Error('reset by test'))
      out({ event: 'reset_done' })
      break
    }
    case 'exit':
      await node.stop()
      out({ event: 'stopped' })
      process.exit(0)
  }
}

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', (line) => {
  if (!line.trim()) return
  handle(JSON.parse(line)).catch((e) => out({ event: 'error', cmd: line, error: String(e?.message ?? e) }))
})
rl.on('close', async () => { await node.stop(); process.exit(0) })
