// The master's rendezvous server, driven by an in-process js client.
import '../lib/polyfill.mjs'
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { PeerRecord, RecordEnvelope } from '@libp2p/peer-record'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { MessageType, registerAt, rendezvousExchange, signedPeerRecord } from '../lib/rendezvous.mjs'
import { startMaster } from './helpers.mjs'

async function clientNode () {
  const privateKey = await generateKeyPair('Ed25519')
  const node = await createLibp2p({
    privateKey,
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify() }
  })
  return { node, privateKey }
}

describe('rendezvous server', () => {
  let master, masterAddr, client, privateKey, stranger
  const addrs = [multiaddr('/ip4/127.0.0.1/tcp/4999')]

  before(async () => {
    ({ master, listening: { tcp: masterAddr } } = await startMaster())
    stranger = await generateKeyPair('Ed25519')
    ;({ node: client, privateKey } = await clientNode())
    await client.dial(multiaddr(masterAddr))
  })

  after(async () => {
    await client?.stop()
    await master?.stop()
  })

  const own = (extra = {}) => signedPeerRecord({ peerId: client.peerId, privateKey, multiaddrs: addrs, ...extra })
  const peer = () => multiaddr(masterAddr)

  const cases = [
    { name: 'granted the requested ttl', ns: 'workers', ttl: 60, record: own, status: 'OK', grantedTtl: 60 },
    { name: 'without ttl gets 7200', ns: 'workers', ttl: undefined, record: own, status: 'OK', grantedTtl: 7200 },
    { name: 'ttl 0 gets 7200', ns: 'workers', ttl: 0, record: own, status: 'OK', grantedTtl: 7200 },
    { name: 'a larger ttl is clamped to 7200', ns: 'workers', ttl: 259200, record: own, status: 'OK', grantedTtl: 7200 },
    { name: 'tampered signature', ns: 'workers', ttl: 7200, record: () => own({ tamper: true }), status: 'E_INVALID_SIGNED_PEER_RECORD' },
    {
      name: 'record of another peer',
      ns: 'workers',
      ttl: 7200,
      record: () => signedPeerRecord({ peerId: peerIdFromPrivateKey(stranger), privateKey: stranger, multiaddrs: addrs }),
      status: 'E_NOT_AUTHORIZED'
    },
    {
      name: 'own record signed by another key',
      ns: 'workers',
      ttl: 7200,
      record: () => signedPeerRecord({ peerId: client.peerId, privateKey: stranger, multiaddrs: addrs }),
      status: 'E_INVALID_SIGNED_PEER_RECORD'
    },
    {
      name: 'envelope that holds no peer record',
      ns: 'workers',
      ttl: 7200,
      record: async () => {
        const notARecord = { domain: PeerRecord.DOMAIN, codec: Uint8Array.from([0x03, 0x02]), marshal: () => Uint8Array.from([1, 2, 3]) }
        return (await RecordEnvelope.seal(notARecord, privateKey)).marshal()
      },
      status: 'E_INVALID_SIGNED_PEER_RECORD'
    },
    { name: 'missing record', ns: 'workers', ttl: 7200, record: async () => undefined, status: 'E_INVALID_SIGNED_PEER_RECORD' },
    { name: 'undecodable record', ns: 'workers', ttl: 7200, record: async () => Uint8Array.from([0xff, 0x01]), status: 'E_INVALID_SIGNED_PEER_RECORD' },
    { name: 'empty namespace', ns: '', ttl: 7200, record: own, status: 'E_INVALID_NAMESPACE' },
    { name: 'namespace over 255 bytes', ns: 'n'.repeat(256), ttl: 7200, record: own, status: 'E_INVALID_NAMESPACE' }
  ]

  for (const c of cases) {
    it(`REGISTER: ${c.name} -> ${c.status}`, { timeout: 30_000 }, async () => {
      const result = await registerAt(client, peer(), { namespace: c.ns, ttl: c.ttl, signedPeerRecord: await c.record() })
      assert.equal(result.type, MessageType.REGISTER_RESPONSE)
      assert.equal(result.statusName, c.status, result.statusText)
      if (c.status === 'OK') {
        assert.equal(result.ttl, c.grantedTtl)
        const event = await master.waitFor((e) => e.event === 'rendezvous_registered' && e.ttl === c.grantedTtl && e.requested_ttl === (c.ttl ?? 0))
        assert.equal(event.namespace, c.ns)
        assert.equal(event.peer_id, client.peerId.toString())
        assert.deepEqual(event.addrs, addrs.map(String))
      } else {
        assert.notEqual(result.statusText, '')
        await master.waitFor((e) => e.event === 'rendezvous_rejected' && e.status === c.status)
      }
    })
  }

  it('serves several messages on one stream: register, discover, unregister', { timeout: 30_000 }, async () => {
    const record = await own()
    const answers = await rendezvousExchange(client, peer(), [
      { type: MessageType.REGISTER, register: { ns: 'several', signedPeerRecord: record, ttl: 120 } },
      { type: MessageType.DISCOVER, discover: { ns: 'several' } },
      { type: MessageType.UNREGISTER, unregister: { ns: 'several' } },
      { type: MessageType.DISCOVER, discover: { ns: 'several' } }
    ])
    assert.equal(answers.length, 3)
    assert.equal(answers[0].registerResponse.ttl, 120)
    const found = answers[1].discoverResponse
    assert.equal(found.registrations.length, 1)
    assert.equal(found.registrations[0].ns, 'several')
    assert.deepEqual(Buffer.from(found.registrations[0].signedPeerRecord), Buffer.from(record))
    const envelope = await RecordEnvelope.openAndCertify(found.registrations[0].signedPeerRecord, PeerRecord.DOMAIN)
    assert.ok(PeerRecord.createFromProtobuf(envelope.payload).peerId.equals(client.peerId))
    assert.equal(answers[2].discoverResponse.registrations?.length ?? 0, 0)
  })

  it('discovery with a cookie returns only newer registrations', { timeout: 30_000 }, async () => {
    const record = await own()
    const [, first] = await rendezvousExchange(client, peer(), [
      { type: MessageType.REGISTER, register: { ns: 'cookies', signedPeerRecord: record } },
      { type: MessageType.DISCOVER, discover: { ns: 'cookies' } }
    ])
    assert.equal(first.discoverResponse.registrations.length, 1)
    const cookie = first.discoverResponse.cookie
    const [again, bad] = await rendezvousExchange(client, peer(), [
      { type: MessageType.DISCOVER, discover: { ns: 'cookies', cookie } },
      { type: MessageType.DISCOVER, discover: { ns: 'cookies', cookie: Uint8Array.from([1, 2, 3]) } }
    ])
    assert.equal(again.discoverResponse.registrations?.length ?? 0, 0)
    assert.equal(bad.discoverResponse.status, 103)
  })
})

describe('rendezvous server options', () => {
  const addrs = [multiaddr('/ip4/127.0.0.1/tcp/4999')]

  async function withMasterAndClient (args, body) {
    const { master, listening } = await startMaster(args)
    const { node, privateKey } = await clientNode()
    try {
      const register = async (ttl) => registerAt(node, multiaddr(listening.tcp), {
        namespace: 'workers',
        ttl,
        signedPeerRecord: await signedPeerRecord({ peerId: node.peerId, privateKey, multiaddrs: addrs })
      })
      await body({ master, register })
    } finally {
      await node.stop()
      await master.stop()
    }
  }

  it('--rendezvous-ttl caps the granted ttl, also the default one', { timeout: 60_000 }, async () => {
    await withMasterAndClient(['--rendezvous-ttl', '9'], async ({ register }) => {
      for (const [requested, granted] of [[7200, 9], [undefined, 9], [0, 9], [5, 5]]) {
        const result = await register(requested)
        assert.deepEqual([result.statusName, result.ttl], ['OK', granted], `requested ${requested}`)
      }
    })
  })

  it('--rendezvous-reject refuses valid registrations with the given status', { timeout: 60_000 }, async () => {
    await withMasterAndClient(['--rendezvous-reject', 'E_UNAVAILABLE'], async ({ master, register }) => {
      const result = await register(7200)
      assert.equal(result.statusName, 'E_UNAVAILABLE')
      await master.waitFor((e) => e.event === 'rendezvous_rejected' && e.status === 'E_UNAVAILABLE')
    })
  })
})
