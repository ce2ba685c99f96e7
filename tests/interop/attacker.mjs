// Strangers that try to crowd a worker out, for the chaos soak. One JSON line when done.
//   node attacker.mjs pings  <worker /p2p/ address> <identities> <streams each> <hold secs>
//     each identity opens that many ping streams and holds them idle
//   node attacker.mjs gossip <worker /p2p/ address> <identities> <messages each> <bytes each>
//     each identity publishes signed messages of that size on the heartbeat topic

const { makeNode, print: out } = await import('./lib/node.mjs')
const { multiaddr } = await import('@multiformats/multiaddr')

const [mode, addr, identitiesText, countText, lastText] = process.argv.slice(2)
const target = multiaddr(addr)
const identities = Number(identitiesText)
const count = Number(countText)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const TOPIC = '/vellumark/workers/heartbeat'

async function holdPings (holdSecs) {
  const nodes = []
  let opened = 0
  let failed = 0
  await Promise.all(Array.from({ length: identities }, async () => {
    const node = await makeNode()
    nodes.push(node)
    for (let i = 0; i < count; i++) {
      try {
        await node.dialProtocol(target, '/ipfs/ping/1.0.0', { maxOutboundStreams: 100000, signal: AbortSignal.timeout(5000) })
        opened++
      } catch {
        failed++
      }
    }
  }))
  await sleep(holdSecs * 1000)
  await Promise.all(nodes.map((n) => n.stop().catch(() => {})))
  out({ event: 'done', mode, identities, opened, failed })
}

async function floodGossip (size) {
  const { gossipsub } = await import('@chainsafe/libp2p-gossipsub')
  let published = 0
  let failed = 0
  const nodes = []
  await Promise.all(Array.from({ length: identities }, async () => {
    const node = await makeNode({
      services: { pubsub: gossipsub({ globalSignaturePolicy: 'StrictSign', emitSelf: false, maxOutboundBufferSize: 1 << 30 }) }
    })
    nodes.push(node)
    node.services.pubsub.subscribe(TOPIC)
    try {
      await node.dial(target, { signal: AbortSignal.timeout(5000) })
    } catch {
      failed += count
      return
    }
    // The worker's subscription arrives shortly after the connection.
    for (let i = 0; i < 50 && node.services.pubsub.getSubscribers(TOPIC).length === 0; i++) await sleep(100)
    for (let i = 0; i < count; i++) {
      try {
        await node.services.pubsub.publish(TOPIC, crypto.getRandomValues(new Uint8Array(size)))
        published++
      } catch {
        failed++
      }
    }
  }))
  await sleep(1000)
  await Promise.all(nodes.map((n) => n.stop().catch(() => {})))
  out({ event: 'done', mode, identities, published, failed, bytes: published * size })
}

if (mode === 'pings') await holdPings(Number(lastText))
else if (mode === 'gossip') await floodGossip(Number(lastText))
else throw new Error(`unknown mode ${mode}`)
process.exit(0)
