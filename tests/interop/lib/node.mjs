// What every js peer of the tests shares: a js-libp2p node on 127.0.0.1 with TCP (or the given
// transports), Noise, Yamux and identify plus the services a script asks for, dialling any
// address (test networks are loopback and private ranges); JSON-line output; the job
// protocol's framing.

// Node 20 lacks Promise.withResolvers, which the peer store calls.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

export const JOB_PROTOCOL = '/vellumark/job/1.0.0'

export const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
export const hex = (u8) => Buffer.from(u8 ?? []).toString('hex')

// A job-protocol frame: 4-byte big-endian length, then the payload.
export const frame = (payload) => {
  const b = Buffer.alloc(4 + payload.length)
  b.writeUInt32BE(payload.length, 0)
  Buffer.from(payload).copy(b, 4)
  return b
}

export function makeNode ({ listen = ['/ip4/127.0.0.1/tcp/0'], transports = [tcp()], services = {}, userAgent, start = true } = {}) {
  return createLibp2p({
    start,
    addresses: { listen },
    transports,
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    ...(userAgent ? { nodeInfo: { userAgent } } : {}),
    connectionGater: { denyDialMultiaddr: async () => false },
    services: { identify: identify(), ...services }
  })
}
