// js-libp2p peers for the circuit relay tests, driven over stdin/stdout with one JSON object a
// line. Listens on 127.0.0.1 over TCP with Noise, Yamux and identify.
//
//   node relay_peer.mjs relay [json]   a circuit relay v2 server; json holds reservation
//                                      settings (reservationTtl, defaultDurationLimit ms,
//                                      defaultDataLimit bytes, applyDefaultLimit)
//   node relay_peer.mjs peer [circuit] a relay client; with a circuit address
//                                      ("<relay addr>/p2p/RELAY/p2p-circuit") it reserves there
//
// The peer answers job requests (frame codec) with the bytes reversed, also on relayed
// (limited) connections. Commands: {"cmd":"dial","addr"} {"cmd":"request","peer"|"addr",
// "data":hex,"timeout_ms"} {"cmd":"exit"}

import { JOB_PROTOCOL as JOB, frame, hex, makeNode, print as out } from './lib/node.mjs'
import { tcp } from '@libp2p/tcp'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { byteStream } from 'it-byte-stream'
import readline from 'node:readline'


const role = process.argv[2] ?? 'peer'
const arg = process.argv[3]
const listen = ['/ip4/127.0.0.1/tcp/0']
const services = {}
const transports = [tcp()]
if (role === 'relay') {
  const reservations = arg ? JSON.parse(arg) : {}
  if (reservations.defaultDataLimit != null) reservations.defaultDataLimit = BigInt(reservations.defaultDataLimit)
  services.relay = circuitRelayServer({ reservations })
} else {
  transports.push(circuitRelayTransport())
  if (arg) listen.push(arg)
}

const node = await makeNode({ start: false, listen, transports, userAgent: `js-relay-${role}/1.0.0`, services })

node.addEventListener('connection:open', (evt) => {
  const c = evt.detail
  out({ event: 'connection', peer: c.remotePeer.toString(), addr: c.remoteAddr.toString(), direction: c.direction, limited: c.limits != null })
})
node.addEventListener('connection:close', (evt) => {
  const c = evt.detail
  out({ event: 'connection_closed', peer: c.remotePeer.toString(), addr: c.remoteAddr.toString() })
})
let reserved = false
node.addEventListener('self:peer:update', () => {
  const circuits = node.getMultiaddrs().map((a) => a.toString()).filter((a) => a.includes('/p2p-circuit'))
  if (circuits.length > 0 && !reserved) {
    reserved = true
    out({ event: 'reserved', addrs: circuits })
  }
})

async function readFrameFrom (bs, signal) {
  const head = (await bs.read({ bytes: 4, signal })).subarray()
  const n = Buffer.from(head).readUInt32BE(0)
  if (n === 0) return new Uint8Array(0)
  return (await bs.read({ bytes: n, signal })).subarray()
}

if (role !== 'relay') {
  await node.handle(JOB, async ({ stream, connection }) => {
    try {
      const bs = byteStream(stream)
      const req = await readFrameFrom(bs)
      out({ event: 'request', peer: connection.remotePeer.toString(), addr: connection.remoteAddr.toString(), data: hex(req) })
      await bs.write(frame(Uint8Array.from(req).reverse()))
      await stream.close()
      out({ event: 'response_sent', peer: connection.remotePeer.toString() })
    } catch (e) {
      out({ event: 'inbound_error', error: String(e?.message ?? e) })
    }
  }, { runOnLimitedConnection: true })
}

await node.start()
out({ event: 'listening', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

async function handle (cmd) {
  switch (cmd.cmd) {
    case 'dial': {
      const conn = await node.dial(multiaddr(cmd.addr))
      out({ event: 'dialed', peer: conn.remotePeer.toString(), addr: conn.remoteAddr.toString(), limited: conn.limits != null })
      break
    }
    case 'request': {
      const signal = AbortSignal.timeout(cmd.timeout_ms ?? 10000)
      const target = cmd.addr ? multiaddr(cmd.addr) : peerIdFromString(cmd.peer)
      let stream
      try {
        stream = await node.dialProtocol(target, JOB, { signal, runOnLimitedConnection: true })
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
