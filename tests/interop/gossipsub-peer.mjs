// A js-libp2p gossipsub peer (StrictSign) for the gossipsub interop test. Prints JSON lines:
//   {"event":"listening","peerId":..,"addrs":[..]}
//   {"event":"subscribed","peer":..,"topic":..}     a peer joined a topic
//   {"event":"mesh","peers":[..]}                    our mesh for the topic changed
//   {"event":"message","from":..,"topic":..,"data":hex,"seqno":hex,"hasKey":bool}
//   {"event":"published","recipients":n} / {"event":"publish-error","error":..}
// Reads commands on stdin: "publish <hex>". Topic: argv[2] or the worker heartbeat topic.

const { hex, makeNode, print: out } = await import('./lib/node.mjs')
const { gossipsub } = await import('@chainsafe/libp2p-gossipsub')
const { createInterface } = await import('node:readline')

const topic = process.argv[2] ?? '/vellumark/workers/heartbeat'

const node = await makeNode({
  services: { pubsub: gossipsub({ globalSignaturePolicy: 'StrictSign', emitSelf: false, heartbeatInterval: 500 }) }
})
const pubsub = node.services.pubsub
pubsub.subscribe(topic)

pubsub.addEventListener('subscription-change', (e) => {
  for (const s of e.detail.subscriptions) {
    if (s.subscribe) out({ event: 'subscribed', peer: e.detail.peerId.toString(), topic: s.topic })
  }
})
pubsub.addEventListener('message', (e) => {
  const m = e.detail
  out({ event: 'message', from: m.from?.toString(), topic: m.topic, data: hex(m.data),
        seqno: m.sequenceNumber === undefined ? '' : m.sequenceNumber.toString(16).padStart(16, '0'),
        hasKey: m.key !== undefined })
})
let lastMesh = ''
setInterval(() => {
  const mesh = pubsub.getMeshPeers(topic).map(String).sort()
  const text = mesh.join(',')
  if (text !== lastMesh) { lastMesh = text; out({ event: 'mesh', peers: mesh }) }
}, 100)

createInterface({ input: process.stdin }).on('line', async (line) => {
  const [cmd, arg] = line.trim().split(' ')
  if (cmd !== 'publish') return
  try {
    const r = await pubsub.publish(topic, Buffer.from(arg ?? '', 'hex'))
    out({ event: 'published', recipients: r.recipients.length })
  } catch (err) {
    out({ event: 'publish-error', error: String(err) })
  }
})

await node.start()
out({ event: 'listening', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
process.on('SIGTERM', async () => { await node.stop(); process.exit(0) })
