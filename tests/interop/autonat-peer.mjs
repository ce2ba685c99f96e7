// A js-libp2p peer for the AutoNAT tests. Prints one JSON line with its peer id and addresses,
// then one JSON line per result.
//
//   node autonat-peer.mjs [--listen <multiaddr>] [--probe <multiaddr> [--ask <multiaddr>]...
//                         [--foreign-id]]
//
// Always runs the js AutoNAT service (client and server). With --probe it also asks the peer at
// that address to dial it back at the --ask addresses, with js-libp2p's own AutoNAT message
// codec, and prints {"event":"response","status":"...","statusText":"...","addr":"..."};
// --foreign-id names another peer id in the request. Ends on SIGTERM, SIGINT or when standard
// input closes.


import { autoNAT } from '@libp2p/autonat'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { lpStream } from 'it-length-prefixed-stream'
import { makeNode, print } from './lib/node.mjs'
// The package exports only its service; the message codec is its generated protons module.
import { Message } from './node_modules/@libp2p/autonat/dist/src/pb/index.js'

function parseArgs (argv) {
  const opts = { listen: '/ip4/127.0.0.1/tcp/0', probe: null, ask: [], foreignId: false }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--listen') opts.listen = argv[++i]
    else if (a === '--probe') opts.probe = argv[++i]
    else if (a === '--ask') opts.ask.push(argv[++i])
    else if (a === '--foreign-id') opts.foreignId = true
    else throw new Error(`unknown argument ${a}`)
  }
  return opts
}

const statusName = (s) => Object.keys(Message.ResponseStatus).find((k) => Message.ResponseStatus[k] === s) ?? String(s)

const opts = parseArgs(process.argv.slice(2))

const node = await makeNode({ listen: [opts.listen], services: { autoNAT: autoNAT() } })

print({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

if (opts.probe) {
  try {
    const stream = await node.dialProtocol(multiaddr(opts.probe), '/libp2p/autonat/1.0.0')
    const messages = lpStream(stream)
    const id = opts.foreignId
      ? peerIdFromPrivateKey(await generateKeyPair('Ed25519')).toMultihash().bytes
      : node.peerId.toMultihash().bytes
    await messages.write(Message.encode({
      type: Message.MessageType.DIAL,
      dial: { peer: { id, addrs: opts.ask.map((a) => multiaddr(a).bytes) } }
    }))
    const response = Message.decode(await messages.read())
    await stream.close()
    const r = response.dialResponse ?? {}
    print({
      event: 'response',
      type: response.type,
      status: statusName(r.status),
      statusText: r.statusText ?? '',
      addr: r.addr != null ? multiaddr(r.addr).toString() : ''
    })
  } catch (err) {
    print({ event: 'error', error: String(err?.message ?? err) })
  }
}

const stop = async () => {
  await node.stop()
  process.exit(0)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
process.stdin.on('end', stop)
process.stdin.resume()
