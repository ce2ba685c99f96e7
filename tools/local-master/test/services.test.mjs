// What the master offers a peer besides rendezvous and jobs: identify contents,
// Kademlia on the project's protocol id, and circuit relay reservations.
import '../lib/polyfill.mjs'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { after, before, describe, it } from 'node:test'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { KAD_PROTOCOL } from '../lib/protocols.mjs'
import { startMaster } from './helpers.mjs'

describe('master services', () => {
  let master, listening, client, masterId, identified, reserved

  before(async () => {
    ({ master, listening } = await startMaster())
    masterId = peerIdFromString(listening.peer_id)
    client = await createLibp2p({
      start: false,
      // Listening on a /p2p-circuit address through the master asks it for a reservation.
      addresses: { listen: ['/ip4/127.0.0.1/tcp/0', `${listening.tcp}/p2p-circuit`] },
      transports: [tcp(), circuitRelayTransport()],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      services: {
        identify: identify(),
        ping: ping(),
        dht: kadDHT({ protocol: KAD_PROTOCOL, clientMode: true, peerInfoMapper: passthroughMapper })
      }
    })
    identified = new Promise((resolve) => {
      client.addEventListener('peer:identify', (evt) => { if (evt.detail.peerId.equals(masterId)) resolve(evt.detail) })
    })
    reserved = new Promise((resolve) => {
      client.addEventListener('self:peer:update', () => {
        const relayed = client.getMultiaddrs().find((a) => a.toString().includes('/p2p-circuit'))
        if (relayed) resolve(relayed.toString())
      })
    })
    await client.start()
    await client.dial(multiaddr(listening.tcp))
  })

  after(async () => {
    await client?.stop()
    await master?.stop()
  })

  it('identifies as master/0.1.0 with the project protocol version and protocols', { timeout: 30_000 }, async () => {
    const info = await identified
    assert.equal(info.agentVersion, 'master/0.1.0')
    const peer = await client.peerStore.get(masterId)
    assert.equal(new TextDecoder().decode(peer.metadata.get('AgentVersion')), 'master/0.1.0')
    assert.equal(new TextDecoder().decode(peer.metadata.get('ProtocolVersion')), '/vellumark/identify/1.0.0')
    for (const protocol of ['/vellumark/kad/1.0.0', '/vellumark/job/1.0.0', '/rendezvous/1.0.0', '/ipfs/ping/1.0.0',
      '/meshsub/1.1.0', '/meshsub/1.0.0', '/libp2p/circuit/relay/0.2.0/hop']) {
      assert.ok(info.protocols.includes(protocol), `missing ${protocol} in ${info.protocols}`)
    }
  })

  it('answers Kademlia queries on /vellumark/kad/1.0.0', { timeout: 30_000 }, async () => {
    let answered = false
    for await (const event of client.services.dht.getClosestPeers(randomBytes(32), { signal: AbortSignal.timeout(15_000) })) {
      if (event.name === 'PEER_RESPONSE' && event.from.equals(masterId)) answered = true
    }
    assert.ok(answered, 'no PEER_RESPONSE from the master')
  })

  it('grants a circuit relay reservation', { timeout: 30_000 }, async () => {
    const addr = await reserved
    assert.ok(addr.startsWith(listening.tcp + '/p2p-circuit/p2p/'), addr)
  })
})
