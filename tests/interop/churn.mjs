// Peers that come and go, for the peer churn benchmark. One JSON line when done.
//   node churn.mjs <worker /p2p/ address> <peers> <hold secs>
// Each peer has a fresh identity (Noise, yamux, identify, ping), dials the worker, stays idle for
// the hold and leaves.
const { makeNode, print } = await import('./lib/node.mjs')
const { ping } = await import('@libp2p/ping')
const { multiaddr } = await import('@multiformats/multiaddr')

const [addr, peersText, holdText] = process.argv.slice(2)
const target = multiaddr(addr)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// Dials go out a few at a time: the worker admits only so many handshakes at once.
const DIALS_AT_ONCE = 16
const nodes = []
let connected = 0
let failed = 0
let left = Number(peersText)
await Promise.all(Array.from({ length: DIALS_AT_ONCE }, async () => {
  while (left > 0) {
    left--
    const node = await makeNode({ services: { ping: ping() } })
    nodes.push(node)
    try {
      await node.dial(target, { signal: AbortSignal.timeout(10000) })
      connected++
    } catch {
      failed++
    }
  }
}))
await sleep(Number(holdText) * 1000)
await Promise.all(nodes.map((n) => n.stop().catch(() => {})))
print({ event: 'done', connected, failed })
process.exit(0)
