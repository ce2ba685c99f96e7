// Rendezvous (/rendezvous/1.0.0): a server that keeps registrations in memory, and
// the client calls the fake worker and the tests use. Messages are uvarint
// length-prefixed; a client may send several on one stream.
import { peerIdFromPublicKey } from '@libp2p/peer-id'
import { PeerRecord, RecordEnvelope } from '@libp2p/peer-record'
import { lpStream } from 'it-length-prefixed-stream'
import { rendezvous, statusName } from './messages.mjs'

export const RENDEZVOUS_PROTOCOL = '/rendezvous/1.0.0'
export const DEFAULT_TTL = 7200
export const MAX_TTL = 7200
const MAX_NAMESPACE_BYTES = 255
const MAX_MESSAGE_BYTES = 64 * 1024
const MAX_DISCOVER_LIMIT = 1000
// A client that sends nothing for this long has its stream closed.
const IDLE_TIMEOUT_MS = 60_000

const { Message, MessageType, ResponseStatus } = rendezvous
const toObjectOptions = { longs: Number, enums: Number, bytes: Uint8Array, defaults: false }

function encodeMessage (object) {
  return Message.encode(Message.fromObject(object)).finish()
}

function decodeMessage (bytes) {
  return Message.toObject(Message.decode(bytes), toObjectOptions)
}

class RegisterError extends Error {
  constructor (status, text) {
    super(text)
    this.status = status
  }
}

// Checks a signed peer record envelope against the peer on the other end of the
// connection. Returns the decoded PeerRecord or throws a RegisterError.
export async function verifySignedPeerRecord (bytes, remotePeer) {
  if (bytes == null || bytes.length === 0) {
    throw new RegisterError(ResponseStatus.E_INVALID_SIGNED_PEER_RECORD, 'missing signed peer record')
  }
  let envelope
  try {
    envelope = RecordEnvelope.createFromProtobuf(bytes)
  } catch (err) {
    throw new RegisterError(ResponseStatus.E_INVALID_SIGNED_PEER_RECORD, `undecodable envelope: ${err.message}`)
  }
  if (!sameBytes(envelope.payloadType, PeerRecord.CODEC)) {
    throw new RegisterError(ResponseStatus.E_INVALID_SIGNED_PEER_RECORD, 'envelope payload is not a peer record')
  }
  let valid = false
  try {
    valid = await envelope.validate(PeerRecord.DOMAIN)
  } catch {}
  if (!valid) {
    throw new RegisterError(ResponseStatus.E_INVALID_SIGNED_PEER_RECORD, 'invalid envelope signature')
  }
  let record
  try {
    record = PeerRecord.createFromProtobuf(envelope.payload)
  } catch (err) {
    throw new RegisterError(ResponseStatus.E_INVALID_SIGNED_PEER_RECORD, `undecodable peer record: ${err.message}`)
  }
  const signer = peerIdFromPublicKey(envelope.publicKey)
  if (!record.peerId.equals(signer)) {
    throw new RegisterError(ResponseStatus.E_INVALID_SIGNED_PEER_RECORD, 'peer record names another peer than its signer')
  }
  if (!signer.equals(remotePeer)) {
    throw new RegisterError(ResponseStatus.E_NOT_AUTHORIZED, 'peer record is not signed by the registering peer')
  }
  return record
}

function sameBytes (a, b) {
  return a.length === b.length && a.every((v, i) => v === b[i])
}

// Missing or 0 means the default; anything above the cap is granted the cap.
export function grantedTtl (requested, maxTtl = MAX_TTL) {
  const ttl = Number(requested ?? 0)
  if (!Number.isFinite(ttl) || ttl <= 0) return Math.min(DEFAULT_TTL, maxTtl)
  return Math.min(ttl, maxTtl)
}

function checkNamespace (ns) {
  if (ns == null || ns.length === 0) {
    throw new RegisterError(ResponseStatus.E_INVALID_NAMESPACE, 'missing namespace')
  }
  if (Buffer.byteLength(ns, 'utf8') > MAX_NAMESPACE_BYTES) {
    throw new RegisterError(ResponseStatus.E_INVALID_NAMESPACE, 'namespace longer than 255 bytes')
  }
}

function cookieBytes (seq) {
  const out = new Uint8Array(8)
  new DataView(out.buffer).setBigUint64(0, BigInt(seq), false)
  return out
}

function cookieSeq (bytes) {
  if (bytes == null || bytes.length === 0) return 0
  if (bytes.length !== 8) return null
  return Number(new DataView(bytes.buffer, bytes.byteOffset, 8).getBigUint64(0, false))
}

// In-memory rendezvous point. `events` receives { kind: 'registered' | 'rejected' |
// 'unregistered' | 'discovered' | 'error', ... } for reporting.
export class RendezvousServer {
  // maxTtl: the largest lifetime granted (at most 7200). rejectWith: a status name
  // with which every REGISTER is refused, for testing clients' failure paths.
  constructor ({ events = () => {}, now = () => Date.now(), maxTtl = MAX_TTL, rejectWith = null } = {}) {
    this.events = events
    this.now = now
    this.maxTtl = Math.min(maxTtl, MAX_TTL)
    this.rejectWith = rejectWith
    this.seq = 0
    this.registrations = new Map() // ns -> Map(peerId text -> registration)
  }

  async handle ({ stream, connection }) {
    const remotePeer = connection.remotePeer
    const lp = lpStream(stream, { maxDataLength: MAX_MESSAGE_BYTES })
    try {
      while (true) {
        let bytes
        try {
          bytes = await lp.read({ signal: AbortSignal.timeout(IDLE_TIMEOUT_MS) })
        } catch (err) {
          if (err.name === 'UnexpectedEOFError') break
          throw err
        }
        const reply = await this.serve(bytes.subarray(), remotePeer)
        if (reply != null) await lp.write(encodeMessage(reply))
      }
      await stream.close()
    } catch (err) {
      this.events({ kind: 'error', peerId: remotePeer.toString(), error: err.message })
      stream.abort(err)
    }
  }

  async serve (bytes, remotePeer) {
    let message
    try {
      message = decodeMessage(bytes)
    } catch (err) {
      throw new Error(`undecodable rendezvous message: ${err.message}`)
    }
    switch (message.type ?? MessageType.REGISTER) {
      case MessageType.REGISTER:
        return { type: MessageType.REGISTER_RESPONSE, registerResponse: await this.register(message.register ?? {}, remotePeer) }
      case MessageType.UNREGISTER:
        this.unregister(message.unregister?.ns ?? '', remotePeer)
        return null
      case MessageType.DISCOVER:
        return { type: MessageType.DISCOVER_RESPONSE, discoverResponse: this.discover(message.discover ?? {}, remotePeer) }
      default:
        throw new Error(`unexpected rendezvous message type ${message.type}`)
    }
  }

  async register (reg, remotePeer) {
    const peer = remotePeer.toString()
    try {
      checkNamespace(reg.ns)
      const record = await verifySignedPeerRecord(reg.signedPeerRecord, remotePeer)
      if (this.rejectWith != null) {
        throw new RegisterError(ResponseStatus[this.rejectWith], 'registration refused by configuration')
      }
      const ttl = grantedTtl(reg.ttl, this.maxTtl)
      let byPeer = this.registrations.get(reg.ns)
      if (byPeer == null) this.registrations.set(reg.ns, (byPeer = new Map()))
      // A renewed registration gets a new sequence number, so that cookie-based
      // discovery reports it again.
      byPeer.set(peer, {
        ns: reg.ns,
        signedPeerRecord: reg.signedPeerRecord,
        ttl,
        expiresAt: this.now() + ttl * 1000,
        seq: ++this.seq
      })
      this.events({
        kind: 'registered',
        namespace: reg.ns,
        ttl,
        requestedTtl: Number(reg.ttl ?? 0),
        peerId: peer,
        addrs: record.multiaddrs.map((a) => a.toString())
      })
      return { status: ResponseStatus.OK, ttl }
    } catch (err) {
      if (!(err instanceof RegisterError)) throw err
      this.events({ kind: 'rejected', namespace: reg.ns ?? '', peerId: peer, status: statusName(err.status), statusText: err.message })
      return { status: err.status, statusText: err.message }
    }
  }

  unregister (ns, remotePeer) {
    const peer = remotePeer.toString()
    if (this.registrations.get(ns)?.delete(peer)) {
      this.events({ kind: 'unregistered', namespace: ns, peerId: peer })
    }
  }

  discover (query, remotePeer) {
    const since = cookieSeq(query.cookie)
    if (since == null) {
      return { status: ResponseStatus.E_INVALID_COOKIE, statusText: 'cookie not issued here' }
    }
    const ns = query.ns ?? ''
    if (ns.length > 0 && Buffer.byteLength(ns, 'utf8') > MAX_NAMESPACE_BYTES) {
      return { status: ResponseStatus.E_INVALID_NAMESPACE, statusText: 'namespace longer than 255 bytes' }
    }
    const limit = Math.min(Number(query.limit ?? 0) || MAX_DISCOVER_LIMIT, MAX_DISCOVER_LIMIT)
    this.expire()
    const spaces = ns.length > 0 ? [this.registrations.get(ns)].filter(Boolean) : [...this.registrations.values()]
    const found = spaces.flatMap((m) => [...m.values()])
      .filter((r) => r.seq > since)
      .sort((a, b) => a.seq - b.seq)
      .slice(0, limit)
    const last = found.length > 0 ? found[found.length - 1].seq : since
    const remaining = found.map((r) => ({
      ns: r.ns,
      signedPeerRecord: r.signedPeerRecord,
      ttl: Math.max(1, Math.ceil((r.expiresAt - this.now()) / 1000))
    }))
    this.events({ kind: 'discovered', namespace: ns, peerId: remotePeer.toString(), count: found.length })
    return { status: ResponseStatus.OK, registrations: remaining, cookie: cookieBytes(last) }
  }

  expire () {
    const now = this.now()
    for (const [ns, byPeer] of this.registrations) {
      for (const [peer, r] of byPeer) if (r.expiresAt <= now) byPeer.delete(peer)
      if (byPeer.size === 0) this.registrations.delete(ns)
    }
  }
}

// Client side: builds a signed peer record for this node. `signWith` lets tests
// sign with a foreign key; `tamper` flips a signature byte.
export async function signedPeerRecord ({ peerId, privateKey, multiaddrs, tamper = false }) {
  const record = new PeerRecord({ peerId, multiaddrs, seqNumber: BigInt(Date.now()) })
  const envelope = await RecordEnvelope.seal(record, privateKey)
  const bytes = envelope.marshal().slice()
  if (tamper) {
    // The signature is the envelope's last field; change its last byte.
    bytes[bytes.length - 1] ^= 0x01
  }
  return bytes
}

// Opens one rendezvous stream, sends each message and collects the answers (an
// UNREGISTER gets none). Returns decoded response messages.
export async function rendezvousExchange (node, peer, messages, { signal = AbortSignal.timeout(10_000) } = {}) {
  const stream = await node.dialProtocol(peer, RENDEZVOUS_PROTOCOL, { signal })
  const lp = lpStream(stream, { maxDataLength: MAX_MESSAGE_BYTES })
  const answers = []
  for (const message of messages) {
    await lp.write(encodeMessage(message), { signal })
    if (message.type !== MessageType.UNREGISTER) {
      answers.push(decodeMessage((await lp.read({ signal })).subarray()))
    }
  }
  await stream.close({ signal })
  return answers
}

export async function registerAt (node, peer, { namespace, ttl, signedPeerRecord: spr, signal }) {
  const register = { ns: namespace, signedPeerRecord: spr }
  if (ttl != null) register.ttl = ttl
  const [answer] = await rendezvousExchange(node, peer, [{ type: MessageType.REGISTER, register }], { signal })
  const response = answer.registerResponse ?? {}
  const status = response.status ?? ResponseStatus.OK
  return { status, statusName: statusName(status), statusText: response.statusText ?? '', ttl: response.ttl ?? 0, type: answer.type }
}

export { MessageType, ResponseStatus }
