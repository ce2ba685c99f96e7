// js-libp2p nodes for the hole-punching tests behind NATs (network namespaces), driven over
// stdin/stdout with one JSON object a line. TCP, Noise, Yamux and identify, like every peer here.
//
//   node dcutr_peer.mjs relay --listen <ma> [--fresh-dial-back] [--reservation-ttl <s>]
//                                             a circuit relay v2 server with the AutoNAT service;
//                                             with --fresh-dial-back its AutoNAT dials back on a
//                                             new connection within 10 s (see below); its
//                                             reservations last <s> seconds (default 2 h)
//   node dcutr_peer.mjs peer --listen <ma> [--reserve <relay ma>/p2p-circuit]
//                                             a relay client with DCUtR; it reserves at the relay
//                                             when asked to
//
// The peer answers job requests (frame codec) with the bytes reversed, also on relayed
// (limited) connections, and says over which address each arrived. Events: listening,
// reserved, connection, connection_closed, request, response, request_failed.
// Commands: {"cmd":"dial","addr"} {"cmd":"request","peer"|"addr","data":hex,"timeout_ms"}
// {"cmd":"connections","peer"} {"cmd":"exit"}

import { JOB_PROTOCOL as JOB, frame, hex, makeNode, print as out } from './lib/node.mjs'
import { autoNAT } from '@libp2p/autonat'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { dcutr } from '@libp2p/dcutr'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { byteStream } from 'it-byte-stream'
import readline from 'node:readline'

const role = process.argv[2]
const opts = { listen: null, reserve: null, freshDialBack: false, reservationTtl: null }
for (let i = 3; i < process.argv.length; i++) {
  const a = process.argv[i]
  if (a === '--listen') opts.listen = process.argv[++i]
  else if (a === '--reserve') opts.reserve = process.argv[++i]
  else if (a === '--fresh-dial-back') opts.freshDialBack = true
  else if (a === '--reservation-ttl') opts.reservationTtl = Number(process.argv[++i]) * 1000
  else throw new Error(`unknown argument ${a}`)
}
if (opts.listen == null) throw new Error('--listen is required')

const listen = [opts.listen]
const transports = [tcp()]
let services
if (role === 'relay') {
  const reservations = opts.reservationTtl != null ? { reservationTtl: opts.reservationTtl } : {}
  services = { relay: circuitRelayServer({ reservations }), autoNAT: autoNAT() }
} else if (role === 'peer') {
  transports.push(circuitRelayTransport())
  if (opts.reserve) listen.push(opts.reserve)
  services = { dcutr: dcutr() }
} else {
  throw new Error(`unknown role ${role}`)
}

const node = await makeNode({ start: false, listen, transports, userAgent: `js-dcutr-${role}/1.0.0`, services })

// @libp2p/autonat 2.0's server "dials back" with connectionManager.openConnection, which hands
// back the connection the request came on (the client is always connected): it answers OK only
// when the address asked for is that connection's remote address, E_DIAL_ERROR otherwise, and
// in both cases closes that connection first, so the answer never arrives. With
// --fresh-dial-back its dial-back opens a new connection (force) within 10 s, so the answer
// reaches a client that waits 30 s: what the AutoNAT protocol asks of a server.
if (opts.freshDialBack) {
  const service = node.services.autoNAT
  const components = service.components
  const manager = components.connectionManager
  const fresh = new Proxy(manager, {
    get (target, prop) {
      if (prop === 'openConnection') {
        return (addr, options = {}) => {
          // A timer of our own: node 20 may collect an AbortSignal.timeout joined with
          // AbortSignal.any before it fires.
          const bound = new AbortController()
          const timer = setTimeout(() => bound.abort(new Error('dial-back timed out')), 10_000)
          options.signal?.addEventListener('abort', () => bound.abort(options.signal.reason), { once: true })
          return target.openConnection(addr, { ...options, force: true, signal: bound.signal })
            .finally(() => clearTimeout(timer))
        }
      }
      const v = target[prop]
      return typeof v === 'function' ? v.bind(target) : v
    }
  })
  service.components = new Proxy(components, {
    get (target, prop) { return prop === 'connectionManager' ? fresh : target[prop] }
  })
}

const describe = (c) => ({ peer: c.remotePeer.toString(), addr: c.remoteAddr.toString(), direction: c.direction, limited: c.limits != null })
node.addEventListener('connection:open', (evt) => out({ event: 'connection', ...describe(evt.detail) }))
node.addEventListener('connection:close', (evt) => out({ event: 'connection_closed', ...describe(evt.detail) }))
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

if (role === 'peer') {
  await node.handle(JOB, async ({ stream, connection }) => {
    try {
      const bs = byteStream(stream)
      const req = await readFrameFrom(bs)
      out({ event: 'request', peer: connection.remotePeer.toString(), addr: connection.remoteAddr.toString(), data: hex(req) })
      await bs.write(frame(Uint8Array.from(req).reverse()))
      await stream.close()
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
      out({ event: 'dialed', ...describe(conn) })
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
    case 'connections': {
      const conns = node.getConnections(peerIdFromString(cmd.peer)).map(describe)
      out({ event: 'connections', connections: conns })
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
