// A js-libp2p peer for interoperability tests. Listens on TCP and WebSocket on 127.0.0.1,
// prints one JSON line with its peer id and addresses, then one JSON line per event.
//
//   node peer.mjs [--transports tcp,ws] [--dial <multiaddr>] [--ping]
//
// Events: {"event":"connected","remote":"..."} after a dial, {"event":"inbound","remote":"..."}
// when a peer connects, {"event":"ping","rtt":n} after --ping, {"event":"error","error":"..."}.
// Ends on SIGTERM, SIGINT or when standard input closes.


import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { webSockets } from '@libp2p/websockets'
import { multiaddr } from '@multiformats/multiaddr'
import { makeNode, print } from './lib/node.mjs'

function parseArgs (argv) {
  const opts = { transports: ['tcp', 'ws'], dial: null, ping: false }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--transports') opts.transports = argv[++i].split(',').filter(Boolean)
    else if (a === '--dial') opts.dial = argv[++i]
    else if (a === '--ping') opts.ping = true
    else throw new Error(`unknown argument ${a}`)
  }
  return opts
}


const opts = parseArgs(process.argv.slice(2))
const listen = []
const transports = []
if (opts.transports.includes('tcp')) {
  listen.push('/ip4/127.0.0.1/tcp/0')
  transports.push(tcp())
}
if (opts.transports.includes('ws')) {
  listen.push('/ip4/127.0.0.1/tcp/0/ws')
  transports.push(webSockets())
}

const node = await makeNode({ listen, transports, services: { ping: ping() } })

node.addEventListener('connection:open', (evt) => {
  const conn = evt.detail
  if (conn.direction === 'inbound') print({ event: 'inbound', remote: conn.remoteAddr.toString(), peer: conn.remotePeer.toString() })
})

print({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

if (opts.dial) {
  try {
    const conn = await node.dial(multiaddr(opts.dial))
    print({ event: 'connected', remote: conn.remoteAddr.toString(), peer: conn.remotePeer.toString() })
    if (opts.ping) print({ event: 'ping', rtt: await node.services.ping.ping(multiaddr(opts.dial)) })
  } catch (err) {
    print({ event: 'error', error: String(err?.message ?? err) })
  }
}

let stopping = false
const stop = async () => {
  if (stopping) return
  stopping = true
  await node.stop()
  process.exit(0)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
process.stdin.on('end', stop)
process.stdin.resume()
